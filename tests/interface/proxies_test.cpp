// The two proxies on a recording connection: the exact bytes of every
// request, the replies freed exactly once, the release message, and what a
// lost connection leaves.
#include "ulogiproxy.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes.h"

namespace {

using namespace ulogi::test;

// Differs from the id 6 that a reply gives out below, so a test can tell the id a request is sent
// to from the id it gets back.
constexpr int kProxyId = 3;
constexpr std::uint8_t kModuleId = 1;  // the recording connection's id of "ulogi"

// The broker makes the proxy as an IProxy, and the cast gives the interface the tests call. Pass
// `brokers` when the test needs the same set itself; otherwise a new set is made.
std::shared_ptr<ul::IUsagelogServer> MakeServerProxy(const std::shared_ptr<RecordingConnectionHandler>& handler,
                                                     std::shared_ptr<ul::InterfaceBrokers> brokers = nullptr) {
  if (!brokers) brokers = ul::MakeInterfaceBrokers();
  return std::dynamic_pointer_cast<ul::IUsagelogServer>(
      brokers->ulogiBroker->makeUsagelogServerProxy(kProxyId, handler, brokers));
}

std::shared_ptr<ul::IServerSession> MakeSessionProxy(const std::shared_ptr<RecordingConnectionHandler>& handler) {
  auto brokers = ul::MakeInterfaceBrokers();
  return std::dynamic_pointer_cast<ul::IServerSession>(
      brokers->ulogiBroker->makeServerSessionProxy(kProxyId, handler, brokers));
}

TEST(UsagelogServerProxy, RegisterClientSendsHeaderAndNameAndReturnsTheSessionProxy) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeServerProxy(handler);
  // The reply to registerClient is a bare four-byte object id. The 6 becomes the id of the session
  // proxy, while the request still goes to object 3.
  handler->PushReply(Int32(6));
  const std::string name = "abc";

  auto session = proxy->registerClient(name);

  ASSERT_NE(session, nullptr);
  auto sessionProxy = std::dynamic_pointer_cast<ipc2::IProxy>(session);
  ASSERT_NE(sessionProxy, nullptr);
  EXPECT_EQ(sessionProxy->GetObjectId(), 6);
  EXPECT_EQ(name, "abc");
  // Both proxies are still alive here, so neither has sent its release and the call's own request
  // is the only one recorded.
  ASSERT_EQ(handler->Requests().size(), 1u);
  EXPECT_EQ(handler->Requests()[0], Join({Header(kProxyId, kModuleId, 2), Str("abc")}));
  // Nine bytes of header, four of string length and three of text make 16.
  EXPECT_EQ(handler->Requests()[0].size(), 9u + 4u + 3u);
  EXPECT_TRUE(handler->EveryReplyFreedOnce());
  EXPECT_FALSE(handler->AnyRequestFreed());
}

TEST(UsagelogServerProxy, NotifyServerSendsNineBytesAndIsSilentWhenTheConnectionIsLost) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeServerProxy(handler);
  // Replies are used in the order they are pushed: the first notifyServer gets a normal reply
  // without bytes, the second the empty reply that means a lost connection.
  handler->PushReply({});
  handler->PushEmptyReply();
  dus::ScopedCapture capture;

  proxy->notifyServer();
  proxy->notifyServer();

  // notifyServer has nothing to return, so a lost connection leaves the caller without a wrong
  // value and no record is raised. registerClient, which has a result, must raise one.
  EXPECT_TRUE(capture.entries().empty());
  ASSERT_EQ(handler->Requests().size(), 2u);
  for (const Bytes& request : handler->Requests()) EXPECT_EQ(request, Header(kProxyId, kModuleId, 3));
  EXPECT_TRUE(handler->EveryReplyFreedOnce());
  EXPECT_EQ(handler->EmptyFreeCount(), 1) << "the empty reply is handed back too";
  EXPECT_FALSE(handler->AnyRequestFreed());
}

