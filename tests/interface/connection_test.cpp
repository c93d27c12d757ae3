// Connection, registration and every session call over real sockets, server
// and client in two processes. Client-side checks run with the server in a
// child; server-side checks with the client in a child, forked before the
// test registers its server.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_runtime_dir.h"
#include "testing.h"
#include "twoprocess.h"
#include "ulogiconnector.h"
#include "ulogiproxy.h"

namespace {

using namespace ulogi::test;

// Module names whose ids are looked up on a connection; the ids have to differ from one another.
const char* const kModules[] = {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"};

// The ordinary calls come first and the edge cases after them. The order matters, because the
// server's events are compared with this list one by one.
std::vector<SessionCall> AllSessionCalls() {
  auto calls = EverySessionCall();
  for (auto& c : EdgeSessionCalls()) calls.push_back(std::move(c));
  return calls;
}

// The call log made here lives in the child's memory, so the test process cannot read it. Tests
// that use this helper can check only what the client sees.
ChildProcess ServeRecording() {
  return ServeInChild([] { RecordingServer::Register(std::make_shared<RecordingServer>(std::make_shared<CallLog>())); });
}

// Keeps the order of the events that remain. With the prefix "~", the events {"notifyServer
// first", "~server first"} become {"notifyServer first"}. It is used to drop destructor events,
// whose place among the calls is not fixed.
std::vector<std::string> Without(const std::vector<std::string>& events, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const auto& e : events) {
    if (e.compare(0, prefix.size(), prefix) != 0) kept.push_back(e);
  }
  return kept;
}

// A root stub that answers the bootstrap with a version of its own choosing
// (or with no reply at all) and hands every other request to a real stub.
class ScriptedRootStub final : public ipc2::IStub {
 public:
  ScriptedRootStub(std::shared_ptr<ipc2::IStub> inner, std::optional<std::string> version,
                   std::shared_ptr<ul::IUsagelogServer> instance, std::shared_ptr<ul::InterfaceBrokers> brokers)
      : inner_(std::move(inner)),
        version_(std::move(version)),
        instance_(std::move(instance)),
        brokers_(std::move(brokers)) {}

  // Identity and reference counts are left to the inner stub, so there is one count per object,
  // however the requests are routed.
  int GetObjectId() override { return inner_->GetObjectId(); }
  void* GetObjectPointer() override { return inner_->GetObjectPointer(); }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(int n) override { return inner_->DecreaseReferenceCount(n); }
  bool GetStubFlag() override { return true; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override {
    // Copies the unread bytes without moving the read position of the request. Byte 0 is the
    // module id and bytes 1 to 4 are the method id.
    const Bytes all(request->Data() + request->ReadOffset(), request->Data() + request->Written());
    // Anything too short to hold a method id, or with a method id other than 0, is not the
    // bootstrap and goes to the real stub.
    if (all.size() < 5 || all[1] != 0 || all[2] != 0 || all[3] != 0 || all[4] != 0) {
      // The inner stub gets a fresh stream that starts at the module id, just as the request stood
      // on arrival here.
      return inner_->Receive(StreamOf(all), handler);
    }
    // Only the exact bootstrap request gets the scripted answer: module id
    // 0 and nothing after the method id.
    if (!version_ || all != Bytes{0, 0, 0, 0, 0}) return nullptr;
    // 4 bytes for the encoded server reference, then the version string. The two encoders below
    // must run in this order, since the client reads the reply in sequence.
    auto reply = handler->Allocate(4 + ipc2::StringMarshaller::SizeOf(*version_));
    ul::UsagelogServerMarshaller::Encode(reply, instance_, handler, brokers_);
    ipc2::StringMarshaller::Encode(reply, *version_, handler);
    return reply;
  }

 private:
  std::shared_ptr<ipc2::IStub> inner_;
  // Without a value the bootstrap gets a null reply, which is the "no reply" case of the handshake
  // test.
  std::optional<std::string> version_;
  std::shared_ptr<ul::IUsagelogServer> instance_;
  std::shared_ptr<ul::InterfaceBrokers> brokers_;
};

// Makes each connection's root stub answer with the next version of its
// script.
class ScriptedBroker final : public ul::InterfaceBroker {
 public:
  explicit ScriptedBroker(std::vector<std::optional<std::string>> versions) : versions_(std::move(versions)) {}
  std::shared_ptr<ipc2::IStub> makeUsagelogServerStub(void* objectKey, int objectId,
                                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                      std::shared_ptr<ul::InterfaceBrokers> brokers,
                                                      std::shared_ptr<ul::IUsagelogServer> instance) override {
    // The real stub is always made, because the scripted one needs it for everything but the
    // bootstrap.
    auto inner = InterfaceBroker::makeUsagelogServerStub(objectKey, objectId, handler, brokers, instance);
    // Object id 0 is the root of a connection. Stubs with other ids are returned unwrapped and use
    // up no entry of the script.
    if (objectId != 0) return inner;
    // Each root stub takes the next entry, and the script starts again after its last one: with
    // five entries, the sixth connection gets the first. The script must not be empty, as its size
    // is the divisor.
    return std::make_shared<ScriptedRootStub>(inner, versions_.at(next_++ % versions_.size()), instance, brokers);
  }

