// The two stubs on a recording connection: dispatch by method id, the exact
// replies, the order of Free, the implementation's call and Allocate, the
// release step, reference counting and what cannot be served.
#include "ulogistub.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes.h"

namespace {

using namespace ulogi::test;
using namespace std::string_literals;

// A server connection with the root stub in place, as the runtime installs
// it, and the means to hand it requests.
class StubTest : public ::testing::Test {
 protected:
  // The log, the connection and the brokers already exist here through their member initializers.
  // The root stub gets id 0, and exported objects count on from 1.
  void SetUp() override {
    server = std::make_shared<RecordingServer>(log);
    // The raw pointer identifies the implementation, and the shared pointer at the end is its
    // owner.
    root = brokers->ulogiBroker->makeUsagelogServerStub(server.get(), 0, handler, brokers, server);
    handler->SetRootStub(server.get(), "UsagelogServer", root);
    // Copies each call of the implementation into the connection's own event list, so that Free,
    // the call and Allocate stand in one sequence and their order can be checked.
    log->SetHook([this](const std::string& operation) { handler->Note("call " + operation); });
  }
  void TearDown() override {
    // The hook captures the fixture, so it goes first, before the stubs and the objects behind
    // them are let go.
    log->SetHook(nullptr);
    handler->DropAllStubs();
  }

  // Hands `bytes` to `stub` and returns the reply.
  std::shared_ptr<ipc2::ByteStream> Deliver(const std::shared_ptr<ipc2::IStub>& stub, const Bytes& bytes) {
    auto request = StreamOf(bytes);
    // Marks this stream as the request, so its Free is logged as "Free request" and can be counted
    // apart from other streams.
    handler->Watch(request);
    requestFrees = 0;
    try {
      auto reply = stub->Receive(request, handler);
      requestFrees = handler->FreeCount(request);
      return reply;
    } catch (...) {
      // The count is taken on the failing path too, then the exception goes on to the test. This
      // lets a test check both the exception and whether the request was freed before it.
      requestFrees = handler->FreeCount(request);
      throw;
    }
  }

