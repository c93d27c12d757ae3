// The connector of the usage-log interface: the one object per process
// through which clients connect and the server registers, on the runtime's
// ipc2::Connector.
//
// The process-wide `connector` is made at the library's static
// initialisation and released at its unload (the runtime may keep it alive
// longer through shared_from_this). The static entry points of
// IUsagelogServer (Connect, ConnectUsingBrokers, RegisterServer,
// RegisterServerUsingBrokers, UnregisterServer) all go through it.
//
// Connecting: each Connect opens its own connection (tag "ULOGI", the module
// list), sends the 9-byte bootstrap request (object id 0, module id 0,
// method id 0), reads the root reference and the server's version from the
// reply and returns the root proxy. A version other than "1.0.0" is a fatal
// diagnostic; the proxy is returned all the same. An empty reply (the server
// went away) is a fatal diagnostic and gives an empty pointer.
//
// Serving: RegisterServer keeps the implementation in `serverInstance`
// until UnregisterServer, hands the runtime the protocol checksum and
// registers "UsagelogServer" with the root stub factory, which the runtime
// calls for every connection on its own threads.
//
// Threading: no lock. serverInstance is read by the root stub factory on the
// runtime's threads and written by registration on the caller's thread, so
// both access it atomically. Exceptions of the runtime and the brokers pass
// through.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ipc2/ipc2.h>
#include <ulogi/export.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/iusagelogserver.h>
#include <ulogi/protocol.h>

namespace vorn::iface::ulogi {

// kInterfaceVersion and kProtocolChecksum: <ulogi/protocol.h>.

// "ulogi", then the sibling modules in the order the runtime is told them.
ULOGI_EXPORT std::vector<std::string> ModuleList();

class ULOGI_EXPORT IUsagelogServerConnector final : public ipc2::Connector {
 public:
  IUsagelogServerConnector();
  // Releases serverInstance, then the runtime's connector.
  ~IUsagelogServerConnector() override;

  // The handshake on a new connection to the default server instance.
  std::shared_ptr<IUsagelogServer> Connect(std::shared_ptr<InterfaceBrokers> brokers);
  // The handshake on a new connection; `instance` goes to ConnectImpl
  // unchanged. Returns the root proxy, made by the brokers' ulogiBroker, or
  // an empty pointer when the reply could not be used.
  std::shared_ptr<IUsagelogServer> Connect(std::string instance, std::shared_ptr<InterfaceBrokers> brokers);

  // Keeps `instance`, releasing the one kept before, and registers the
  // server with a root stub factory built from this connector and
  // `brokers`. An empty `instance` is refused with a fatal diagnostic and
  // changes nothing.
  void RegisterServer(std::shared_ptr<IUsagelogServer> instance, bool flag, std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the server from the runtime, then drops the implementation.
  void UnregisterServer();

  // The registered implementation, or empty.
  std::shared_ptr<IUsagelogServer> GetServerInstance() const;

 private:
  std::shared_ptr<IUsagelogServer> serverInstance;
};

// The process-wide connector.
ULOGI_EXPORT extern std::shared_ptr<IUsagelogServerConnector> connector;

}  // namespace vorn::iface::ulogi