 private:
  std::vector<std::optional<std::string>> versions_;
  std::size_t next_ = 0;
};

TEST(Connection, ConnectOpensItsOwnConnectionAndReturnsTheRootProxy) {
  // Declared first, so that the directory exists before the server's child is started and is
  // removed only after the child's handle is gone.
  TempRuntimeDir dir;
  auto server = ServeRecording();
  dus::ScopedCapture capture;

  auto first = ul::IUsagelogServer::Connect();
  auto second = ul::IUsagelogServer::Connect();

  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  auto firstProxy = std::dynamic_pointer_cast<ul::UsagelogServerProxy>(first);
  auto secondProxy = std::dynamic_pointer_cast<ul::UsagelogServerProxy>(second);
  ASSERT_NE(firstProxy, nullptr);
  ASSERT_NE(secondProxy, nullptr);
  EXPECT_EQ(firstProxy->GetObjectId(), 0);
  auto handler = firstProxy->GetConnectionHandler();
  // Different handlers show that the second Connect did not reuse the first connection.
  EXPECT_NE(handler, secondProxy->GetConnectionHandler());
  EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(handler), ul::kProtocolChecksum);
  std::set<int> moduleIds;
  for (const char* module : kModules) moduleIds.insert(handler->GetModuleId(module));
  EXPECT_EQ(moduleIds.size(), 5u) << "the connection knows all five modules";

