// The interface brokers: the default aggregate, its shared bases, what the
// make operations return and how a stub's implementation is found again.
#include <ulogi/interfacebrokers.h>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fakes.h"

namespace {

using namespace ulogi::test;
namespace datetime = vorn::iface::datetime;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

// Constructions minus destructions of TrackedBroker. The test that uses it sets it to 0 first.
int liveBrokers = 0;

// Adds nothing to the base broker but the counting, so a missing destructor call shows as a count
// that stays above 0.
class TrackedBroker final : public ul::InterfaceBroker {
 public:
  TrackedBroker() { ++liveBrokers; }
  ~TrackedBroker() override { --liveBrokers; }
};

TEST(InterfaceBrokers, DefaultAggregateHoldsFiveDistinctBrokersPerCall) {
  auto first = ul::MakeInterfaceBrokers();
  auto second = ul::MakeInterfaceBrokers();
  std::set<const void*> all;
  // The braced list holds copies of both pointers. They are gone after the loop, which is why the
  // use count checked at the end is 1 again.
  for (const auto& brokers : {first, second}) {
    const void* members[] = {brokers->licensesBroker.get(), brokers->logmonitorBroker.get(),
                             brokers->datetimeBroker.get(), brokers->systemconfigBroker.get(),
                             brokers->ulogiBroker.get()};
    for (const void* member : members) {
      EXPECT_NE(member, nullptr);
      all.insert(member);
    }
  }
  // Two calls with five brokers each give ten different addresses; a broker shared between the
  // aggregates or between two members would make the set smaller.
  EXPECT_EQ(all.size(), 10u);
  EXPECT_EQ(first.use_count(), 1);
}

TEST(InterfaceBrokers, SharedBasesAreContainedOnce) {
  auto brokers = ul::MakeInterfaceBrokers();
  // Both views are plain conversions to a base, and each adds one owner to the aggregate, giving
  // the count of 3 at the end.
  std::shared_ptr<logmonitor::InterfaceBrokers> logmonitorView = brokers;
  std::shared_ptr<systemconfig::InterfaceBrokers> systemconfigView = brokers;
  EXPECT_EQ(logmonitorView->logmonitorBroker.get(), brokers->logmonitorBroker.get());
  // The datetime part reached through the logmonitor view has to be the very same subobject as the
  // one reached from the aggregate. With two copies, a broker replaced along one path would stay
  // unchanged along the other.
  EXPECT_EQ(static_cast<datetime::InterfaceBrokers*>(logmonitorView.get()),
            static_cast<datetime::InterfaceBrokers*>(brokers.get()));
  EXPECT_EQ(static_cast<licenses::InterfaceBrokers*>(systemconfigView.get()),
            static_cast<licenses::InterfaceBrokers*>(brokers.get()));
  EXPECT_EQ(logmonitorView->datetimeBroker.get(), brokers->datetimeBroker.get());
  // The views share the aggregate's ownership.
  EXPECT_EQ(brokers.use_count(), 3);
}

TEST(InterfaceBrokers, DestroyingTheAggregateDeletesItsBrokerThroughTheBase) {
  liveBrokers = 0;
  {
    auto brokers = ul::MakeInterfaceBrokers();
    // The assignment destroys the default broker and leaves the tracked one held through a pointer
    // to its base class.
    brokers->ulogiBroker = std::make_unique<TrackedBroker>();
    EXPECT_EQ(liveBrokers, 1);
  }
  // The count returns to 0 only if deleting through the base pointer reaches the destructor of
  // TrackedBroker.
  EXPECT_EQ(liveBrokers, 0);
}

TEST(InterfaceBrokers, MadeProxiesShareOneOwnershipWithTheirIProxyPart) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto brokers = ul::MakeInterfaceBrokers();
  struct Case {
    const char* name;
    std::shared_ptr<ipc2::IProxy> proxy;
  };
  Case cases[] = {
      {"UsagelogServer", brokers->ulogiBroker->makeUsagelogServerProxy(7, handler, brokers)},
      {"ServerSession", brokers->ulogiBroker->makeServerSessionProxy(8, handler, brokers)},
  };
  // The cast goes sideways from the IProxy part to the interface part of the same object. Its
  // temporary result shares ownership and is gone before the use counts are checked below.
  EXPECT_NE(std::dynamic_pointer_cast<ul::IUsagelogServer>(cases[0].proxy), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ul::IServerSession>(cases[1].proxy), nullptr);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single owner shows that neither the broker nor the handler has kept a reference to the new
    // proxy.
    EXPECT_EQ(c.proxy.use_count(), 1);
    std::weak_ptr<ipc2::IProxy> watch = c.proxy;
    auto copy = c.proxy;
    c.proxy.reset();
    EXPECT_FALSE(watch.expired()) << "a copy keeps the proxy alive";
    copy.reset();
    EXPECT_TRUE(watch.expired());
  }
  // Each proxy said goodbye on its way out.
  ASSERT_EQ(handler->Requests().size(), 2u);
  // The requests stand in the order in which the proxies were destroyed: object 7 first, then
  // object 8. The handler is still held by the test, so they can be read after both proxies are
  // gone.
  EXPECT_EQ(handler->Requests()[0], Join({Header(7, 1, 1), Int32(1)}));
  EXPECT_EQ(handler->Requests()[1], Join({Header(8, 1, 4), Int32(1)}));
}

