// libulogi: the interface library of the usage-log service. Include this
// header for all of its public API.
#pragma once

#include <ulogi/export.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>
#include <ulogi/lists.h>
#include <ulogi/marshallers.h>
#include <ulogi/protocol.h>
#include <ulogi/records.h>
#include <ulogi/tostring.h>