  // Both roots are used after both connections were opened, so neither connection has replaced the
  // other.
  EXPECT_NE(first->registerClient("one"), nullptr);
  EXPECT_NE(second->registerClient("two"), nullptr);
  EXPECT_TRUE(UlogiEntries(capture.entries()).empty()) << "no trace at level 0, no record";
}

TEST(Connection, NoServerListeningThrowsConnectError) {
  TempRuntimeDir dir;
  EXPECT_THROW(ul::IUsagelogServer::Connect(), ipc2::ConnectError);
  // Both ways of connecting must report a missing server by the same exception, not by a null
  // pointer.
  EXPECT_THROW(ul::IUsagelogServer::ConnectUsingBrokers(ul::MakeInterfaceBrokers()), ipc2::ConnectError);
}

TEST(Connection, HandshakeReportsAnotherVersionOrNoReply) {
  struct Case {
    std::optional<std::string> version;
    bool proxy;
    const char* text;  // empty: no record
  };
  // The order of the rows is also the order of the script: the loop connects once per row, so row
  // n meets version n. Versions are compared as exact text, which is why "1.0.0 " with a trailing
  // space counts as different and "1.0" does not match "1.0.0".
  const Case cases[] = {
      {"1.0.1", true, "Server version differs from client version (1.0.1 != 1.0.0)"},
      {"1.0.0 ", true, "Server version differs from client version (1.0.0  != 1.0.0)"},
      {"1.0", true, "Server version differs from client version (1.0 != 1.0.0)"},
      {"1.0.0", true, ""},
      {std::nullopt, false,
       "The connection was lost unexpectedly during method call but 'UsagelogServer.bootstrap' has a return value or "
       "out params!"},
  };
  std::vector<std::optional<std::string>> script;
  for (const Case& c : cases) script.push_back(c.version);
  TempRuntimeDir dir;
  // The script is captured by value, so the child works on its own copy.
  auto server = ServeInChild([script] {
    auto brokers = ul::MakeInterfaceBrokers();
    brokers->ulogiBroker = std::make_unique<ScriptedBroker>(script);
    RecordingServer::RegisterUsing(std::make_shared<RecordingServer>(std::make_shared<CallLog>()), brokers);
  });

  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? "version '" + *c.version + "'" : "no reply");
    std::shared_ptr<ul::IUsagelogServer> root;
    {
      // The inner scope limits the capture to the handshake, apart from the registerClient call
      // that follows.
      dus::ScopedCapture capture;
      root = ul::IUsagelogServer::Connect();
      const auto entries = UlogiEntries(capture.entries());
      // An empty text means that no record is expected; the test looks at its first character.
      if (*c.text) {
        ExpectOneFatal(entries, "ulogiconnector", "vorn::iface::ulogi::IUsagelogServerConnector::Connect", c.text);
      } else {
        EXPECT_TRUE(entries.empty());
      }
    }
    // Another version is recorded but does not end the connection. Only the missing reply leaves
    // the caller with a null root.
    if (c.proxy) {
      ASSERT_NE(root, nullptr);
      EXPECT_NE(root->registerClient("after the handshake"), nullptr) << "the proxy is usable all the same";
    } else {
      EXPECT_EQ(root, nullptr);
    }
  }
}

TEST(Connection, CallersBrokerMakesEveryProxyOfItsConnection) {
  TempRuntimeDir dir;
  auto server = ServeRecording();
  // Points into the aggregate made on the next line and stays valid only while brokers keeps that
  // aggregate alive.
  CountingBroker* broker = nullptr;
  auto brokers = MakeCountingBrokers(&broker);

  auto root = ul::IUsagelogServer::ConnectUsingBrokers(brokers);
  ASSERT_NE(root, nullptr);
  auto session = root->registerClient("brokered");
  ASSERT_NE(session, nullptr);

  EXPECT_EQ(broker->serverProxies, 1);
  EXPECT_EQ(broker->sessionProxies, 1);
  const auto made = broker->Proxies();
  ASSERT_EQ(made.size(), 2u);
  // The broker remembers its proxies weakly, so lock() gives the same object that the caller
  // holds. Both sides are compared as IProxy because the interface part may lie at another
  // address.
  EXPECT_EQ(made[0].lock(), std::dynamic_pointer_cast<ipc2::IProxy>(root));
  EXPECT_EQ(made[1].lock(), std::dynamic_pointer_cast<ipc2::IProxy>(session));

  // A connection of the default brokers does not use it.
  auto other = ul::IUsagelogServer::Connect();
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other->registerClient("default"), nullptr);
  EXPECT_EQ(broker->Proxies().size(), 2u);
}

