// Taking, keeping and giving back an endpoint: instances, re-registration,
// unregistration, failing factories and notifications (the runtime
// directory, the lock and the socket files: registration_unix_test.cpp).
#include <gtest/gtest.h>

#include <dus/dus.h>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// Takes a connector through registration, re-registration, unregistration and failures, with
// client and server in one process. The tests judge by the replies to calls, by whether the
// endpoint exists, by captured log records and by the use count of the implementation, of which
// the factory and the stubs hold references. This helper takes the ULOGI endpoint with a factory
// bound to the given implementation; tests that need a special factory register it themselves.
void Register(const std::shared_ptr<ipc2::Connector>& connector, std::shared_ptr<Implementation> impl, int* key) {
  connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", key, TestStubFactory(impl, "UsagelogServer"),
                                ModuleNames());
}

TEST(Ipc2Registration, InstanceSelectsItsOwnEndpoint) {
  TempRuntimeDir dir;
  // Must be set before the server is made, which takes its instance from this variable.
  ScopedEnv instance("IPC2_INSTANCE", "second.1");
  TestServer server;
  EXPECT_TRUE(EndpointExists("second.1"));
  EXPECT_TRUE(Call(Connect("second.1"), kEcho).has_value());
  // The client takes the instance from its argument and not from the variable, so this call looks
  // for the default endpoint, where nobody serves.
  EXPECT_THROW(Connect(), ipc2::ConnectError);
}

TEST(Ipc2Registration, SecondRegistrationServesNewConnectionsWithTheNewFactory) {
  TempRuntimeDir dir;
  TestServer server("11111111111111111111111111111111");
  auto before = Connect();
  auto impl = std::make_shared<Implementation>();
  // Shared, because the factory holds its own copy and may run on a thread of the server.
  auto made = std::make_shared<int>(0);
  int key = 0;
  // Set before the second registration, so that connections made after it report the new value
  // while the earlier client keeps the one it got when it connected.
  server.connector->SetProtocolChecksum("22222222222222222222222222222222");
  server.connector->RegisterServerImpl(
      "ULOGI", false, "UsagelogServer", &key,
      [impl, made](void* k, int id, std::shared_ptr<ipc2::ConnectionHandler>) {
        ++*made;
        return std::make_shared<TestStub>(k, id, impl, "UsagelogServer");
      },
      ModuleNames());
  auto after = Connect();
  // Only the later client got its root stub from the new factory; the earlier one had its stub
  // already.
  EXPECT_EQ(*made, 1);
  EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(before), "11111111111111111111111111111111");
  EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(after), "22222222222222222222222222222222");
  EXPECT_TRUE(Call(before, kEcho).has_value()) << "the earlier connection keeps being served";
  EXPECT_TRUE(Call(after, kEcho).has_value());
}

TEST(Ipc2Registration, ServingAnotherTagNeedsUnregistrationFirst) {
  TempRuntimeDir dir;
  TestServer server;
  int key = 0;
  // The connector still serves ULOGI, and a connector serves one tag at a time, so another tag
  // throws.
  EXPECT_THROW(server.connector->RegisterServerImpl("OTHER", false, "X", &key, TestStubFactory(server.impl, "X"),
                                                    ModuleNames()),
               ipc2::RegistrationError);
  EXPECT_THROW(server.connector->RegisterServerImpl("../x", false, "X", &key, TestStubFactory(server.impl, "X"),
                                                    ModuleNames()),
               ipc2::RegistrationError);
  // Neither refused attempt may disturb the registration that was already in place.
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
}

TEST(Ipc2Registration, UnregisterClosesConnectionsDropsStubsAndRemovesTheSocket) {
  TempRuntimeDir dir;
  auto connector = std::make_shared<TestConnector>();
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  Register(connector, impl, &key);
  // Taken after registration, so it includes the reference held by the factory. That is why the
  // count ends at baseline - 1 once the server has gone: the stubs' references and the factory's
  // are both released.
  const long baseline = impl.use_count();
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(Call(first, kExport, IntBytes(1)).has_value());
  ASSERT_TRUE(Call(second, kEcho).has_value());
  EXPECT_GT(impl.use_count(), baseline);

  connector->UnregisterServerImpl();
  EXPECT_EQ(connector->DisconnectedCount(), 2) << "every connection ended before Unregister returned";
  EXPECT_EQ(connector->StubsAtDisconnect(), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(impl.use_count(), baseline - 1) << "stubs released; the factory went with the server";
  EXPECT_FALSE(EndpointExists());
  // The client object outlives its connection; a call on it gives an empty reply and does not
  // throw, whereas a new connection does.
  EXPECT_FALSE(Call(first, kEcho).has_value());
  EXPECT_THROW(Connect(), ipc2::ConnectError);
  connector->UnregisterServerImpl();  // again: nothing to do

  // The endpoint can be taken again at once.
  Register(connector, impl, &key);
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
  connector->UnregisterServerImpl();
}

TEST(Ipc2Registration, UnregisterFromInsideACallReturnsAndTheReplyStillArrives) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  auto other = Connect();
  // The stub unregisters the server while its own call is still running, so unregistration cannot
  // wait for that call to finish without waiting for itself.
  EXPECT_TRUE(Call(client, kUnregister).has_value());
  EXPECT_FALSE(Call(client, kEcho).has_value());
  EXPECT_FALSE(Call(other, kEcho).has_value());
  // Waits for the notifications, since here they may come after the reply; unregistering from
  // outside a call has them all delivered on return.
  EXPECT_TRUE(server.connector->WaitDisconnected(2, std::chrono::seconds(5)));
  EXPECT_FALSE(EndpointExists());
}

