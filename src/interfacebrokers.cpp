/*
 * Makes the proxies and stubs of the library's two interfaces and assembles the set of brokers
 * that goes with them. Each factory hands its arguments to the matching proxy or stub class and
 * returns the result as its ipc2 base type. The instance getters go the other way, from a base
 * stub to the implementation behind it. MakeInterfaceBrokers builds a set of the type the
 * factories take as `brokers`.
 */
#include <ulogi/interfacebrokers.h>

#include <utility>

#include "ulogiproxy.h"
#include "ulogistub.h"

namespace vorn::iface::ulogi {

namespace {

// Gives null, not an error, for a null stub or one that is not of type Stub. Both template
// arguments must be named by the caller, as neither can be deduced from the parameter.
template <class Stub, class Interface>
std::shared_ptr<Interface> InstanceOf(const std::shared_ptr<ipc2::IStub>& stub) {
  if (auto served = std::dynamic_pointer_cast<Stub>(stub)) {
    return served->GetImplementation();
  }
  return nullptr;
}

}  // namespace

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeServerSessionProxy(int objectId,
                                                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                      std::shared_ptr<InterfaceBrokers> brokers) {
  // The arguments were taken by value, so moving them on avoids a further change of their
  // reference counts.
  return std::make_shared<ServerSessionProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeServerSessionStub(void* objectKey, int objectId,
                                                                    std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                    std::shared_ptr<InterfaceBrokers> brokers,
                                                                    std::shared_ptr<IServerSession> instance) {
  // The key is passed on as a bare pointer: nothing here reads through it or takes ownership of
  // it.
  return std::make_shared<ServerSessionStub>(objectKey, objectId, std::move(handler), std::move(brokers),
                                             std::move(instance));
}

std::shared_ptr<IServerSession> InterfaceBroker::getServerSessionInstance(std::shared_ptr<ipc2::IStub> stub) {
  return InstanceOf<ServerSessionStub, IServerSession>(stub);
}

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeUsagelogServerProxy(int objectId,
                                                                       std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                       std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<UsagelogServerProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeUsagelogServerStub(void* objectKey, int objectId,
                                                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                     std::shared_ptr<InterfaceBrokers> brokers,
                                                                     std::shared_ptr<IUsagelogServer> instance) {
  return std::make_shared<UsagelogServerStub>(objectKey, objectId, std::move(handler), std::move(brokers),
                                              std::move(instance));
}

std::shared_ptr<IUsagelogServer> InterfaceBroker::getUsagelogServerInstance(std::shared_ptr<ipc2::IStub> stub) {
  return InstanceOf<UsagelogServerStub, IUsagelogServer>(stub);
}

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

// Each broker is made anew, so the sets from two calls have none in common.
std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->licensesBroker = std::make_unique<licenses::InterfaceBroker>();
  brokers->logmonitorBroker = std::make_unique<logmonitor::InterfaceBroker>();
  brokers->datetimeBroker = std::make_unique<datetime::InterfaceBroker>();
  brokers->systemconfigBroker = std::make_unique<systemconfig::InterfaceBroker>();
  // Unqualified, this names the library's own broker; the four above come from the namespaces of
  // other interfaces.
  brokers->ulogiBroker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace vorn::iface::ulogi
