// Every marshaller of the usage-log interface: the two interface reference
// marshallers and the eight record and list marshallers.
#pragma once

#include <ulogi/referencemarshallers.h>
#include <ulogi/valuemarshallers.h>
