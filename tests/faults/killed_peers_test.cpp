// Peers killed at any point of a call. A client whose server dies gets its
// call back (a void call silently, registerClient as an empty reference with
// a diagnostic) without waiting for the call timeout, and connects to the
// next server. A server whose client dies releases that client's session
// and goes on answering; what arrived from the client arrived once and in
// order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "child_process.h"
#include "memory_server.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::MemoryServer;
using ulogi::test::MemorySession;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

constexpr auto kGuard = 20s;
constexpr auto kCallTimeout = 15s;

// Writes a byte to `fd` and waits to be killed.
[[noreturn]] void SignalAndHang(int fd) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(fd, &byte, 1);
  for (;;) ::pause();
}

// A session that hangs inside the call when a UiAction says "hang".
class HangingSession final : public u::IServerSession {
 public:
  explicit HangingSession(int fd) : fd_(fd) {}
  void notifyFirst() override {}
  void logMessage(const vorn::iface::logmonitor::LogMessage&) override {}
  void logLicenses(const u::LicenseList&) override {}
  void logSettings(const u::SettingsList&) override {}
  void logAccessories(const u::AccessoiryList&) override {}
  void logProductInformation(const u::ProductInformationList&) override {}
  void logInstallationInformation(const u::InstallationInformation&) override {}
  void logWorkflowInformation(const u::WorkflowInformation&) override {}
  void logUiAction(const u::UiAction& action) override {
    if (action.getDescription() == "hang") SignalAndHang(fd_);
  }
  void notifyLast() override {}

 private:
  const int fd_;
};

// A server that hangs inside registerClient("hang") and notifyServer.
class HangingServer final : public u::IUsagelogServer {
 public:
  explicit HangingServer(int fd) : fd_(fd) {}
  std::shared_ptr<u::IServerSession> registerClient(const std::string& name) override {
    if (name == "hang") SignalAndHang(fd_);
    return std::make_shared<HangingSession>(fd_);
  }
  void notifyServer() override { SignalAndHang(fd_); }
  static void Serve(std::shared_ptr<HangingServer> server) { RegisterServer(std::move(server)); }

 private:
  const int fd_;
};

// A server in a child process, with a pipe on which it says "I am inside
// the call now".
struct ServerChild {
  ServerChild() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const int writeFd = fds[1];
    child = std::make_unique<ChildProcess>([writeFd](const ChildContext& context) {
      HangingServer::Serve(std::make_shared<HangingServer>(writeFd));
      context.Ready();
      for (;;) ::pause();
      return 0;
    });
    ::close(fds[1]);
  }
  ~ServerChild() { ::close(fds[0]); }
  // True once the child is inside a hanging call.
  bool WaitInsideCall() {
    pollfd p{fds[0], POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) == 1;
  }
  int fds[2] = {-1, -1};
  std::unique_ptr<ChildProcess> child;
};

using Clock = std::chrono::steady_clock;

