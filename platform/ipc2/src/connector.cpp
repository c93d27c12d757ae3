/*
 * Binds a connector to at most one server and routes requests to stubs. RegisterServerImpl builds
 * and checks the settings first, then takes the state mutex and either opens and starts a server
 * or hands the settings to the one already running; UnregisterServerImpl takes that server out and
 * stops it. Receive decodes an object id from the request and lets the stub the connection holds
 * for it produce the reply. The checksum is copied into the settings at registration, so
 * SetProtocolChecksum has to come before it to count.
 */
#include <ipc2/connector.h>

#include <cstdlib>
#include <utility>

#include <ipc2/errors.h>
#include <ipc2/marshallers.h>

#include "clientconnection.h"
#include "handshake.h"
#include "log.h"
#include "runtimedir.h"
#include "server.h"
#include "serverconnection.h"

namespace vorn::proglibs::ipc2 {

Ipc::IServerListener::~IServerListener() = default;
IReceiver::~IReceiver() = default;

// Null, or a handler that is not itself a ClientConnection, such as a ForwardingConnectionHandler
// wrapped around one, fails the cast and gives nullopt.
std::optional<ServerWelcome> WelcomeOf(const std::shared_ptr<ConnectionHandler>& handler) {
  const auto client = std::dynamic_pointer_cast<detail::ClientConnection>(handler);
  if (!client) return std::nullopt;
  ServerWelcome welcome;
  welcome.protocolVersion = detail::kProtocolVersion;
  welcome.protocolChecksum = client->ProtocolChecksum();
  return welcome;
}

struct Connector::State {
  // Guards both fields below; server is null while nothing is served.
  std::mutex mutex;
  std::string checksum;
  std::shared_ptr<detail::Server> server;
};

Connector::Connector() : state_(std::make_unique<State>()) {}

// A serving connector is kept alive by its server until UnregisterServerImpl
// (or the end of the process) stops it, so nothing is left to stop here.
Connector::~Connector() = default;

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(std::string tag, std::string instance,
                                                          std::vector<std::string> modules) {
  return detail::ClientConnection::Open(tag, instance, modules);
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->checksum = checksum;
}

void Connector::RegisterServerImpl(std::string tag, bool, std::string serverName, void* objectKey,
                                   StubFactory rootFactory, std::vector<std::string> modules) {
  // Tag and instance both go into the endpoint path, and the name check admits no slash, so
  // neither can bring in a path separator.
  if (!detail::IsValidEndpointName(tag)) {
    throw RegistrationError("RegisterServerImpl: tag '" + detail::PeerText(tag) +
                            "' does not match [A-Za-z0-9_.-]{1,64}");
  }
  auto settings = std::make_shared<detail::ServerSettings>();
  settings->tag = std::move(tag);
  // An empty variable counts as unset: the name check would reject an empty instance.
  if (const char* instance = std::getenv("IPC2_INSTANCE"); instance != nullptr && *instance != '\0') {
    settings->instance = instance;
    if (!detail::IsValidEndpointName(settings->instance)) {
      throw RegistrationError("RegisterServerImpl: IPC2_INSTANCE '" + detail::PeerText(settings->instance) +
                              "' does not match [A-Za-z0-9_.-]{1,64}");
    }
  }
  if (modules.size() > detail::kMaxModules) {
    throw RegistrationError("RegisterServerImpl: " + std::to_string(modules.size()) +
                            " modules; expected at most 255");
  }
  settings->serverName = std::move(serverName);
  settings->objectKey = objectKey;
  settings->rootFactory = std::move(rootFactory);
  settings->modules = std::move(modules);
  settings->limits = detail::ReadLimits();
  if (std::string problem = detail::ReadAccessGroup(settings->group); !problem.empty()) {
    throw RegistrationError("RegisterServerImpl: " + problem);
  }
  // lock() gives null when no shared_ptr owns this connector, which allows a RegistrationError
  // here; shared_from_this() would throw std::bad_weak_ptr instead.
  std::shared_ptr<Connector> self = weak_from_this().lock();
  if (!self) {
    throw RegistrationError("RegisterServerImpl: the connector must be owned by a std::shared_ptr to serve");
  }

  // Held through Open and Start, so of two registrations at once the second finds the first one's
  // server instead of opening another.
  std::lock_guard<std::mutex> lock(state_->mutex);
  settings->checksum = state_->checksum;
  const std::string endpoint = detail::EndpointPath(detail::RuntimeDirPath(), settings->tag, settings->instance);
  // The same tag and instance give the same path and swap the settings in place. With tag "a"
  // served, registering "a" again replaces its settings, while "b" throws and leaves "a" as it
  // was.
  if (state_->server) {
    if (state_->server->Endpoint() != endpoint) {
      throw RegistrationError("RegisterServerImpl: this connector already serves '" +
                              state_->server->Endpoint() + "'; unregister it before serving '" + endpoint + "'");
    }
    state_->server->Replace(std::move(settings));
    return;
  }
  auto server = detail::Server::Open(std::move(settings), std::move(self));
  server->Start();
  // Stored only once Start has returned: if Open or Start throws, the state still says nothing is
  // served and a later call can try again.
  state_->server = std::move(server);
}

void Connector::UnregisterServerImpl() {
  std::shared_ptr<detail::Server> server;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Swapped out under the lock but stopped after it is released, so Stop never runs with the
    // mutex held. A second call finds null and does nothing.
    server.swap(state_->server);
  }
  if (server) server->Stop();
}

bool Connector::LogCall(unsigned, unsigned, std::shared_ptr<ConnectionHandler>) { return true; }

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> handler) {
  if (!request || !handler) return nullptr;
  const int objectId = IntMarshaller::Decode(request, handler);
  // Held until Receive returns, though a release inside it may drop the
  // stub from the tables.
  const std::shared_ptr<IStub> stub = handler->GetStub(objectId);
  if (!stub) {
    detail::LogRecord("ipc2connector", __LINE__, "vorn::proglibs::ipc2::Connector::Receive",
                      "request for object " + std::to_string(objectId) +
                          ", which this connection does not hold; answering failure");
    return nullptr;
  }
  return stub->Receive(std::move(request), std::move(handler));
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}

void Connector::ClientConnected(std::shared_ptr<Ipc::DataConnection>) {}

void Connector::Disconnected() {}

}  // namespace vorn::proglibs::ipc2
