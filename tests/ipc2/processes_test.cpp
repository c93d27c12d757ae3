// Two processes on one machine: calls between them, a server killed
// mid-call, a client killed with stubs in hand, peers of other users, and a
// server process that ends while it still serves.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "child_process.h"
#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;
using namespace std::chrono_literals;

// Puts client and server in separate processes and checks what one side sees when the other
// leaves, is killed or belongs to another user. The runtime directory is made before any child
// starts, so both ends look for the endpoint in the same place, and a serving child reports
// readiness before the parent connects. Results are read from replies, exit statuses, captured
// records and the use count of the shared implementation. Tests that switch user need root and do
// so in a child, so the test process keeps its own rights.
constexpr uid_t kNobody = 65534;

// Only records tagged IPC2 count, so the same text logged under another tag cannot satisfy a
// check.
bool AnyRecordContains(const dus::ScopedCapture& capture, const std::string& text) {
  for (const auto& entry : capture.entries()) {
    if (entry.tag == "IPC2" && entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A server in a child process; it ends when its first client has gone.
ChildProcess ServeInChild(std::string checksum = "0123456789ABCDEF0123456789ABCDEF") {
  return ChildProcess([checksum](const ChildContext& context) {
    TestServer server(checksum);
    context.Ready();
    // The wait ends when the first client has gone. If none leaves within 30 seconds the exit code
    // is 2, which the parent's check for 0 reports.
    return server.connector->WaitDisconnected(1, 30s) ? 0 : 2;
  });
}

TEST(Ipc2Processes, ServerAndClientInTwoProcessesExchangeRequestsAndReplies) {
  TempRuntimeDir dir;
  ChildProcess server = ServeInChild("FEDCBA9876543210FEDCBA9876543210");
  ASSERT_TRUE(server.WaitReady(10s));
  {
    // The client lives in this inner block: leaving it disconnects, and only then can the child
    // stop waiting and exit with 0.
    auto client = Connect();
    EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(client), "FEDCBA9876543210FEDCBA9876543210");
    auto serverIds = Call(client, kModuleIds);
    ASSERT_TRUE(serverIds);
    Bytes clientIds;
    for (const auto& name : ModuleNames()) clientIds.push_back(client->GetModuleId(name));
    // The server's reply ends with its id for an unknown name, so the list needs that entry as
    // well to match byte for byte.
    clientIds.push_back(client->GetModuleId("unknown"));
    EXPECT_EQ(*serverIds, clientIds);
    for (int i = 0; i < 100; ++i) {
      // Each round sends a different value, from 0 up to 99 * 7919 = 783981, so a reply left over
      // from an earlier call would be noticed.
      const Bytes args = IntBytes(i * 7919);
      auto echo = Call(client, kEcho, args);
      ASSERT_TRUE(echo);
      EXPECT_EQ(*echo, args);
    }
    auto exported = Call(client, kExport, IntBytes(2));
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, IntBytes(1)) << "the first id after the root";
    EXPECT_TRUE(Call(client, kEcho, {}, 1).has_value()) << "the exported object answers under its id";
  }
  const auto status = server.Wait(10s);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

TEST(Ipc2Processes, ServerKilledMidCallGivesAnEmptyReplyAndLaterCallsReturnAtOnce) {
  TempRuntimeDir dir;
  ChildProcess server([](const ChildContext& context) {
    TestServer s;
    context.Ready();
    if (!s.impl->gate->WaitEntered(30s)) return 1;
    // The second signal says that the call has entered the stub; without it the kill could land
    // before the call arrives.
    context.Ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(server.WaitReady(10s));
  auto client = Connect();
  // The call blocks in the server, so it runs on another thread while this one kills the process.
  auto call = std::async(std::launch::async, [&] { return Call(client, kBlock); });
  ASSERT_TRUE(server.WaitReady(10s)) << "the call is inside the stub";
  server.Kill(SIGKILL);
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << "no hang";
  EXPECT_FALSE(call.get().has_value());
  EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Call(client, kEcho).has_value());
  // The bound shows that a call on a lost connection fails at once and does not wait for a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(server.Wait(10s).signal, SIGKILL);
}

TEST(Ipc2Processes, ClientKilledHasItsStubsDroppedAndTheirImplementationsReleased) {
  TempRuntimeDir dir;
  TestServer server;
  // Read before any client connects, so later differences count the references held by stubs.
  const long baseline = server.impl.use_count();
  ChildProcess client([](const ChildContext& context) {
    auto handler = Connect();
    if (!Call(handler, kExport, IntBytes(1)) || !Call(handler, kExport, IntBytes(2))) return 1;
    context.Ready();
    ::pause();
    return 0;
  });
  ASSERT_TRUE(client.WaitReady(10s));
  // One reference for the root stub and one for each of the two exports, 1 + 2 = 3.
  EXPECT_EQ(server.impl.use_count(), baseline + 3) << "the root stub and two exported ones";
  client.Kill(SIGKILL);
  // Stubs are dropped as the server handles the disconnect, so the counts below are read only
  // after that notification.
  ASSERT_TRUE(server.connector->WaitDisconnected(1, 10s));
  EXPECT_EQ(server.connector->StubsAtDisconnect(), std::vector<std::size_t>{0});
  EXPECT_EQ(server.impl.use_count(), baseline);
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
}

TEST(Ipc2Processes, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempRuntimeDir dir;
  TestServer server;
  // Let the other user reach the socket, so the refusal is the server's own.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(Endpoint().c_str(), 0666), 0);
  // Started before the child runs, because the refusal is logged by the server in this process.
  dus::ScopedCapture capture;
  const auto status = ulogi::test::RunInChild(
      [] {
        // The groups go first, since after setuid the process no longer has the right to change
        // them. Exit code 10 tells a failed switch of user from 1, a connection that was wrongly
        // accepted.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        try {
          Connect();
        } catch (const ipc2::ConnectError&) {
          return 0;
        }
        return 1;
      },
      10s);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  EXPECT_TRUE(AnyRecordContains(capture, "refused peer"));
  EXPECT_TRUE(AnyRecordContains(capture, "uid 65534"));
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
}

TEST(Ipc2Processes, MemberOfTheAllowedGroupIsServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  TempRuntimeDir dir;
  // Set before the server registers, so that the socket gets group 4242 and mode 0660.
  ScopedEnv allow("IPC2_ALLOW_GID", "4242");
  TestServer server;
  struct stat st;
  ASSERT_EQ(::stat(Endpoint().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4242u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // As the server makes a directory it creates; an existing one it leaves.
  ASSERT_EQ(::chown(dir.Path().c_str(), static_cast<uid_t>(-1), 4242), 0);
  // For the group, 0710 grants only search permission: enough to reach the socket by name, not to
  // list the directory.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0710), 0);
  const auto status = ulogi::test::RunInChild(
      [] {
        const gid_t group = 4242;
        // The user and primary group become 65534, so access rests on the supplementary group 4242
        // alone.
        if (::setgroups(1, &group) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
        try {
          auto echo = Call(Connect(), kEcho, {3});
          return echo && *echo == Bytes{3} ? 0 : 1;
        } catch (const std::exception&) {
          return 2;
        }
      },
      10s);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

class Ipc2ProcessEnd : public ::testing::TestWithParam<const char*> {};

// The helper ends by itself, either idle or with a call still held in its stub. Both ways it must
// exit with 0, and the client must get empty replies without hanging.
TEST_P(Ipc2ProcessEnd, ServerReturningFromMainWhileServingEndsCleanly) {
  TempRuntimeDir dir;
  const bool busy = std::string(GetParam()) == "busy";
  ChildProcess helper = ChildProcess::Exec({IPC2_EXIT_HELPER, GetParam()});
  ASSERT_TRUE(helper.WaitReady(10s));
  auto client = Connect();
  ASSERT_TRUE(Call(client, kEcho).has_value());
  // Has no shared state in the idle case, so it may be waited on only when busy is set.
  std::future<std::optional<Bytes>> blocked;
  if (busy) blocked = std::async(std::launch::async, [&] { return Call(client, kBlock); });
  const auto status = helper.Wait(10s);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  if (busy) {
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(blocked.get().has_value());
  }
  EXPECT_FALSE(Call(client, kEcho).has_value()) << "the server is gone";
}

INSTANTIATE_TEST_SUITE_P(IdleOrInACall, Ipc2ProcessEnd, ::testing::Values("idle", "busy"));

}  // namespace
