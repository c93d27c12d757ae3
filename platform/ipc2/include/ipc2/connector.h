// Connector: a process's entry to the runtime, for connecting to a server
// and for serving.
//
// A client calls ConnectImpl, which opens a Unix domain socket connection to
// the endpoint of a tag, says hello with its module list and returns the
// connection once the server's welcome is in. A server calls
// SetProtocolChecksum and RegisterServerImpl, which take the endpoint and
// serve every connecting client on a thread of its own, and later
// UnregisterServerImpl. Endpoints, runtime directory, limits and timeouts
// are described in platform/ipc2/README.md.
//
// Ownership: a Connector is owned through std::shared_ptr (the runtime's
// threads keep it alive through shared_from_this while they serve). A
// process that only connects starts no thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ipc2/bytestream.h>
#include <ipc2/connectionhandler.h>
#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

namespace Ipc {
// A server's accepted connection, as the listener announces it.
class DataConnection;

class IPC2_EXPORT IServerListener {
 public:
  virtual ~IServerListener();
  // A client connected and completed its hello.
  virtual void ClientConnected(std::shared_ptr<DataConnection> connection) = 0;
  // The listener stopped (unregistration).
  virtual void Disconnected() = 0;
};
}  // namespace Ipc

// What a serving connection delivers to its connector.
class IPC2_EXPORT IReceiver {
 public:
  virtual ~IReceiver();
  // Asked before each request is dispatched; true lets it through.
  virtual bool LogCall(unsigned objectId, unsigned methodId, std::shared_ptr<ConnectionHandler> handler) = 0;
  // One request frame's payload (object id first); returns the reply, or an
  // empty pointer for a failure frame.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  // The connection ended; its stubs have been dropped.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler) = 0;
};

// What a server said in its welcome, for a client that must refuse a server
// of another protocol: the runtime itself refuses another protocol version
// while connecting, but leaves the checksum to the interface above it.
struct ServerWelcome {
  unsigned protocolVersion = 0;
  std::string protocolChecksum;
};

// The welcome of the connection `handler` stands for, when it is a
// connection ConnectImpl returned; nothing for a serving connection or any
// other handler (a test's, or one that forwards to another: ask that one).
IPC2_EXPORT std::optional<ServerWelcome> WelcomeOf(const std::shared_ptr<ConnectionHandler>& handler);

class IPC2_EXPORT Connector : public std::enable_shared_from_this<Connector>,
                              public IReceiver,
                              public Ipc::IServerListener {
 public:
  Connector();
  ~Connector() override;

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Opens a connection to the server of `tag` (and `instance`, when not
  // empty: it must match [A-Za-z0-9_.-]{1,64}). Blocks until the welcome is
  // in. Throws ConnectError naming the endpoint and the reason.
  std::shared_ptr<ConnectionHandler> ConnectImpl(std::string tag, std::string instance,
                                                 std::vector<std::string> modules);

  // The checksum the next registration sends in every welcome.
  void SetProtocolChecksum(const std::string& checksum);

  // Serves `tag`: takes the endpoint (RegistrationError when another live
  // server holds it), and for each connection calls `rootFactory` with
  // `objectKey`, id 0 and the connection, keeping the stub under id 0 and
  // (objectKey, serverName). A second call while serving keeps the endpoint
  // and uses the new factory for connections made from then on; a second
  // call for another endpoint throws RegistrationError. The instance served
  // is IPC2_INSTANCE, when set. `flag` has no meaning to this runtime. The
  // connector must be owned by a std::shared_ptr.
  void RegisterServerImpl(std::string tag, bool flag, std::string serverName, void* objectKey,
                          StubFactory rootFactory, std::vector<std::string> modules);

  // Stops accepting, closes every connection of the server (dropping their
  // stubs) and removes the socket file. Safe while not serving, and from
  // inside a call on one of the server's connections.
  void UnregisterServerImpl();

  // IReceiver: dispatch of a request to the stub of its object id.
  bool LogCall(unsigned objectId, unsigned methodId, std::shared_ptr<ConnectionHandler> handler) override;
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override;
  void Disconnected(std::shared_ptr<ConnectionHandler> handler) override;
  // Ipc::IServerListener.
  void ClientConnected(std::shared_ptr<Ipc::DataConnection> connection) override;
  void Disconnected() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorn::proglibs::ipc2