TEST(KilledServer, CallInProgressReturnsWithoutWaitingForTheTimeout) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", std::to_string(std::chrono::milliseconds(kCallTimeout).count()));
  struct Case {
    const char* name;
    // Makes the call that hangs in the server; true when its result was as
    // a lost connection must give it.
    bool (*call)(u::IUsagelogServer& root);
    // The library's diagnostics the loss must give: one for the operation
    // with a result, none for those without.
    int diagnostics;
  };
  const Case cases[] = {
      {"inside registerClient", [](u::IUsagelogServer& root) { return root.registerClient("hang") == nullptr; }, 1},
      {"inside notifyServer", [](u::IUsagelogServer& root) { return root.notifyServer(), true; }, 0},
      {"inside a report",
       [](u::IUsagelogServer& root) {
         auto session = root.registerClient("reporter");
         if (!session) return false;
         session->logUiAction(u::UiAction("hang"));
         return true;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dus::ScopedCapture capture;
    ServerChild server;
    ASSERT_TRUE(server.child->WaitReady(kGuard));
    auto root = u::IUsagelogServer::Connect();
    ASSERT_NE(root, nullptr);

    std::atomic<bool> returned{false};
    bool asLost = false;
    Clock::time_point returnedAt;
    std::thread caller([&] {
      asLost = c.call(*root);
      returnedAt = Clock::now();
      returned = true;
    });
    ASSERT_TRUE(server.WaitInsideCall());
    EXPECT_FALSE(returned.load());
    const auto killedAt = Clock::now();
    server.child->Kill(SIGKILL);
    caller.join();
    EXPECT_TRUE(asLost);
    // The loss itself ended the call, not the call timeout.
    EXPECT_LT(returnedAt - killedAt, kCallTimeout);
    int diagnostics = 0;
    for (const auto& entry : capture.entries()) {
      if (entry.tag != "ULOGI") continue;
      ++diagnostics;
      EXPECT_EQ(entry.function, "vorn::iface::ulogi::UsagelogServerProxy::registerClient");
      EXPECT_EQ(entry.text,
                "The connection was lost unexpectedly during method call but 'UsagelogServer.registerClient' "
                "has a return value or out params!");
    }
    EXPECT_EQ(diagnostics, c.diagnostics);

    // Later calls on the dead connection return at once, silently.
    root->notifyServer();
    EXPECT_EQ(root->registerClient("after"), nullptr);
  }
}

TEST(KilledServer, ClientConnectsToTheNextServerAfterAKillAtARandomMoment) {
  TempRuntimeDir dir;
  std::mt19937 random(20261222);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    dus::ScopedCapture capture;
    ServerChild server;
    ASSERT_TRUE(server.child->WaitReady(kGuard));
    auto session = u::IUsagelogServer::Connect()->registerClient("steady");
    ASSERT_NE(session, nullptr);
    std::atomic<bool> stop{false};
    std::thread caller([&] {
      while (!stop) session->logUiAction(u::UiAction("steady"));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    server.child->Kill(SIGKILL);
    EXPECT_FALSE(server.child->Wait(kGuard).timedOut);
    stop = true;
    caller.join();
  }
  // And a server that lives answers the same process.
  ServerChild last;
  ASSERT_TRUE(last.child->WaitReady(kGuard));
  auto session = u::IUsagelogServer::Connect()->registerClient("after the kills");
  EXPECT_NE(session, nullptr);
}

TEST(HungServer, CallReturnsEmptyOnceTheCallTimeoutPasses) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "300");
  dus::ScopedCapture capture;
  ServerChild server;
  ASSERT_TRUE(server.child->WaitReady(kGuard));
  auto root = u::IUsagelogServer::Connect();
  ASSERT_NE(root, nullptr);

  // The server takes the call and never answers, but lives on.
  EXPECT_EQ(root->registerClient("hang"), nullptr);
  ASSERT_TRUE(server.WaitInsideCall());
  EXPECT_EQ(::kill(server.child->Pid(), 0), 0);
  bool reported = false;
  for (const auto& entry : capture.entries()) {
    reported |= entry.function == "vorn::iface::ulogi::UsagelogServerProxy::registerClient";
  }
  EXPECT_TRUE(reported) << "the empty reply of registerClient was not reported";

  // The timed-out connection is closed: later calls return at once.
  root->notifyServer();
  EXPECT_EQ(root->registerClient("after"), nullptr);
}

#ifndef FAULTS_REPORTING_CLIENT
#error "FAULTS_REPORTING_CLIENT must name the reporting client program"
#endif

TEST(KilledClient, ServerReleasesItsSessionAndKeepsWhatArrivedInOrder) {
  TempRuntimeDir dir;
  dus::ScopedCapture capture;
  auto server = std::make_shared<MemoryServer>();
  MemoryServer::Serve(server);
  std::mt19937 random(7);

  struct Case {
    const char* name;
    bool stopFirst;  // SIGSTOP before the kill: a client that stops reading mid-call
    bool randomDelay;
  };
  const Case cases[] = {
      {"right after its first call", false, false},
      {"at a random moment", false, true},
      {"at another random moment", false, true},
      {"stopped mid-call, then killed", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "client-" + std::to_string(n++);
    ChildProcess client = ChildProcess::Exec({FAULTS_REPORTING_CLIENT, name, "0"});
    ASSERT_TRUE(client.WaitReady(kGuard));
    if (c.randomDelay) std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    if (c.stopFirst) {
      client.Kill(SIGSTOP);
      std::this_thread::sleep_for(50ms);
    }
    client.Kill(SIGKILL);
    EXPECT_EQ(client.Wait(kGuard).signal, SIGKILL);

    // Its session is released once the server sees the connection end.
    const auto deadline = Clock::now() + kGuard;
    while (MemorySession::Alive() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(MemorySession::Alive(), 0);

    auto sessions = server->Sessions();
    ASSERT_FALSE(sessions.empty());
    const auto& tally = sessions.back();
    EXPECT_EQ(tally->Client(), name);
    EXPECT_GE(tally->NextOf(name), 1u);
    EXPECT_EQ(tally->Duplicates(), 0u);
    EXPECT_EQ(tally->Lost(), 0u);
  }

  auto session = u::IUsagelogServer::Connect()->registerClient("after the kills");
  ASSERT_NE(session, nullptr);
  session->logUiAction(u::UiAction("after the kills:0"));
  EXPECT_EQ(server->Sessions().back()->NextOf("after the kills"), 1u);
  session.reset();
  MemoryServer::Stop();
}

}  // namespace
