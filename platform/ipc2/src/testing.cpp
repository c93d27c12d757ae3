/*
 * Gives tests a way to serve one already connected socket without a Server, and to look at the
 * state of client handlers. ServeConnectedSocket builds by itself the settings, budgets and
 * connector that a registration would otherwise supply.
 */
#include "testing.h"

#include "clientconnection.h"
#include "config.h"
#include "peercheck.h"
#include "runtimedir.h"
#include "serverconnection.h"
#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

bool ServeConnectedSocket(int fd, const ServeOptions& options) {
  UniqueFd owned = AdoptServingEnd(fd);
  auto settings = std::make_shared<ServerSettings>();
  // The instance is left empty, so only a hello without an instance is accepted.
  settings->tag = options.tag;
  settings->serverName = options.serverName;
  settings->objectKey = options.objectKey;
  settings->rootFactory = options.rootFactory;
  settings->modules = options.modules;
  settings->checksum = options.checksum;
  settings->limits = ReadLimits();
  ReadAccessGroup(settings->group);
  if (!PeerAllowed(owned.Get(), settings->group, "connected socket " + std::to_string(fd))) return false;
  auto connector = options.connector ? options.connector : std::make_shared<Connector>();
  // These budgets belong to this one connection, not shared as under a Server.
  auto budget = std::make_shared<MemoryBudget>(settings->limits.maxRequestMemory);
  auto kept = std::make_shared<MemoryBudget>(settings->limits.maxRequestMemory / 2);
  auto connection = std::make_shared<Ipc::DataConnection>(std::move(owned), settings, connector, connector,
                                                          std::move(budget), std::move(kept));
  // Blocks the calling thread until the connection has ended. The true that follows means that the
  // peer was allowed, not that its hello was accepted.
  connection->Run();
  return true;
}

std::string EndpointOf(const std::string& tag, const std::string& instance) {
  return EndpointPath(RuntimeDirPath(), tag, instance);
}

std::string ProtocolChecksumOf(const std::shared_ptr<ConnectionHandler>& handler) {
  const std::optional<ServerWelcome> welcome = WelcomeOf(handler);
  return welcome ? welcome->protocolChecksum : std::string();
}

long long PollWindowOf(const std::shared_ptr<ConnectionHandler>& handler) {
  const auto client = std::dynamic_pointer_cast<ClientConnection>(handler);
  // A null handler or one of another type gives -1, which keeps it apart from a window of 0.
  return client ? static_cast<long long>(client->PollWindow().count()) : -1;
}

bool IsClientConnected(const std::shared_ptr<ConnectionHandler>& handler) {
  const auto client = std::dynamic_pointer_cast<ClientConnection>(handler);
  return client && client->Connected();
}

}  // namespace vorn::proglibs::ipc2::detail
