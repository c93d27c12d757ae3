// Both ends of a connection polling before they block (IPC2_POLL_US):
// calls, skipped replies, large payloads, timeouts and ends come out as
// they do without polling, also for many threads at once; and the setting
// holds at its bounds.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// A server and a client that both poll for up to 2 ms before they block.
struct PollingPair {
  // The order of the members matters: they are made from top to bottom, so the directory and the
  // window are set before the server and the client start, and they are destroyed in reverse, the
  // client first.
  TempRuntimeDir dir;
  ScopedEnv poll{"IPC2_POLL_US", "2000"};
  TestServer server;
  std::shared_ptr<ipc2::ConnectionHandler> client = Connect();
};

TEST(Ipc2Polling, CallsRepliesAndSkippedRepliesComeOutAsWithoutPolling) {
  PollingPair pair;
  // Makes sure that the client does poll; without it the test could pass with the setting ignored.
  ASSERT_EQ(ipc2::detail::PollWindowOf(pair.client), 2000);
  for (int i = 0; i < 300; ++i) {
    const Bytes args = IntBytes(i);
    const auto reply = Call(pair.client, kEcho, args);
    ASSERT_TRUE(reply);
    ASSERT_EQ(*reply, args);
  }
  // A reply not waited for is skipped by the next call, whether it came
  // while that call polled or later.
  for (int i = 0; i < 3; ++i) {
    // 9 bytes are a whole request without arguments: 4 for the object id, 1 for the module id, 4
    // for the method id. Sent with false, it returns no stream and leaves its empty reply to come.
    auto request = pair.client->Allocate(9);
    ipc2::IntMarshaller::Encode(request, 0, pair.client);
    ipc2::ByteMarshaller::Encode(request, 1, pair.client);
    ipc2::IntMarshaller::Encode(request, kEcho, pair.client);
    EXPECT_EQ(pair.client->Send(request, false), nullptr);
  }
  // Three empty replies are ahead of this one, so taking any of them for the answer would give {}
  // instead of {9}.
  const auto echo = Call(pair.client, kEcho, {9});
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, Bytes{9});
  // Replies that come after the window, as a slow server's do.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Call(pair.client, kSleep, IntBytes(10)).has_value());
  EXPECT_FALSE(Call(pair.client, kThrow).has_value()) << "a failure is a failure";
  EXPECT_TRUE(Call(pair.client, kEcho).has_value()) << "and the connection stays";
}

TEST(Ipc2Polling, LargePayloadsInBothDirectionsArriveWhole) {
  PollingPair pair;
  for (const std::size_t size : {std::size_t{5000}, std::size_t{20000}, std::size_t{700000}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    Bytes args(size);
    for (std::size_t i = 0; i < size; ++i) args[i] = static_cast<std::uint8_t>(i * 7 + i / 253);
    const auto echo = Call(pair.client, kEcho, args);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(*echo == args);
    const auto big = Call(pair.client, kBigReply, IntBytes(static_cast<int>(size)));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), size);
  }
}

TEST(Ipc2Polling, HungServerStillTimesOutAndAGoneServerStillEndsTheCall) {
  TempRuntimeDir dir;
  ScopedEnv poll("IPC2_POLL_US", "2000");
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "200");
  {
    TestServer server;
    auto client = Connect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Call(client, kBlock).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
    // Opened before the server is destroyed at the end of the block, so that its handler is no
    // longer blocked then.
    server.impl->gate->Open();
  }
  TestServer server;
  auto client = Connect();
  ASSERT_TRUE(Call(client, kEcho).has_value());
  // The call that unregisters the server still gets its own reply; only the one after it finds the
  // server gone.
  EXPECT_TRUE(Call(client, kUnregister).has_value());
  EXPECT_FALSE(Call(client, kEcho).has_value()) << "once the server went, a call ends without a reply";
}

TEST(Ipc2Polling, ManyThreadsOnManyConnectionsEachGetTheirOwnReplies) {
  TempRuntimeDir dir;
  ScopedEnv poll("IPC2_POLL_US", "500");
  TestServer server;
  constexpr int kConnections = 4;
  constexpr int kThreadsEach = 3;
  constexpr int kCalls = 150;
  std::vector<std::shared_ptr<ipc2::ConnectionHandler>> clients;
  for (int c = 0; c < kConnections; ++c) clients.push_back(Connect());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConnections; ++c) {
    for (int t = 0; t < kThreadsEach; ++t) {
      // `c` and `t` are copied, as the loops change them while the threads run. The rest is used
      // by reference, which holds because all threads are joined before the test returns.
      threads.emplace_back([&, c, t] {
        for (int i = 0; i < kCalls; ++i) {
          // No two of the 4 * 3 * 150 = 1800 calls send the same bytes, so a reply given to
          // another of the three threads on a connection, or to another call, is counted as wrong.
          const Bytes args = Concat({IntBytes(c), IntBytes(t), IntBytes(i)});
          const auto reply = Call(clients[static_cast<std::size_t>(c)], kEcho, args);
          if (!reply || *reply != args) ++wrong;
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Ipc2Polling, WindowSettingHoldsAtItsBoundsAndFallsBackPastThem) {
  struct Case {
    const char* value;
    long long window;  // -1: the default of this machine
  };
  // 0 and 10000 are the bounds, both accepted. The text "-1" is itself a value out of range; the
  // number -1 beside it only marks that the default is expected.
  const Case cases[] = {{"0", 0}, {"1", 1}, {"10000", 10000}, {"10001", -1}, {"-1", -1}, {"soon", -1}};
  long long byDefault = 0;
  {
    TempRuntimeDir dir;
    TestServer server;
    // The default depends on the machine, so it is read from a connection made before the test
    // sets the variable, not written down here.
    byDefault = ipc2::detail::PollWindowOf(Connect());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempRuntimeDir dir;
    ScopedEnv poll("IPC2_POLL_US", c.value);
    dus::ScopedCapture capture;
    TestServer server;
    auto client = Connect();
    EXPECT_EQ(ipc2::detail::PollWindowOf(client), c.window < 0 ? byDefault : c.window);
    // A record that names the setting must appear exactly when the value was turned down.
    EXPECT_EQ(AnyRecordContains(capture, "IPC2_POLL_US"), c.window < 0);
    EXPECT_TRUE(Call(client, kEcho).has_value());
  }
}

}  // namespace