TEST(InterfaceBrokers, InstanceOfAStubIsFoundOnlyForItsOwnKind) {
  auto handler = std::make_shared<RecordingConnectionHandler>(true);
  auto brokers = ul::MakeInterfaceBrokers();
  auto log = std::make_shared<CallLog>();
  auto server = std::make_shared<RecordingServer>(log);
  auto session = std::make_shared<RecordingSession>(log, "s");
  ul::InterfaceBroker& broker = *brokers->ulogiBroker;
  // The implementation is passed twice: the raw pointer is the key that GetObjectPointer returns
  // later, and the shared pointer is the stub's share in the ownership.
  auto serverStub = broker.makeUsagelogServerStub(server.get(), 1, handler, brokers, server);
  auto sessionStub = broker.makeServerSessionStub(session.get(), 2, handler, brokers, session);

  EXPECT_EQ(broker.getUsagelogServerInstance(serverStub), server);
  EXPECT_EQ(broker.getServerSessionInstance(sessionStub), session);
  // Asking for the wrong kind must give null, not a pointer to an object of another type. A null
  // stub is answered in the same way.
  EXPECT_EQ(broker.getUsagelogServerInstance(sessionStub), nullptr);
  EXPECT_EQ(broker.getServerSessionInstance(serverStub), nullptr);
  EXPECT_EQ(broker.getUsagelogServerInstance(nullptr), nullptr);
  EXPECT_EQ(broker.getServerSessionInstance(nullptr), nullptr);

  EXPECT_EQ(serverStub->GetObjectId(), 1);
  EXPECT_EQ(serverStub->GetObjectPointer(), server.get());
  EXPECT_TRUE(serverStub->GetStubFlag());
  EXPECT_EQ(sessionStub->GetObjectId(), 2);
  EXPECT_EQ(sessionStub->GetObjectPointer(), session.get());
  EXPECT_TRUE(sessionStub->GetStubFlag());
}

TEST(InterfaceBrokers, StubsKeepTheirImplementationAliveUntilTheyGo) {
  auto handler = std::make_shared<RecordingConnectionHandler>(true);
  auto brokers = ul::MakeInterfaceBrokers();
  auto log = std::make_shared<CallLog>();
  auto session = std::make_shared<RecordingSession>(log, "kept");
  auto stub = brokers->ulogiBroker->makeServerSessionStub(session.get(), 3, handler, brokers, session);
  // From here on the stub holds the last reference, so the empty event log shows that it keeps the
  // session alive.
  session.reset();
  EXPECT_TRUE(log->Events().empty());
  stub.reset();
  // The destructor of the session writes this event, so the stub must have given up its reference
  // by the time reset returns.
  EXPECT_EQ(log->Events(), std::vector<std::string>{"~session kept"});
}

}  // namespace
