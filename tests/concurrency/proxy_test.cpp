// Many threads calling through one proxy at once: every call answered
// exactly once, each thread's calls in its own order, and proxies made and
// released by one thread while others call through the same connection.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include <ulogi/ulogi.h>

#include "callers.h"

namespace {

using ulogi::test::MakeReports;
using ulogi::test::ServedMemoryServer;
namespace u = vorn::iface::ulogi;

TEST(ConcurrentCallsOnOneProxy, ThreadsSharingOneSessionLoseNoCall) {
  ServedMemoryServer served;
  auto server = u::IUsagelogServer::Connect();
  auto session = server->registerClient("shared");
  ASSERT_NE(session, nullptr);

  constexpr int kThreads = 8;
  constexpr int kCalls = 400;
  std::vector<std::uint64_t> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &sent, &session] { sent[t] = MakeReports(*session, "t" + std::to_string(t), kCalls); });
  }
  for (auto& thread : threads) thread.join();

  auto sessions = served.Server().Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(sessions[0]->NextOf("t" + std::to_string(t)), sent[t]);
  }
  EXPECT_EQ(sessions[0]->Total(), static_cast<std::uint64_t>(kThreads * kCalls));
  EXPECT_EQ(sessions[0]->Duplicates(), 0u);
  EXPECT_EQ(sessions[0]->Lost(), 0u);
}

TEST(ConcurrentCallsOnOneProxy, ThreadsRegisteringThroughOneRootGetSessionsOfTheirOwn) {
  ServedMemoryServer served;
  auto server = u::IUsagelogServer::Connect();
  constexpr int kThreads = 8;
  constexpr int kSessionsEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &server] {
      for (int s = 0; s < kSessionsEach; ++s) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(s);
        auto session = server->registerClient(name);
        ASSERT_NE(session, nullptr);
        session->logUiAction(u::UiAction(name + ":0"));
        server->notifyServer();
        // The session proxy is released here, while other threads register
        // and call on the same connection.
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto sessions = served.Server().Sessions();
  ASSERT_EQ(sessions.size(), static_cast<std::size_t>(kThreads * kSessionsEach));
  std::set<std::string> names;
  for (const auto& session : sessions) {
    SCOPED_TRACE(session->Client());
    names.insert(session->Client());
    // Each session got exactly the one report sent through its own proxy.
    EXPECT_EQ(session->NextOf(session->Client()), 1u);
    EXPECT_EQ(session->Total(), 1u);
  }
  EXPECT_EQ(names.size(), sessions.size());
  EXPECT_EQ(served.Server().Notifications(), static_cast<std::uint64_t>(kThreads * kSessionsEach));
}

}  // namespace
