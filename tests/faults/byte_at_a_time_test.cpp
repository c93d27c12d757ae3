// Every frame delivered one byte at a time: a reader must put partial frames
// together exactly as whole ones. Served by the runtime's server, the same
// requests get the same replies, byte for byte, and make the same reports;
// answered by a server that dribbles its welcome and replies, the library's
// client makes the same calls and gets the same results.
#include <gtest/gtest.h>

#include <thread>

#include <dus/dus.h>
#include <ulogi/ulogi.h>

#include "callers.h"
#include "raw_peer.h"
#include "usagelog_requests.h"

namespace {

using namespace std::chrono_literals;
using namespace ulogi::test;
namespace u = vorn::iface::ulogi;

constexpr auto kGuard = 20s;

// The answers a server gave to EveryRequest on one connection, delivered
// whole or one byte at a time.
std::vector<ReadFrameResult> Converse(const std::string& dir, bool byteByByte) {
  RawSocket socket = RawSocket::Connect(EndpointIn(dir));
  const auto send = [&](const Bytes& frame) { return byteByByte ? socket.SendByteByByte(frame) : socket.Send(frame); };
  std::vector<ReadFrameResult> answers;
  EXPECT_TRUE(send(Frame(FrameType::Hello, HelloPayload())));
  answers.push_back(socket.ReadFrame(kGuard));
  for (const MethodRequest& request : EveryRequest()) {
    EXPECT_TRUE(send(Frame(FrameType::Request, request.Payload()))) << request.name;
    answers.push_back(socket.ReadFrame(kGuard));
  }
  return answers;
}

TEST(ByteAtATime, ServerAnswersDribbledRequestsAsWholeOnes) {
  ServedMemoryServer served;
  const auto whole = Converse(served.Dir().Path(), false);
  const auto dribbled = Converse(served.Dir().Path(), true);

  const auto requests = EveryRequest();
  ASSERT_EQ(whole.size(), requests.size() + 1);
  ASSERT_EQ(dribbled.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    SCOPED_TRACE(i == 0 ? std::string("hello") : requests[i - 1].name);
    ASSERT_EQ(whole[i].kind, ReadFrameResult::Frame);
    EXPECT_EQ(whole[i].type, i == 0 ? FrameType::Welcome : FrameType::Reply);
    ASSERT_EQ(dribbled[i].kind, ReadFrameResult::Frame);
    EXPECT_EQ(dribbled[i].type, whole[i].type);
    EXPECT_EQ(dribbled[i].payload, whole[i].payload);
  }

  const auto sessions = served.Server().Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const MethodRequest& request : requests) {
    if (request.report == Report::kCount) continue;
    SCOPED_TRACE(request.name);
    EXPECT_EQ(sessions[0]->Count(request.report), 1u);
    EXPECT_EQ(sessions[1]->Count(request.report), 1u);
    EXPECT_EQ(sessions[1]->LastText(request.report), sessions[0]->LastText(request.report));
  }
  EXPECT_EQ(served.Server().Notifications(), 2u);
}

// Plays a server that answers EveryRequest as the real one does, sending
// every frame one byte at a time; returns the request payloads it received.
std::vector<Bytes> DribblingServer(RawListener& listener) {
  std::vector<Bytes> received;
  RawSocket socket = listener.Accept(kGuard);
  const ReadFrameResult hello = socket.ReadFrame(kGuard);
  EXPECT_EQ(hello.type, FrameType::Hello);
  EXPECT_EQ(hello.payload, HelloPayload());
  socket.SendByteByByte(Frame(FrameType::Welcome, WelcomePayload("4911415029904A9B3E233655853B8384")));
  for (const MethodRequest& request : EveryRequest()) {
    const ReadFrameResult frame = socket.ReadFrame(kGuard);
    if (frame.kind != ReadFrameResult::Frame) break;
    received.push_back(frame.payload);
    Bytes reply;
    if (request.methodId == 0) reply = BootstrapReply();
    if (request.methodId == 2) reply = ReferenceReply(kFirstSessionId);
    socket.SendByteByByte(Frame(FrameType::Reply, reply));
  }
  socket.WaitClosed(kGuard);
  return received;
}

TEST(ByteAtATime, ClientTakesDribbledWelcomeAndRepliesAsWholeOnes) {
  TempRuntimeDir dir;
  dus::ScopedCapture capture;
  RawListener listener(EndpointIn(dir.Path()));
  std::vector<Bytes> received;
  std::thread server([&] { received = DribblingServer(listener); });
  MakeEveryCall();
  server.join();

  const auto requests = EveryRequest();
  ASSERT_EQ(received.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].name);
    EXPECT_EQ(received[i], requests[i].Payload());
  }
  // A dribbled reply is no damaged reply: nothing was reported.
  EXPECT_TRUE(capture.entries().empty());
}

}  // namespace
