// Peers that misbehave on the connection itself: a flood over the
// connection limit, clients that never finish their hello, and a client that
// stops reading its replies. In every case the server goes on answering
// everyone else, and what it held for the bad peer is released.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "callers.h"
#include "raw_peer.h"
#include "server_answers.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using ulogi::test::Bytes;
using ulogi::test::EndpointIn;
using ulogi::test::Frame;
using ulogi::test::FrameType;
using ulogi::test::HelloPayload;
using ulogi::test::MemoryServer;
using ulogi::test::MemorySession;
using ulogi::test::RawSocket;
using ulogi::test::ReadFrameResult;
using ulogi::test::RequestPayload;
using ulogi::test::ScopedEnv;
using ulogi::test::ServedMemoryServer;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

// Guards against a hang; never a measure of speed.
constexpr auto kGuard = 20s;

RawSocket HelloAndWelcome(const std::string& dir) {
  RawSocket socket = RawSocket::Connect(EndpointIn(dir));
  EXPECT_TRUE(socket.Send(Frame(FrameType::Hello, HelloPayload())));
  const ReadFrameResult welcome = socket.ReadFrame(kGuard);
  EXPECT_EQ(welcome.kind, ReadFrameResult::Frame);
  EXPECT_EQ(welcome.type, FrameType::Welcome);
  return socket;
}

TEST(ConnectionFaults, FloodOverTheLimitIsTurnedAwayWhileAdmittedClientsGoOn) {
  ScopedEnv limit("IPC2_MAX_CONNECTIONS", "4");
  ScopedEnv share("IPC2_MAX_CONNECTIONS_PER_UID", "4");
  dus::ScopedCapture quiet;
  ServedMemoryServer served;

  std::vector<std::shared_ptr<u::IServerSession>> admitted;
  for (int c = 0; c < 4; ++c) {
    admitted.push_back(u::IUsagelogServer::Connect()->registerClient("admitted-" + std::to_string(c)));
    ASSERT_NE(admitted.back(), nullptr);
  }

  std::vector<RawSocket> flood;
  for (int f = 0; f < 40; ++f) {
    flood.push_back(RawSocket::Connect(EndpointIn(served.Dir().Path())));
    flood.back().Send(Frame(FrameType::Hello, HelloPayload()));
  }
  for (std::size_t f = 0; f < flood.size(); ++f) {
    SCOPED_TRACE("flooding connection " + std::to_string(f));
    // Told why, not just cut off.
    const ReadFrameResult first = flood[f].ReadFrame(kGuard);
    ASSERT_EQ(first.kind, ReadFrameResult::Frame);
    EXPECT_EQ(first.type, FrameType::Failure);
    EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), "connection limit of 4 reached");
    EXPECT_TRUE(flood[f].WaitClosed(kGuard));
  }

  // The admitted clients were never disturbed.
  for (int c = 0; c < 4; ++c) admitted[c]->logUiAction(u::UiAction("a:0"));
  for (const auto& session : served.Server().Sessions()) {
    SCOPED_TRACE(session->Client());
    EXPECT_EQ(session->NextOf("a"), 1u);
  }

  // A freed slot is taken by the next client.
  admitted.pop_back();
  EXPECT_TRUE(ServerAnswersSoon(served.Server(), "after-the-flood"));
}

TEST(ConnectionFaults, ClientThatNeverFinishesItsHelloIsClosedAndBlocksNoOne) {
  ScopedEnv helloTimeout("IPC2_HELLO_TIMEOUT_MS", "300");
  dus::ScopedCapture quiet;
  ServedMemoryServer served;
  const Bytes hello = Frame(FrameType::Hello, HelloPayload());

  struct Case {
    const char* name;
    Bytes sent;
  };
  const Case cases[] = {
      {"nothing at all", {}},
      {"two bytes of the length", Bytes(hello.begin(), hello.begin() + 2)},
      {"the frame header only", Bytes(hello.begin(), hello.begin() + 5)},
      {"all but the last byte", Bytes(hello.begin(), hello.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket silent = RawSocket::Connect(EndpointIn(served.Dir().Path()));
    ASSERT_TRUE(silent.Send(c.sent));
    // While it sits there, others are served.
    EXPECT_TRUE(ServerAnswers(served.Server(), std::string("beside ") + c.name));
    const ReadFrameResult first = silent.ReadFrame(kGuard);
    EXPECT_NE(first.kind, ReadFrameResult::Timeout);
    EXPECT_FALSE(first.kind == ReadFrameResult::Frame && first.type == FrameType::Welcome);
    EXPECT_TRUE(silent.WaitClosed(kGuard));
  }
  EXPECT_TRUE(ServerAnswers(served.Server(), "afterwards"));
}

TEST(ConnectionFaults, ClientThatStopsReadingBlocksOnlyItsOwnConnection) {
  dus::ScopedCapture quiet;
  ServedMemoryServer served;
  RawSocket stuck = HelloAndWelcome(served.Dir().Path());
  stuck.ShrinkReceiveBuffer();

  // notifyServer on the root, again and again, never reading a reply: the
  // replies fill the socket and the server's sends on it block.
  Bytes requests;
  const Bytes one = Frame(FrameType::Request, RequestPayload(0, 1, 3));
  for (int i = 0; i < 200000; ++i) ulogi::test::Append(requests, one);
  std::thread sender([&] { stuck.Send(requests); });

  // Wait until the stuck connection stops making progress.
  std::uint64_t seen = served.Server().Notifications();
  for (;;) {
    std::this_thread::sleep_for(200ms);
    const std::uint64_t now = served.Server().Notifications();
    if (now == seen && now > 0) break;
    seen = now;
  }
  EXPECT_LT(seen, 200000u);
  EXPECT_TRUE(ServerAnswers(served.Server(), "beside the stuck one"));

  // Once the stuck client goes, its connection is released.
  ::shutdown(stuck.Fd(), SHUT_RDWR);
  sender.join();
  EXPECT_TRUE(ServerAnswers(served.Server(), "after the stuck one"));
}

TEST(ConnectionFaults, UnregisteringWhileAClientStopsReadingReturns) {
  dus::ScopedCapture quiet;
  ulogi::test::TempRuntimeDir dir;
  auto server = std::make_shared<MemoryServer>();
  MemoryServer::Serve(server);
  RawSocket stuck = HelloAndWelcome(dir.Path());
  stuck.ShrinkReceiveBuffer();
  Bytes requests;
  const Bytes one = Frame(FrameType::Request, RequestPayload(0, 1, 3));
  for (int i = 0; i < 200000; ++i) ulogi::test::Append(requests, one);
  std::thread sender([&] { stuck.Send(requests); });
  while (server->Notifications() < 100) std::this_thread::yield();

  MemoryServer::Stop();  // must not wait for the stuck client
  EXPECT_TRUE(stuck.WaitClosed(kGuard));
  sender.join();
}

}  // namespace
