// IUsagelogServer: the usage-log server's root object, and the static entry
// points through which a client connects and a server registers.
//
// Client: Connect (or ConnectUsingBrokers) opens a connection, performs the
// handshake and returns a proxy for the server's root object; its
// registerClient returns the client's IServerSession. Server: a class
// derived from IUsagelogServer registers an instance of itself with
// RegisterServer; the library keeps that instance alive until
// UnregisterServer.
//
// Failures the library cannot handle are reported as fatal diagnostics and
// the operation carries on with an empty result; exceptions of the runtime
// (ipc2::ConnectError when no server listens, for one) pass through.
#pragma once

#include <memory>
#include <string>

#include <ulogi/export.h>
#include <ulogi/iserversession.h>

namespace vorn::iface::ulogi {

struct InterfaceBrokers;

class ULOGI_EXPORT IUsagelogServer {
 public:
  // Registers the client under `name` and returns its session; an empty
  // pointer when the connection was lost (a fatal diagnostic is written).
  virtual std::shared_ptr<IServerSession> registerClient(const std::string& name) = 0;
  virtual void notifyServer() = 0;
  virtual ~IUsagelogServer();

  // Connects to the usage-log server with the default brokers. Returns the
  // root proxy, or an empty pointer when the server's reply could not be
  // used. Throws ipc2::ConnectError when no server is reachable.
  static std::shared_ptr<IUsagelogServer> Connect();
  // As Connect, with the caller's broker set; it must hold a ulogi broker,
  // which then makes every proxy of this connection.
  static std::shared_ptr<IUsagelogServer> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);

 protected:
  // Serves `instance` to every client; the library holds a reference until
  // UnregisterServer. A second call replaces the instance for connections
  // made from then on. Throws ipc2::RegistrationError when another server
  // holds the endpoint.
  static void RegisterServer(std::shared_ptr<IUsagelogServer> instance);
  // As RegisterServer, with the caller's broker set (it must hold a ulogi
  // broker), from which every stub of this server is made.
  static void RegisterServerUsingBrokers(std::shared_ptr<IUsagelogServer> instance,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  // Stops serving, closes every connection and drops the library's
  // reference to the instance. Safe when not registered.
  static void UnregisterServer();
};

}  // namespace vorn::iface::ulogi
