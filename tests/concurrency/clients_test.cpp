// Many clients on one server at once: every call answered, none lost or
// duplicated, each client's calls in its own order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <ulogi/ulogi.h>

#include "callers.h"

namespace {

using ulogi::test::MakeReports;
using ulogi::test::MemorySession;
using ulogi::test::Report;
using ulogi::test::ServedMemoryServer;
namespace u = vorn::iface::ulogi;

TEST(ConcurrentClients, EveryClientsReportsArriveOnceAndInOrder) {
  ServedMemoryServer served;
  constexpr int kClients = 8;
  constexpr int kCalls = 1000;
  // One slot per client: a thread writes only its own element, and the main thread reads them
  // after the joins, so the vector needs no lock.
  std::vector<std::uint64_t> sent(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([c, &sent] {
      auto server = u::IUsagelogServer::Connect();
      // A failed ASSERT returns from this lambda alone. The other clients carry on, and the checks
      // after the joins still run.
      ASSERT_NE(server, nullptr);
      auto session = server->registerClient("client-" + std::to_string(c));
      ASSERT_NE(session, nullptr);
      server->notifyServer();
      sent[c] = MakeReports(*session, "c" + std::to_string(c), kCalls);
    });
  }
  for (auto& client : clients) client.join();

  // Tallies come in order of registration, which depends on how the threads were scheduled, so
  // each is matched to its sender by name and not by position.
  auto sessions = served.Server().Sessions();
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(served.Server().Notifications(), static_cast<std::uint64_t>(kClients));
  for (const auto& session : sessions) {
    SCOPED_TRACE(session->Client());
    // "client-" is seven characters long, so "client-3" leaves "3", the index into sent.
    const int c = std::stoi(session->Client().substr(7));
    // NextOf follows only the numbered UiActions under this key, while Total counts reports of
    // every kind, hence two separate expectations.
    EXPECT_EQ(session->NextOf("c" + std::to_string(c)), sent[c]);
    EXPECT_EQ(session->Total(), static_cast<std::uint64_t>(kCalls));
    EXPECT_EQ(session->Duplicates(), 0u);
    EXPECT_EQ(session->Lost(), 0u);
  }
}

TEST(ConcurrentClients, ClientsComingAndGoingDoNotDisturbSteadyOnes) {
  ServedMemoryServer served;
  constexpr int kSteady = 4;
  constexpr int kCalls = 400;
  constexpr int kChurns = 40;
  std::vector<std::uint64_t> sent(kSteady);
  std::vector<std::thread> threads;
  for (int c = 0; c < kSteady; ++c) {
    threads.emplace_back([c, &sent] {
      auto session = u::IUsagelogServer::Connect()->registerClient("steady-" + std::to_string(c));
      ASSERT_NE(session, nullptr);
      // The steady clients can share the key "s" because each session has its own tally and so its
      // own sequence.
      sent[c] = MakeReports(*session, "s", kCalls);
    });
  }
  threads.emplace_back([] {
    for (int i = 0; i < kChurns; ++i) {
      auto server = u::IUsagelogServer::Connect();
      auto session = server->registerClient("churn");
      ASSERT_NE(session, nullptr);
      session->logUiAction(u::UiAction("churn:0"));
      // Proxies and connection go here, while the steady clients call.
    }
  });
  for (auto& thread : threads) thread.join();

  // Counting both groups makes a session missing from the list fail the test; the checks inside
  // the loop would pass on an empty list.
  int steady = 0;
  int churned = 0;
  for (const auto& session : served.Server().Sessions()) {
    SCOPED_TRACE(session->Client());
    EXPECT_EQ(session->Duplicates(), 0u);
    EXPECT_EQ(session->Lost(), 0u);
    if (session->Client() == "churn") {
      ++churned;
      EXPECT_EQ(session->NextOf("churn"), 1u);
    } else {
      EXPECT_EQ(session->NextOf("s"), sent[std::stoi(session->Client().substr(7))]);
      ++steady;
    }
  }
  EXPECT_EQ(steady, kSteady);
  EXPECT_EQ(churned, kChurns);

  // Every session went with its proxy or its connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (MemorySession::Alive() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // The wait above ends at zero or after 20 seconds, so a session that is never released fails
  // here with a count instead of hanging the test.
  EXPECT_EQ(MemorySession::Alive(), 0);
}

}  // namespace
