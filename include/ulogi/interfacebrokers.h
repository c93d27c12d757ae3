// The interface brokers: the factories of every proxy and stub of this
// module, and the aggregate that gathers this module's broker with those of
// the four sibling modules.
//
// A caller may derive from InterfaceBroker, store its own broker in the
// ulogiBroker of an aggregate and hand that aggregate to
// ConnectUsingBrokers or RegisterServerUsingBrokers: every proxy or stub of
// that connection or server is then made by it.
//
// Ownership: an aggregate owns its brokers alone and is shared through
// std::shared_ptr by the proxies, stubs, factories and marshallers that use
// it. The library never changes an aggregate after it is made. The brokers
// keep no state; their operations may run on any thread, also at once.
#pragma once

#include <memory>

#include <datetime/datetime.h>
#include <ipc2/ipc2.h>
#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>
#include <ulogi/export.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

namespace vorn::iface::ulogi {

namespace ipc2 = vorn::proglibs::ipc2;
namespace datetime = vorn::iface::datetime;

struct InterfaceBrokers;

class ULOGI_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();

  // A new ServerSessionProxy for `objectId` on `handler`.
  virtual std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(int objectId,
                                                               std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                               std::shared_ptr<InterfaceBrokers> brokers);
  // A new ServerSessionStub serving `instance` under `objectId`.
  virtual std::shared_ptr<ipc2::IStub> makeServerSessionStub(void* objectKey, int objectId,
                                                             std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                             std::shared_ptr<InterfaceBrokers> brokers,
                                                             std::shared_ptr<IServerSession> instance);
  // The implementation a ServerSessionStub serves; empty for an empty stub
  // or a stub of another kind.
  virtual std::shared_ptr<IServerSession> getServerSessionInstance(std::shared_ptr<ipc2::IStub> stub);
  // A new UsagelogServerProxy for `objectId` on `handler`.
  virtual std::shared_ptr<ipc2::IProxy> makeUsagelogServerProxy(int objectId,
                                                                std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                std::shared_ptr<InterfaceBrokers> brokers);
  // A new UsagelogServerStub serving `instance` under `objectId`.
  virtual std::shared_ptr<ipc2::IStub> makeUsagelogServerStub(void* objectKey, int objectId,
                                                              std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                              std::shared_ptr<InterfaceBrokers> brokers,
                                                              std::shared_ptr<IUsagelogServer> instance);
  // The implementation a UsagelogServerStub serves; empty for an empty stub
  // or a stub of another kind.
  virtual std::shared_ptr<IUsagelogServer> getUsagelogServerInstance(std::shared_ptr<ipc2::IStub> stub);
};

// The brokers of this module and its four siblings; each sibling aggregate
// is a shared (virtual) base, so it is contained exactly once.
struct ULOGI_EXPORT InterfaceBrokers : virtual licenses::InterfaceBrokers,
                                       virtual logmonitor::InterfaceBrokers,
                                       virtual datetime::InterfaceBrokers,
                                       virtual systemconfig::InterfaceBrokers {
  InterfaceBrokers();
  ~InterfaceBrokers() override;
  std::unique_ptr<InterfaceBroker> ulogiBroker;
};

// The default aggregate: one default broker per module, made in the order
// licenses, logmonitor, datetime, systemconfig, ulogi.
ULOGI_EXPORT std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace vorn::iface::ulogi
