// Registering and unregistering the server while clients are connected and
// calling: open connections keep the instance they were made with, new ones
// get the new instance, and unregistering ends every call without a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <ulogi/ulogi.h>

#include "callers.h"

namespace {

using ulogi::test::MakeReports;
using ulogi::test::MemoryServer;
using ulogi::test::TempRuntimeDir;
namespace u = vorn::iface::ulogi;

// Calls through `session` until `stop`, counting the UiActions sent.
void CallUntil(const std::shared_ptr<u::IServerSession>& session, const std::string& key,
               const std::atomic<bool>& stop, std::uint64_t& sent) {
  while (!stop.load()) session->logUiAction(u::UiAction(key + ":" + std::to_string(sent++)));
}

TEST(RegistrationWhileConnected, ReRegisteringKeepsOpenConnectionsOnTheirInstance) {
  TempRuntimeDir dir;
  auto first = std::make_shared<MemoryServer>();
  auto second = std::make_shared<MemoryServer>();
  MemoryServer::Serve(first);

  constexpr int kCallers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> sent(kCallers);
  std::vector<std::shared_ptr<u::IServerSession>> sessions;
  for (int c = 0; c < kCallers; ++c) {
    sessions.push_back(u::IUsagelogServer::Connect()->registerClient("old-" + std::to_string(c)));
    ASSERT_NE(sessions.back(), nullptr);
  }
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] { CallUntil(sessions[c], "k", stop, sent[c]); });
  }

  // While the callers run: the second instance takes over for new clients.
  MemoryServer::Serve(second);
  std::vector<std::thread> newcomers;
  for (int n = 0; n < 4; ++n) {
    newcomers.emplace_back([n] {
      auto session = u::IUsagelogServer::Connect()->registerClient("new-" + std::to_string(n));
      ASSERT_NE(session, nullptr);
      MakeReports(*session, "n", 50);
    });
  }
  for (auto& newcomer : newcomers) newcomer.join();
  stop = true;
  for (auto& caller : callers) caller.join();

  ASSERT_EQ(first->Sessions().size(), static_cast<std::size_t>(kCallers));
  for (const auto& session : first->Sessions()) {
    SCOPED_TRACE(session->Client());
    EXPECT_EQ(session->Client().rfind("old-", 0), 0u);
    EXPECT_EQ(session->NextOf("k"), sent[std::stoi(session->Client().substr(4))]);
    EXPECT_EQ(session->Duplicates(), 0u);
    EXPECT_EQ(session->Lost(), 0u);
  }
  ASSERT_EQ(second->Sessions().size(), 4u);
  for (const auto& session : second->Sessions()) {
    SCOPED_TRACE(session->Client());
    EXPECT_EQ(session->Client().rfind("new-", 0), 0u);
    EXPECT_EQ(session->NextOf("n"), 45u);
  }
  sessions.clear();
  MemoryServer::Stop();
}

TEST(RegistrationWhileConnected, UnregisteringEndsEveryCallAndAllowsServingAgain) {
  TempRuntimeDir dir;
  dus::ScopedCapture quiet;  // the lost connections are reported
  auto first = std::make_shared<MemoryServer>();
  MemoryServer::Serve(first);

  constexpr int kCallers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> sent(kCallers);
  std::vector<std::shared_ptr<u::IServerSession>> sessions;
  for (int c = 0; c < kCallers; ++c) {
    sessions.push_back(u::IUsagelogServer::Connect()->registerClient("c" + std::to_string(c)));
    ASSERT_NE(sessions.back(), nullptr);
  }
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] { CallUntil(sessions[c], "k", stop, sent[c]); });
  }
  // Let every caller get some calls through, then pull the server away
  // under them. Their calls return silently from then on.
  while (first->Total() < 100u * kCallers) std::this_thread::yield();
  MemoryServer::Stop();
  stop = true;
  for (auto& caller : callers) caller.join();

  for (const auto& session : first->Sessions()) {
    SCOPED_TRACE(session->Client());
    // Whatever arrived arrived once and in order; nothing beyond what was sent.
    EXPECT_EQ(session->Duplicates(), 0u);
    EXPECT_EQ(session->Lost(), 0u);
    EXPECT_LE(session->NextOf("k"), sent[std::stoi(session->Client().substr(1))]);
  }

  // The old connections stay dead; a new registration serves new clients.
  auto second = std::make_shared<MemoryServer>();
  MemoryServer::Serve(second);
  auto session = u::IUsagelogServer::Connect()->registerClient("again");
  ASSERT_NE(session, nullptr);
  session->logUiAction(u::UiAction("again:0"));
  ASSERT_EQ(second->Sessions().size(), 1u);
  EXPECT_EQ(second->Sessions()[0]->NextOf("again"), 1u);
  sessions.clear();
  session.reset();
  MemoryServer::Stop();
}

TEST(RegistrationWhileConnected, RegistrationsFromSeveralThreadsWhileClientsConnect) {
  TempRuntimeDir dir;
  constexpr int kRegistrars = 2;
  constexpr int kRounds = 20;
  std::vector<std::shared_ptr<MemoryServer>> servers;
  for (int i = 0; i < kRegistrars * kRounds + 1; ++i) servers.push_back(std::make_shared<MemoryServer>());
  MemoryServer::Serve(servers.back());

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::thread client([&] {
    while (!stop) {
      // A failure is counted, never returned from, so the registrars that
      // wait for the next client never wait in vain.
      auto root = u::IUsagelogServer::Connect();
      auto session = root ? root->registerClient("c") : nullptr;
      if (session) {
        session->logUiAction(u::UiAction("c:0"));
      } else {
        ++failed;
      }
      ++served;
    }
  });
  std::vector<std::thread> registrars;
  for (int r = 0; r < kRegistrars; ++r) {
    registrars.emplace_back([&, r] {
      for (int round = 0; round < kRounds; ++round) {
        MemoryServer::Serve(servers[r * kRounds + round]);
        // Let a client in between this registration and the next.
        const int seen = served.load();
        while (served.load() == seen) std::this_thread::yield();
      }
    });
  }
  for (auto& registrar : registrars) registrar.join();
  // At least one client comes in after the last registration.
  const int before = served.load();
  while (served.load() < before + 2) std::this_thread::yield();
  stop = true;
  client.join();

  // Every client was served by exactly one of the instances, whole.
  std::uint64_t sessions = 0;
  for (const auto& server : servers) {
    for (const auto& session : server->Sessions()) {
      ++sessions;
      EXPECT_EQ(session->NextOf("c"), 1u);
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(sessions, static_cast<std::uint64_t>(served.load()));
  MemoryServer::Stop();
}

}  // namespace