  // Exports a new recording session as the server's registerClient would
  // and returns its stub.
  std::shared_ptr<ipc2::IStub> ExportSession(std::shared_ptr<RecordingSession> session) {
    // Encoding is what exports the session. The id is then read back from the same stream and used
    // to look up the stub. Exporting the same session again returns the same stub with its count
    // raised by one.
    auto stream = std::make_shared<ipc2::ByteStream>(4);
    ul::ServerSessionMarshaller::Encode(stream, session, handler, brokers);
    return handler->GetStub(ipc2::IntMarshaller::Decode(stream, nullptr));
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<EventLoggingHandler> handler = std::make_shared<EventLoggingHandler>(true);
  std::shared_ptr<ul::InterfaceBrokers> brokers = ul::MakeInterfaceBrokers();
  std::shared_ptr<RecordingServer> server;
  std::shared_ptr<ipc2::IStub> root;
  // How often the last delivered request was freed; Deliver sets it anew each time.
  int requestFrees = 0;
};

TEST_F(StubTest, BootstrapAnswersWithTheRootReferenceAndTheVersionWhateverTheModuleByte) {
  for (std::uint8_t moduleByte : {0, 1, 200}) {
    SCOPED_TRACE(static_cast<int>(moduleByte));
    auto reply = Deliver(root, StubRequest(moduleByte, 0));
    ASSERT_NE(reply, nullptr);
    // Method 0 answers with the root's id 0 in four bytes, then the version as a length of four
    // bytes and five characters: 4 + 4 + 5 = 13.
    EXPECT_EQ(WrittenBytes(*reply), Join({Int32(0), Str("1.0.0")}));
    EXPECT_EQ(reply->Size(), 13u);
    EXPECT_EQ(requestFrees, 1);
    EXPECT_EQ(handler->Events()[0], "Allocate 13");
    EXPECT_EQ(handler->Events()[1], "Free request");
  }
}

TEST_F(StubTest, RegisterClientFreesTheRequestFirstAndAnswersWithTheSessionReference) {
  // The s suffix keeps all six characters, including the zero in the middle. As a plain literal
  // the name would end after "al", and the test could not show that the length decides where a
  // name ends.
  const std::string name = "al\0pha"s;
  auto reply = Deliver(root, StubRequest(1, 2, Str(name)));

  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(WrittenBytes(*reply), Int32(1)) << "the first object exported after the root";
  EXPECT_EQ(reply->Size(), 4u);
  EXPECT_EQ(log->Events(), std::vector<std::string>{"registerClient " + name});
  // The request is given back before the implementation runs, so the name must have been decoded
  // into a string of its own by then.
  EXPECT_EQ(handler->Events(), (std::vector<std::string>{"Free request", "call registerClient", "Allocate 4"}));
  EXPECT_EQ(requestFrees, 1);
  auto sessionStub = handler->GetStub(1);
  ASSERT_NE(sessionStub, nullptr);
  EXPECT_NE(brokers->ulogiBroker->getServerSessionInstance(sessionStub), nullptr);
}

TEST_F(StubTest, RegisterClientAnsweredWithNothingWritesAnIdThatResolvesToNothing) {
  // A server that refuses the client by returning no session.
  struct EmptyServer final : ul::IUsagelogServer {
    std::shared_ptr<ul::IServerSession> registerClient(const std::string&) override { return nullptr; }
    void notifyServer() override {}
  };
  auto empty = std::make_shared<EmptyServer>();
  // This stub is made directly and not registered with the connection, so the stub count below
  // stays at 1 for the root.
  auto stub = brokers->ulogiBroker->makeUsagelogServerStub(empty.get(), 5, handler, brokers, empty);
  dus::ScopedCapture capture;
  auto reply = Deliver(stub, StubRequest(1, 2, Str("x")));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(WrittenBytes(*reply), Int32(-1));
  ExpectOneFatal(capture.entries(), "ulogimarshaller", "vorn::iface::ulogi::ServerSessionMarshaller::Encode",
                 "Failed to encode ServerSession");
  EXPECT_EQ(handler->StubCount(), 1u) << "only the root; nothing empty is exported";
}

TEST_F(StubTest, NotifyServerFreesTheRequestThenCallsAndAnswersEmpty) {
  auto reply = Deliver(root, StubRequest(1, 3));
  // A method without a result still gets a reply of size 0. A null reply is what an unsupported
  // method gives.
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Size(), 0u);
  EXPECT_EQ(reply->Written(), 0u);
  EXPECT_EQ(handler->Events(), (std::vector<std::string>{"Free request", "call notifyServer", "Allocate 0"}));
  EXPECT_EQ(log->Events(), std::vector<std::string>{"notifyServer server"});
}

TEST_F(StubTest, ReleasePassesTheCountUnderTheInterfaceNameAndAllocatesBeforeFreeing) {
  auto session = std::make_shared<RecordingSession>(log, "s");
  auto sessionStub = ExportSession(session);
  ASSERT_NE(sessionStub, nullptr);
  struct Case {
    const char* name;
    std::shared_ptr<ipc2::IStub> stub;
    int method;
    int count;
    const char* interfaceName;
  };
  // A count of 0 runs the whole release path but leaves both stubs in place, so the events can be
  // checked without anything being destroyed.
  const Case cases[] = {
      {"server release of 0", root, 1, 0, "UsagelogServer"},
      {"session release of 0", sessionStub, 4, 0, "ServerSession"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handler->Watch(nullptr);
    const auto before = handler->Events().size();
    auto reply = Deliver(c.stub, StubRequest(1, c.method, Int32(c.count)));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Size(), 0u);
    const auto events = handler->Events();
    ASSERT_EQ(events.size(), before + 3);
    // The stub does not lower its count itself here but passes its id, the count and its interface
    // name to the connection.
    EXPECT_EQ(events[before], "DecreaseStubReferenceCount " + std::to_string(c.stub->GetObjectId()) + " " +
                                  std::to_string(c.count) + " " + c.interfaceName);
    EXPECT_EQ(events[before + 1], "Allocate 0");
    EXPECT_EQ(events[before + 2], "Free request");
    // Taking away 0 is a way to read the count: it is still the 1 of a new stub.
    EXPECT_EQ(c.stub->DecreaseReferenceCount(0), 1) << "a release of 0 leaves the count";
  }
  EXPECT_EQ(handler->StubCount(), 2u);
}

TEST_F(StubTest, SessionReleaseAtZeroDropsTheStubAndItsSession) {
  auto session = std::make_shared<RecordingSession>(log, "client");
  auto sessionStub = ExportSession(session);
  ASSERT_NE(sessionStub, nullptr);
  ExportSession(session);  // written twice: count 2
  // From here on the stub is the only owner of the session, so the end of the session shows the
  // end of the stub.
  session.reset();
  const int id = sessionStub->GetObjectId();

  // The count goes from 2 to 1 and the stub stays. The same release again takes it to 0, and the
  // connection forgets the id.
  Deliver(sessionStub, StubRequest(1, 4, Int32(1)));
  EXPECT_NE(handler->GetStub(id), nullptr) << "one reference is left";
  Deliver(sessionStub, StubRequest(1, 4, Int32(1)));
  EXPECT_EQ(handler->GetStub(id), nullptr);
  EXPECT_TRUE(log->Events().empty()) << "the stub is still held here";
  // The local pointer was the last one to the stub. Letting go of it destroys the stub and then
  // the session, which logs its end.
  sessionStub.reset();
  EXPECT_EQ(log->Events(), std::vector<std::string>{"~session client"});
}

TEST_F(StubTest, UnsupportedMethodsRaiseAndGetNoReply) {
  auto sessionStub = ExportSession(std::make_shared<RecordingSession>(log, "s"));
  struct Case {
    const char* name;
    std::shared_ptr<ipc2::IStub> stub;
    std::vector<int> ids;
    const char* function;
  };
  // Each stub is given ids that belong to the other: the root refuses 4 and up, the session
  // refuses 0 to 3 and 15 and up. The negative and extreme values must not slip through either.
  const Case cases[] = {
      {"UsagelogServerStub", root, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1000, -1, INT_MIN, INT_MAX},
       "vorn::iface::ulogi::UsagelogServerStub::Receive"},
      {"ServerSessionStub", sessionStub, {0, 1, 2, 3, 15, 16, -1, -4, INT_MIN, INT_MAX},
       "vorn::iface::ulogi::ServerSessionStub::Receive"},
  };
  for (const Case& c : cases) {
    for (int id : c.ids) {
      SCOPED_TRACE(std::string(c.name) + " method " + std::to_string(id));
      const auto before = handler->Events().size();
      dus::ScopedCapture capture;
      // The argument 7 is never read, because the method id is refused first.
      auto reply = Deliver(c.stub, StubRequest(1, id, Int32(7)));
      EXPECT_EQ(reply, nullptr);
      ExpectOneFatal(capture.entries(), "ulogistub", c.function, "Unsupported method");
      EXPECT_EQ(requestFrees, 0) << "the request is not handed back";
      EXPECT_EQ(handler->Events().size(), before) << "nothing allocated, nothing called";
    }
  }
  EXPECT_TRUE(log->Events().empty());
}

