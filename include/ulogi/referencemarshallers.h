// The interface reference marshallers: ServerSessionMarshaller and
// UsagelogServerMarshaller, which carry a std::shared_ptr<IServerSession> or
// std::shared_ptr<IUsagelogServer> in a message.
//
// Byte layout of a reference, both interfaces, both directions:
//   offset 0, 4 bytes: the object id on this connection, a signed 32-bit
//   integer, little-endian. Nothing else: no type tag, no interface name.
//
// Which end of the connection a call runs on is asked of the handler
// (IsServer) on every call:
//   server, Encode: exports the object, finding or making its stub under the
//     interface name ("ServerSession" or "UsagelogServer") with a factory
//     that calls the broker set's ulogiBroker, and writes the stub's id;
//   client, Encode: writes the id of the proxy the reference is;
//   server, Decode: the implementation served by the stub of the id;
//   client, Decode: the proxy of the id, found or made by the ulogiBroker.
// An empty reference, or on a client an object that is not a proxy, cannot
// be written: a fatal diagnostic is raised and the id -1, which no
// connection gives out, is written in its place, so the peer resolves it to
// nothing. A Decode whose result is empty raises a fatal diagnostic and
// returns the empty reference; the 4 bytes are consumed in every case.
//
// Every argument is taken by value; the broker set must not be empty
// wherever a factory or the broker is used. The marshallers keep no state
// and may run on any thread. Exceptions of the stream, the handler and the
// brokers pass through.
#pragma once

#include <memory>

#include <ipc2/ipc2.h>
#include <ulogi/export.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

namespace vorn::iface::ulogi {

namespace ipc2 = vorn::proglibs::ipc2;

struct InterfaceBrokers;

class ULOGI_EXPORT ServerSessionMarshaller {
 public:
  // Always 4, also for an empty reference.
  static int SizeOf(std::shared_ptr<IServerSession> value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<IServerSession> value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler, std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IServerSession> Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                std::shared_ptr<InterfaceBrokers> brokers);
};

class ULOGI_EXPORT UsagelogServerMarshaller {
 public:
  // Always 4, also for an empty reference.
  static int SizeOf(std::shared_ptr<IUsagelogServer> value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<IUsagelogServer> value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler, std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IUsagelogServer> Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                 std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                 std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace vorn::iface::ulogi
