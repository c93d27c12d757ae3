/*
 * Opens client connections and registers the server implementation, both through the process-wide
 * connector. A client's Connect sends a hand-written bootstrap request, decodes the root proxy and
 * the server's version from the reply, and compares versions. On the server, RegisterServer stores
 * the implementation and gives the runtime a factory that reads it back for each new connection.
 * The stored pointer is shared between those two paths and is accessed with the atomic shared_ptr
 * functions.
 */
#include "ulogiconnector.h"

#include <atomic>
#include <utility>

#include <dus/dus.h>
#include <ulogi/referencemarshallers.h>

#include "diagnostics.h"
#include "ulogiproxy.h"

namespace vorn::iface::ulogi {

namespace {

constexpr const char* kSource = "ulogiconnector";
constexpr const char* kEndpointTag = "ULOGI";
constexpr const char* kServerName = "UsagelogServer";

// The level is tested before the trace call, so its message is not built when tracing is below
// level 2.
void TraceEntry(int line, const char* function) {
  if (trace_enabled(2)) {
    dus_trc_log(kSource, line, function, detail::kModuleTag, dus_trc_msg(""));
  }
}

// Makes, per connection, the stub of whatever implementation is registered
// at the time of the call.
ipc2::StubFactory MakeRootStubFactory(std::weak_ptr<IUsagelogServerConnector> owner,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  // The factory is handed to the connector's own base class, so a strong pointer to the connector
  // here could make it keep itself alive.
  return [owner = std::move(owner), brokers = std::move(brokers)](
             void* objectKey, int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler) {
    // Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr, so a connection
    // arriving after the connector is gone ends here instead of using a dangling object.
    std::shared_ptr<IUsagelogServer> instance = std::shared_ptr<IUsagelogServerConnector>(owner)->GetServerInstance();
    if (!instance) {
      // Only between unregistration and the runtime's last connection; a
      // stub without an implementation must never serve.
      throw ipc2::Error("UsagelogServer: no implementation is registered for a new connection");
    }
    // The captured brokers stay in the lambda for the next connection; just handler and instance,
    // which belong to this call, are moved on.
    return brokers->ulogiBroker->makeUsagelogServerStub(objectKey, objectId, std::move(handler), brokers,
                                                        std::move(instance));
  };
}

}  // namespace

const std::string kInterfaceVersion = "1.0.0";
// MD5 of this interface's method table as text: the two interfaces, their
// method ids, operations and argument types.
const std::string kProtocolChecksum = "4911415029904A9B3E233655853B8384";

// Connect and RegisterServer both pass this list, so client and server name the same modules in
// the same order.
std::vector<std::string> ModuleList() { return {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"}; }

// Must be owned by a shared_ptr, because RegisterServer calls shared_from_this(). Initialisation
// order between source files is not fixed, so static initialisers elsewhere cannot count on it
// being set.
std::shared_ptr<IUsagelogServerConnector> connector(new IUsagelogServerConnector());

IUsagelogServerConnector::IUsagelogServerConnector() = default;

IUsagelogServerConnector::~IUsagelogServerConnector() = default;

std::shared_ptr<IUsagelogServer> IUsagelogServerConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<IUsagelogServer> IUsagelogServerConnector::Connect(std::string instance,
                                                                   std::shared_ptr<InterfaceBrokers> brokers) {
  std::shared_ptr<ipc2::ConnectionHandler> handler = ConnectImpl(kEndpointTag, std::move(instance), ModuleList());
  // The three fields below fill the allocation exactly: 4 + 1 + 4 = 9 bytes. Bootstrap takes no
  // arguments; adding one means a larger size here.
  std::shared_ptr<ipc2::ByteStream> request = handler->Allocate(kRequestHeaderSize);
  // Written by hand because no proxy exists yet. The field order has to match
  // ProxyFrame::WriteHeader.
  ipc2::IntMarshaller::Encode(request, 0, handler);
  ipc2::ByteMarshaller::Encode(request, 0, handler);
  ipc2::IntMarshaller::Encode(request, kBootstrapMethod, handler);
  std::shared_ptr<ipc2::ByteStream> reply = handler->Send(std::move(request), true);
  // RaiseFatal can return, so this branch needs its own return to keep the decoders below from
  // reading an empty reply.
  if (!reply) {
    detail::RaiseFatal(kSource, __LINE__, "vorn::iface::ulogi::IUsagelogServerConnector::Connect",
                       "The connection was lost unexpectedly during method call but "
                       "'UsagelogServer.bootstrap' has a return value or out params!");
    handler->Free(std::move(reply));
    return nullptr;
  }
  // The stream is read front to back: the root reference comes first and the version string
  // follows it.
  std::shared_ptr<IUsagelogServer> root = UsagelogServerMarshaller::Decode(reply, handler, std::move(brokers));
  const std::string serverVersion = ipc2::StringMarshaller::Decode(reply, handler);
  // The version is already held in its own string, so the reply can go before the comparison.
  handler->Free(std::move(reply));
  // The match is exact, with no notion of compatible versions: a server at "1.0.1" is reported as
  // "(1.0.1 != 1.0.0)".
  if (serverVersion != kInterfaceVersion) {
    detail::RaiseFatal(kSource, __LINE__, "vorn::iface::ulogi::IUsagelogServerConnector::Connect",
                       "Server version differs from client version (" + serverVersion + " != " + kInterfaceVersion +
                           ")");
  }
  return root;
}

// The implementation and the checksum are in place before RegisterServerImpl, since the runtime
// may call the factory as soon as the server is registered.
void IUsagelogServerConnector::RegisterServer(std::shared_ptr<IUsagelogServer> instance, bool flag,
                                              std::shared_ptr<InterfaceBrokers> brokers) {
  if (!instance) {
    detail::RaiseFatal(kSource, __LINE__, "vorn::iface::ulogi::IUsagelogServerConnector::RegisterServer",
                       "Cannot register an empty UsagelogServer implementation");
    return;
  }
  // Taken before the move below, after which instance is empty and get() would give null.
  void* objectKey = instance.get();
  // The implementation registered before, if any, goes when `previous` does,
  // after the new one is in place.
  std::shared_ptr<IUsagelogServer> previous = std::atomic_exchange(&serverInstance, std::move(instance));
  // If this was the last owner, the old implementation's destructor runs here, on the caller's
  // thread.
  previous.reset();
  SetProtocolChecksum(kProtocolChecksum);
  RegisterServerImpl(kEndpointTag, flag, kServerName, objectKey,
                     MakeRootStubFactory(std::static_pointer_cast<IUsagelogServerConnector>(shared_from_this()),
                                         std::move(brokers)),
                     ModuleList());
}

// Undoes RegisterServer in reverse. Clearing the pointer first would leave a registered factory
// that finds no implementation and throws.
void IUsagelogServerConnector::UnregisterServer() {
  UnregisterServerImpl();
  std::atomic_store(&serverInstance, std::shared_ptr<IUsagelogServer>());
}

// The caller gets its own strong reference, so the implementation survives an UnregisterServer
// that runs at the same moment.
std::shared_ptr<IUsagelogServer> IUsagelogServerConnector::GetServerInstance() const {
  return std::atomic_load(&serverInstance);
}

std::shared_ptr<IUsagelogServer> IUsagelogServer::Connect() {
  TraceEntry(__LINE__, "vorn::iface::ulogi::IUsagelogServer::Connect");
  return connector->Connect(MakeInterfaceBrokers());
}

std::shared_ptr<IUsagelogServer> IUsagelogServer::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  TraceEntry(__LINE__, "vorn::iface::ulogi::IUsagelogServer::ConnectUsingBrokers");
  return connector->Connect(std::move(brokers));
}

// Both registering entry points pass false for flag; a caller that needs true has to use the
// connector directly.
void IUsagelogServer::RegisterServer(std::shared_ptr<IUsagelogServer> instance) {
  connector->RegisterServer(std::move(instance), false, MakeInterfaceBrokers());
}

void IUsagelogServer::RegisterServerUsingBrokers(std::shared_ptr<IUsagelogServer> instance,
                                                 std::shared_ptr<InterfaceBrokers> brokers) {
  connector->RegisterServer(std::move(instance), false, std::move(brokers));
}

void IUsagelogServer::UnregisterServer() {
  TraceEntry(__LINE__, "vorn::iface::ulogi::IUsagelogServer::UnregisterServer");
  connector->UnregisterServer();
}

}  // namespace vorn::iface::ulogi