TEST(Connection, LostConnectionLeavesEveryCallSilentButRegisterClient) {
  TempRuntimeDir dir;
  auto server = ServeRecording();
  auto root = ul::IUsagelogServer::Connect();
  ASSERT_NE(root, nullptr);
  auto session = root->registerClient("soon alone");
  ASSERT_NE(session, nullptr);
  // SIGKILL leaves the server no chance to say goodbye. Waiting for the child afterwards makes
  // sure that it is gone before the first call is made.
  server.Kill(SIGKILL);
  server.Wait(kPatience);

  dus::ScopedCapture capture;
  for (const SessionCall& c : AllSessionCalls()) {
    SCOPED_TRACE(c.name);
    // These calls return nothing, so a lost connection costs the caller no result and is passed
    // over in silence.
    EXPECT_NO_THROW(c.call(*session));
  }
  EXPECT_NO_THROW(root->notifyServer());
  // Has to be checked before registerClient, whose record goes into the same capture and must be
  // the only one there.
  EXPECT_TRUE(UlogiEntries(capture.entries()).empty());
  // This call needs a reply to build its result, so the loss is recorded and the caller gets null.
  EXPECT_EQ(root->registerClient("too late"), nullptr);
  ExpectOneFatal(UlogiEntries(capture.entries()), "ulogiproxy",
                 "vorn::iface::ulogi::UsagelogServerProxy::registerClient",
                 "The connection was lost unexpectedly during method call but 'UsagelogServer.registerClient' has a "
                 "return value or out params!");
  // A proxy says goodbye when it is released, and that must not throw although nobody is
  // listening.
  EXPECT_NO_THROW(session.reset());
  EXPECT_NO_THROW(root.reset());
}

// The test process serves; clients run in children.
class Serving : public ::testing::Test {
 protected:
  // The registration belongs to the whole process. It is undone here, which also happens after a
  // failed ASSERT, so that the next test starts without a server.
  void TearDown() override { RecordingServer::Unregister(); }

  TempRuntimeDir dir;
  // Held by the fixture as well as by the servers, so events written by their destructors can
  // still be read.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(Serving, EveryReportReachesTheRegisteredImplementationWithTheValueSent) {
  // Built before the fork, so the child sends from the same table that the parent checks against.
  const auto calls = AllSessionCalls();
  Gate gate;
  // The child is forked before the server is registered and waits at the gate. Its exit code names
  // the step that failed: 1 for the connection, 2 for the session.
  auto client = ClientInChild(gate, [&calls](const ChildContext&) {
    auto root = ul::IUsagelogServer::Connect();
    if (!root) return 1;
    auto session = root->registerClient("reporter");
    if (!session) return 2;
    root->notifyServer();
    for (const SessionCall& c : calls) c.call(*session);
    return 0;
  });
  CountingBroker* broker = nullptr;
  auto brokers = MakeCountingBrokers(&broker);
  RecordingServer::RegisterUsing(std::make_shared<RecordingServer>(log), brokers);
  gate.Open();

  const ChildStatus status = client.Wait(kPatience);
  ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  std::vector<std::string> expected = {"registerClient reporter", "notifyServer server"};
  for (const SessionCall& c : calls) expected.push_back(c.name);
  // The session's destructor event is left out, because its place depends on when the connection
  // is wound up.
  EXPECT_EQ(Without(log->Events(), "~session"), expected);
  const auto values = log->TakenValues();
  std::map<std::string, std::size_t> seen;
  for (const SessionCall& c : calls) {
    SCOPED_TRACE(c.name);
    // Counts how often a name has come up so far, so the first call of a name is checked against
    // its value 0 and the next one against its value 1. The increment comes after the use.
    c.check(values, seen[c.name]++);
  }
  EXPECT_EQ(broker->serverStubs, 1) << "one root stub for the one connection";
  EXPECT_EQ(broker->sessionStubs, 1);
}