TEST(UsagelogServerProxy, LostConnectionInRegisterClientRaisesAndGivesEmpty) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeServerProxy(handler);
  handler->PushEmptyReply();
  // Declared outside the capture's block so that the result can still be checked after capturing
  // has ended.
  std::shared_ptr<ul::IServerSession> session;
  {
    dus::ScopedCapture capture;
    session = proxy->registerClient("client");
    ExpectOneFatal(capture.entries(), "ulogiproxy", "vorn::iface::ulogi::UsagelogServerProxy::registerClient",
                   "The connection was lost unexpectedly during method call but 'UsagelogServer.registerClient' has "
                   "a return value or out params!");
  }
  EXPECT_EQ(session, nullptr);
  EXPECT_EQ(handler->EmptyFreeCount(), 1);
}

TEST(UsagelogServerProxy, RegisterClientReplyNamingAnotherInterfaceGivesEmpty) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto brokers = ul::MakeInterfaceBrokers();
  auto proxy = MakeServerProxy(handler, brokers);
  // The reply names the root object itself, which this connection holds as
  // a UsagelogServer proxy.
  auto root = handler->GetOrCreateProxy(kProxyId, [&](int, std::shared_ptr<ipc2::ConnectionHandler>) {
    // The factory ignores its arguments and returns the proxy made above, so the connection now
    // resolves id 3 to an object that is no IServerSession.
    return std::dynamic_pointer_cast<ipc2::IProxy>(proxy);
  });
  // Decoding finds the live proxy under id 3 instead of making a session proxy. The interface does
  // not match, so the marshaller raises its record and the caller gets null.
  handler->PushReply(Int32(kProxyId));
  std::shared_ptr<ul::IServerSession> session;
  {
    dus::ScopedCapture capture;
    session = proxy->registerClient("client");
    ExpectOneFatal(capture.entries(), "ulogimarshaller", "vorn::iface::ulogi::ServerSessionMarshaller::Decode",
                   "Failed to decode ServerSession");
  }
  EXPECT_EQ(session, nullptr);
  EXPECT_TRUE(handler->EveryReplyFreedOnce());
}

TEST(UsagelogServerProxy, ExceptionsOfACallPassToTheCaller) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeServerProxy(handler);
  // The failure comes from sending, before there is any reply. The proxy must let it through
  // unchanged instead of turning it into an empty session.
  handler->PushThrow("send failed");
  EXPECT_THROW(proxy->registerClient("x"), ipc2::Error);
  handler->PushReply(Bytes{1, 2});  // too short for a reference
  EXPECT_THROW(proxy->registerClient("x"), ipc2::StreamError);
}