TEST(Ipc2Registration, RootFactoryThatFailsRefusesTheClientAndTheServerGoesOn) {
  TempRuntimeDir dir;
  auto connector = std::make_shared<TestConnector>();
  auto impl = std::make_shared<Implementation>();
  auto calls = std::make_shared<int>(0);
  int key = 0;
  connector->RegisterServerImpl(
      "ULOGI", false, "UsagelogServer", &key,
      [impl, calls](void* k, int id, std::shared_ptr<ipc2::ConnectionHandler>) -> std::shared_ptr<ipc2::IStub> {
        // The counter goes up before the case runs, so the throwing round counts too: the first
        // connection meets an exception, the second a null stub, and the third and later ones a
        // working stub.
        switch ((*calls)++) {
          case 0: throw std::runtime_error("no implementation yet");
          case 1: return nullptr;
          default: return std::make_shared<TestStub>(k, id, impl, "UsagelogServer");
        }
      },
      ModuleNames());
  dus::ScopedCapture capture;
  // In the order of the factory's failures: round one must log the exception's text, round two the
  // missing stub.
  for (const char* record : {"failed: no implementation yet", "made no stub"}) {
    SCOPED_TRACE(record);
    try {
      Connect();
      ADD_FAILURE() << "expected ConnectError";
    } catch (const ipc2::ConnectError& e) {
      // The client gets the same general message for both failures; the particular cause is looked
      // for in the log.
      EXPECT_NE(std::string(e.what()).find("the server cannot serve this connection"), std::string::npos) << e.what();
    }
    bool logged = false;
    // The capture keeps the records of both rounds, which do not get mixed up because the two
    // texts differ.
    for (const auto& entry : capture.entries()) logged = logged || entry.text.find(record) != std::string::npos;
    EXPECT_TRUE(logged);
  }
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
  connector->UnregisterServerImpl();
}

// A connector whose notifications throw.
class ThrowingConnector final : public ipc2::Connector {
 public:
  void Disconnected(std::shared_ptr<ipc2::ConnectionHandler>) override { throw std::runtime_error("observer failed"); }
  void ClientConnected(std::shared_ptr<ipc2::Ipc::DataConnection>) override { throw std::runtime_error("observer failed"); }
  void Disconnected() override { throw std::runtime_error("observer failed"); }
};

TEST(Ipc2Registration, NotificationsThatThrowAreLoggedAndServingGoesOn) {
  TempRuntimeDir dir;
  auto connector = std::make_shared<ThrowingConnector>();
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  dus::ScopedCapture capture;
  Register(connector, impl, &key);
  {
    auto client = Connect();
    EXPECT_TRUE(Call(client, kEcho).has_value());
  }
  // A second connection shows that the exceptions thrown around the first one did not stop the
  // server from accepting.
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
  EXPECT_NO_THROW(connector->UnregisterServerImpl());
  int logged = 0;
  // Each comparison adds 0 or 1.
  for (const auto& entry : capture.entries()) logged += entry.text.find("observer failed") != std::string::npos;
  // A lower bound, because two connections that come and go can give more than three
  // notifications.
  EXPECT_GE(logged, 3);
}

TEST(Ipc2Registration, ConnectorNotOwnedBySharedPtrCannotServe) {
  TempRuntimeDir dir;
  // Lives on the stack with no shared owner, so registration must throw and not start serving.
  ipc2::Connector local;
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  EXPECT_THROW(local.RegisterServerImpl("ULOGI", false, "S", &key, TestStubFactory(impl, "S"), ModuleNames()),
               ipc2::RegistrationError);
  // Unregistering after a failed registration has to be harmless.
  local.UnregisterServerImpl();
}

}  // namespace