TEST_F(Serving, ReleasingTheSessionProxiesDropsTheServersSession) {
  // Three gates put the two processes in step: go lets the client connect, release lets it drop
  // its references, and finish lets it exit.
  Gate go;
  Gate release;
  Gate finish;
  auto client = ClientInChild(go, [&](const ChildContext& context) {
    auto root = ul::IUsagelogServer::Connect();
    if (!root) return 1;
    auto first = root->registerClient("shared");
    auto again = root->registerClient("again");
    // The server shares its sessions, so both registrations name the same object and must yield
    // the same proxy.
    if (!first || first != again) return 2;  // one proxy, counted twice
    context.Ready();
    if (!release.Wait(kPatience)) return 3;
    // One reset is not enough, as the other pointer still holds the proxy. The release goes out
    // when the second one is cleared.
    first.reset();
    again.reset();
    // The client stays connected here, so the end of the session on the server can come only from
    // the release, not from a closed connection.
    if (!finish.Wait(kPatience)) return 4;
    return 0;
  });
  auto server = std::make_shared<RecordingServer>(log);
  server->ShareSessions();
  RecordingServer::Register(server);
  go.Open();

  ASSERT_TRUE(client.WaitReady(kPatience));
  EXPECT_EQ(Without(log->Events(), "~"), (std::vector<std::string>{"registerClient shared", "registerClient again"}));
  // A timeout of zero only looks at what has been logged so far; the client is still waiting at
  // its gate and cannot have released anything.
  EXPECT_FALSE(log->WaitFor("~session shared", std::chrono::milliseconds(0))) << "the stub holds the session";
  release.Open();
  EXPECT_TRUE(log->WaitFor("~session shared", kPatience))
      << "the release of both references drops the stub while the connection lives";
  finish.Open();
  const ChildStatus status = client.Wait(kPatience);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

TEST_F(Serving, UnsupportedSessionMethodsGetNoReplyAndTheServerGoesOn) {
  const std::vector<int> ids = {0, 1, 2, 3, 15, 16, -1};
  Gate gate;
  auto client = ClientInChild(gate, [&ids](const ChildContext&) {
    auto root = ul::IUsagelogServer::Connect();
    if (!root) return 1;
    auto session = root->registerClient("probe");
    if (!session) return 2;
    // The proxy offers no call for these method ids, so the requests are built by hand from its
    // object id and connection handler.
    const int sessionId = std::dynamic_pointer_cast<ipc2::IProxy>(session)->GetObjectId();
    auto handler = std::dynamic_pointer_cast<ul::ProxyFrame>(session)->GetConnectionHandler();
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // 9 bytes: 4 for the object id, 1 for the module id and 4 for the method id, encoded in that
      // order.
      auto request = handler->Allocate(9);
      ipc2::IntMarshaller::Encode(request, sessionId, handler);
      ipc2::ByteMarshaller::Encode(request, handler->GetModuleId("ulogi"), handler);
      ipc2::IntMarshaller::Encode(request, ids[i], handler);
      auto reply = handler->Send(request, true);
      // The exit code tells which id was answered: method 15 stands at index 4 and would give 14.
      if (reply) return 10 + static_cast<int>(i);
      handler->Free(reply);
    }
    // The same session and the same root are used again, to show that the refused requests harmed
    // neither the objects nor the connection.
    session->notifyLast();
    return root->registerClient("after") ? 0 : 3;
  });
  RecordingServer::Register(std::make_shared<RecordingServer>(log));
  // The stub runs in this process, so its records can be captured here. The capture has to start
  // before the gate opens.
  dus::ScopedCapture capture;
  gate.Open();

  const ChildStatus status = client.Wait(kPatience);
  ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  const auto entries = UlogiEntries(capture.entries());
  ASSERT_EQ(entries.size(), ids.size());
  for (const auto& entry : entries) {
    // The helper expects a list with exactly one record, so each entry is wrapped in a list of its
    // own.
    ExpectOneFatal({entry}, "ulogistub", "vorn::iface::ulogi::ServerSessionStub::Receive", "Unsupported method");
  }
  EXPECT_EQ(Without(log->Events(), "~"),
            (std::vector<std::string>{"registerClient probe", "notifyLast", "registerClient after"}));
}

