// The ipc2 runtime: streams, basic marshallers, remote object faces,
// connections and the connector, and the CPU count it decides by. Include this header for all of it.
#pragma once

#include <ipc2/bytestream.h>
#include <ipc2/connectionhandler.h>
#include <ipc2/connector.h>
#include <ipc2/cpus.h>
#include <ipc2/errors.h>
#include <ipc2/forwardinghandler.h>
#include <ipc2/export.h>
#include <ipc2/marshallers.h>
#include <ipc2/objects.h>