TEST_F(StubTest, ReferenceCountsGoBelowZeroOnlyWithAFatalRecord) {
  auto sessionStub = ExportSession(std::make_shared<RecordingSession>(log, "s"));
  struct Step {
    int n;
    int expected;
    bool fatal;
  };
  struct Case {
    const char* name;
    std::shared_ptr<ipc2::IStub> stub;
    const char* function;
  };
  // From the count of 1 a new stub has; a peer's count never overflows it.
  const Step steps[] = {
      {0, 1, false},          {-2, 3, false},       {3, 0, false},
      {2, -2, true},          {0, -2, true},        {INT_MIN, INT_MAX - 1, false},
      {-5, INT_MAX, false},   {INT_MAX, 0, false},  {INT_MAX, -INT_MAX, true},
      {INT_MAX, INT_MIN, true},
  };
  const Case cases[] = {
      {"UsagelogServerStub", root, "vorn::iface::ulogi::UsagelogServerStub::DecreaseReferenceCount"},
      {"ServerSessionStub", sessionStub, "vorn::iface::ulogi::ServerSessionStub::DecreaseReferenceCount"},
  };
  for (const Case& c : cases) {
    // The steps run on one stub and build on each other, so their order matters. From 1: minus -2
    // gives 3, minus 3 gives 0, minus 2 gives -2 with a record. Minus INT_MIN then gives INT_MAX -
    // 1. Minus -5 would pass the top and stops at INT_MAX, and the last step would pass the bottom
    // and stops at INT_MIN.
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(c.name) + " minus " + std::to_string(step.n));
      dus::ScopedCapture capture;
      EXPECT_EQ(c.stub->DecreaseReferenceCount(step.n), step.expected);
      if (step.fatal) {
        ExpectOneFatal(capture.entries(), "ulogistub", c.function, "Negative reference count");
      } else {
        EXPECT_TRUE(capture.entries().empty());
      }
    }
    // One increase moves the count off INT_MIN. It is still negative, so reading it with 0 raises
    // a record again, which the capture takes.
    c.stub->IncreaseReferenceCount();
    dus::ScopedCapture capture;
    EXPECT_EQ(c.stub->DecreaseReferenceCount(0), INT_MIN + 1);
  }
}