// A new proxy stands for one reference and each IncreaseReferenceCount adds one. The release hands
// all of them back in a single message: two increases give 1 + 2 = 3. The method id is 1 for the
// server and 4 for the session.
TEST(ProxyFrame, ReleaseCarriesTheCountThenLeavesTheConnection) {
  struct Case {
    const char* name;
    int increases;
    bool session;
    Bytes expected;
  };
  const Case cases[] = {
      {"server proxy, made once", 0, false, Join({Header(kProxyId, kModuleId, 1), Int32(1)})},
      {"server proxy, raised twice", 2, false, Join({Header(kProxyId, kModuleId, 1), Int32(3)})},
      {"session proxy, made once", 0, true, Join({Header(kProxyId, kModuleId, 4), Int32(1)})},
      {"session proxy, raised twice", 2, true, Join({Header(kProxyId, kModuleId, 4), Int32(3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<EventLoggingHandler>(false);
    auto brokers = ul::MakeInterfaceBrokers();
    std::shared_ptr<ipc2::IProxy> proxy =
        c.session ? brokers->ulogiBroker->makeServerSessionProxy(kProxyId, handler, brokers)
                  : brokers->ulogiBroker->makeUsagelogServerProxy(kProxyId, handler, brokers);
    for (int i = 0; i < c.increases; ++i) proxy->IncreaseReferenceCount();
    handler->PushReply({});
    // This drops the last owner, so the destructor runs here and sends the release. The reply has
    // to be queued before this line.
    proxy.reset();

    ASSERT_EQ(handler->Requests().size(), 1u);
    EXPECT_EQ(handler->Requests()[0], c.expected);
    EXPECT_EQ(handler->WaitFlags(), std::vector<bool>{true});
    // The 13 bytes are the nine of the header and the four of the count. The proxy leaves the
    // connection last, after the reply has been freed.
    EXPECT_EQ(handler->Events(),
              (std::vector<std::string>{"Allocate 13", "Free other", "RemoveProxy " + std::to_string(kProxyId)}));
    EXPECT_TRUE(handler->EveryReplyFreedOnce());
    EXPECT_FALSE(handler->AnyRequestFreed());
  }
}

// A destructor that lets an exception out ends the program, so a release that cannot be sent has
// to be dropped inside it. The send count shows that the release was tried once and not repeated.
TEST(ProxyFrame, DestructionSwallowsTheReleaseFailure) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "session proxy" : "server proxy");
    auto handler = std::make_shared<RecordingConnectionHandler>(false);
    auto brokers = ul::MakeInterfaceBrokers();
    std::shared_ptr<ipc2::IProxy> proxy =
        session ? brokers->ulogiBroker->makeServerSessionProxy(kProxyId, handler, brokers)
                : brokers->ulogiBroker->makeUsagelogServerProxy(kProxyId, handler, brokers);
    handler->PushThrow("peer gone");
    EXPECT_NO_THROW(proxy.reset());
    EXPECT_EQ(handler->SendCount(), 1u);
  }
}

TEST(ProxyFrame, GivesItsConnectionAndId) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeServerProxy(handler);
  auto frame = std::dynamic_pointer_cast<ul::ProxyFrame>(proxy);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->GetConnectionHandler(), handler);
  EXPECT_EQ(frame->GetObjectId(), kProxyId);
}

// Joins the ordinary values and the edge values, so that one loop covers both.
std::vector<SessionCall> AllSessionCalls() {
  auto calls = EverySessionCall();
  for (auto& c : EdgeSessionCalls()) calls.push_back(std::move(c));
  return calls;
}

TEST(ServerSessionProxy, EachReportSendsItsHeaderAndArgument) {
  for (const SessionCall& c : AllSessionCalls()) {
    SCOPED_TRACE(c.name);
    // A new connection for each call keeps its request at index 0 and its reply apart from those
    // of the other calls.
    auto handler = std::make_shared<RecordingConnectionHandler>(false);
    auto proxy = MakeSessionProxy(handler);
    handler->PushReply({});
    c.call(*proxy);
    ASSERT_EQ(handler->Requests().size(), 1u);
    // The method id and the encoded argument come from the table of calls, so a proxy method that
    // sends a neighbour's id or another width fails here under its own name.
    EXPECT_EQ(handler->Requests()[0], Join({Header(kProxyId, kModuleId, c.methodId), c.arguments}));
    EXPECT_EQ(handler->WaitFlags(), std::vector<bool>{true});
    EXPECT_TRUE(handler->EveryReplyFreedOnce());
    EXPECT_FALSE(handler->AnyRequestFreed());
  }
}

TEST(ServerSessionProxy, ReportsStaySilentWhenTheConnectionIsLost) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  auto proxy = MakeSessionProxy(handler);
  const auto calls = EverySessionCall();
  dus::ScopedCapture capture;
  // All calls share one proxy and one connection, so the count of freed empty replies must end
  // equal to the number of calls. A reply freed twice or not at all would shift it.
  for (const SessionCall& c : calls) {
    SCOPED_TRACE(c.name);
    handler->PushEmptyReply();
    EXPECT_NO_THROW(c.call(*proxy));
  }
  EXPECT_TRUE(capture.entries().empty());
  EXPECT_EQ(handler->EmptyFreeCount(), static_cast<int>(calls.size())) << "every empty reply is freed once";
  EXPECT_FALSE(handler->AnyRequestFreed());
}

}  // namespace