TEST_F(Serving, TheConnectorKeepsTheImplementationUntilUnregistration) {
  Gate first;
  Gate afterwards;
  auto client = ClientInChild(first, [](const ChildContext&) {
    auto root = ul::IUsagelogServer::Connect();
    if (!root) return 1;
    root->notifyServer();
    return 0;
  });
  // Forked together with the first client but held back until the server is unregistered. Here
  // ConnectError is the wanted result and gives exit code 0.
  auto late = ClientInChild(afterwards, [](const ChildContext&) {
    try {
      ul::IUsagelogServer::Connect();
    } catch (const ipc2::ConnectError&) {
      return 0;
    }
    return 1;
  });
  // A weak pointer lets the test watch the implementation without keeping it alive itself.
  std::weak_ptr<ul::IUsagelogServer> watch;
  {
    auto server = std::make_shared<RecordingServer>(log, "kept");
    watch = server;
    RecordingServer::Register(server);
  }
  // The test's own pointer ended with the scope above, so what keeps the object alive is the
  // registration.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(ul::connector->GetServerInstance(), watch.lock());
  first.Open();
  const ChildStatus status = client.Wait(kPatience);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  // notifyServer has no result to wait for, so the client may have exited before the call is
  // logged.
  EXPECT_TRUE(log->WaitFor("notifyServer kept", kPatience));

  RecordingServer::Unregister();
  EXPECT_EQ(ul::connector->GetServerInstance(), nullptr);
  EXPECT_TRUE(log->WaitFor("~server kept", kPatience));
  afterwards.Open();
  const ChildStatus lateStatus = late.Wait(kPatience);
  EXPECT_TRUE(lateStatus.exited && lateStatus.exitCode == 0) << "no server after unregistration: "
                                                             << lateStatus.Describe();
}

TEST_F(Serving, SecondRegistrationServesNewConnectionsAndReleasesTheFirst) {
  Gate firstGate;
  Gate secondGate;
  // Both clients run the same code; which implementation answers depends on when their gate is
  // opened.
  auto notify = [](const ChildContext&) {
    auto root = ul::IUsagelogServer::Connect();
    if (!root) return 1;
    root->notifyServer();
    return 0;
  };
  auto firstClient = ClientInChild(firstGate, notify);
  auto secondClient = ClientInChild(secondGate, notify);

  RecordingServer::Register(std::make_shared<RecordingServer>(log, "first"));
  firstGate.Open();
  // The first client has to be gone before the second registration, so that its connection gives
  // no reason to keep the first implementation.
  ChildStatus status = firstClient.Wait(kPatience);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();

  RecordingServer::Register(std::make_shared<RecordingServer>(log, "second"));
  // Registering again replaces the earlier implementation without a call to Unregister in between.
  EXPECT_TRUE(log->WaitFor("~server first", kPatience)) << "nothing holds the first implementation any more";
  secondGate.Open();
  status = secondClient.Wait(kPatience);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  EXPECT_TRUE(log->WaitFor("notifyServer second", kPatience));
  EXPECT_EQ(Without(log->Events(), "~"), (std::vector<std::string>{"notifyServer first", "notifyServer second"}));
}

TEST_F(Serving, AnEmptyImplementationIsNotRegistered) {
  dus::ScopedCapture capture;
  // The null pointer is refused with a record instead of an exception, and no server is started
  // for it.
  RecordingServer::Register(nullptr);
  ExpectOneFatal(UlogiEntries(capture.entries()), "ulogiconnector",
                 "vorn::iface::ulogi::IUsagelogServerConnector::RegisterServer",
                 "Cannot register an empty UsagelogServer implementation");
  EXPECT_EQ(ul::connector->GetServerInstance(), nullptr);
  EXPECT_THROW(ul::IUsagelogServer::Connect(), ipc2::ConnectError) << "nothing serves";
}

}  // namespace