TEST_F(StubTest, EachSessionMethodIdReachesItsOperationWithTheValueSent) {
  auto calls = EverySessionCall();
  for (auto& c : EdgeSessionCalls()) calls.push_back(std::move(c));
  for (const SessionCall& c : calls) {
    SCOPED_TRACE(c.name + " as method " + std::to_string(c.methodId));
    // Each call has its own log and session, so the log holds that one call and its value is at
    // index 0.
    auto callLog = std::make_shared<CallLog>();
    // The fixture's hook is only on its own log, so this log needs one too for the call to appear
    // among the connection's events.
    callLog->SetHook([this](const std::string& operation) { handler->Note("call " + operation); });
    auto sessionStub = ExportSession(std::make_shared<RecordingSession>(callLog, "s"));
    const auto before = handler->Events().size();

    auto reply = Deliver(sessionStub, StubRequest(1, c.methodId, c.arguments));

    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->Size(), 0u);
    EXPECT_EQ(callLog->Events(), std::vector<std::string>{c.name});
    c.check(callLog->TakenValues(), 0);
    const auto events = handler->Events();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(events[before], "Free request");
    EXPECT_EQ(events[before + 1], "call " + c.name);
    EXPECT_EQ(events[before + 2], "Allocate 0");
    // The session lives on in its stub until TearDown, so the hook is removed as soon as the call
    // has been checked.
    callLog->SetHook(nullptr);
  }
}

TEST_F(StubTest, FailuresPassOutOfReceiveAfterOrBeforeTheFree) {
  auto sessionStub = ExportSession(std::make_shared<RecordingSession>(log, "s"));
  // A description longer than the request: the decoder throws before Free.
  EXPECT_THROW(Deliver(sessionStub, StubRequest(1, 13, Int32(100))), ipc2::StreamError);
  // The text claims 100 bytes and none follow. Decoding fails while the stub still needs the
  // request, so it has not been freed.
  EXPECT_EQ(requestFrees, 0);
  EXPECT_THROW(Deliver(root, StubRequest(1, 2, Int32(100))), ipc2::StreamError);
  EXPECT_EQ(requestFrees, 0);
  // A request that ends inside the method id.
  EXPECT_THROW(Deliver(root, Bytes{1, 0, 0}), ipc2::StreamError);

  // The implementation throws after the request was handed back.
  log->SetHook([](const std::string&) { throw std::runtime_error("implementation failed"); });
  // One method with an argument and one without, since both must free the request before the call.
  for (const Bytes& request : {StubRequest(1, 13, Str("x")), StubRequest(1, 5)}) {
    const auto before = handler->Events().size();
    EXPECT_THROW(Deliver(sessionStub, request), std::runtime_error);
    EXPECT_EQ(requestFrees, 1);
    // The throwing hook replaced the one that notes calls, so the only new event is the Free.
    EXPECT_EQ(handler->Events().size(), before + 1) << "freed, and nothing allocated";
  }
  EXPECT_THROW(Deliver(root, StubRequest(1, 3)), std::runtime_error);
  EXPECT_EQ(requestFrees, 1);
}

TEST_F(StubTest, StubsKnowTheirModuleIdAndImplementation) {
  auto stub = std::dynamic_pointer_cast<ul::UsagelogServerStub>(root);
  ASSERT_NE(stub, nullptr);
  // The same 1 that the requests carry as their module byte.
  EXPECT_EQ(stub->GetModuleId(), 1);
  EXPECT_EQ(stub->GetImplementation(), server);
}

}  // namespace
