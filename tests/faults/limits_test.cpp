// The limits a server keeps against clients that take without end: objects
// per connection, the time a frame may take once begun, the share of the
// connection slots one uid may hold, and the memory of requests in flight
// over all connections. Each is checked at and just past its limit; a peer
// turned away is told why; and the server goes on serving everyone else.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "callers.h"
#include "child_process.h"
#include "counting_allocator.h"
#include "raw_peer.h"
#include "server_answers.h"
#include "scoped_user.h"
#include "usagelog_requests.h"

namespace {

using namespace std::chrono_literals;
using namespace ulogi::test;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

// Guards against a hang; never a measure of speed.
constexpr auto kGuard = 20s;

bool AnyRecordContains(const dus::ScopedCapture& capture, const std::string& text) {
  for (const auto& entry : capture.entries()) {
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// A raw connection through its hello and a registerClient: its session is
// object 1.
RawSocket SessionConnection(const std::string& dir) {
  RawSocket socket = RawSocket::Connect(EndpointIn(dir));
  EXPECT_TRUE(socket.Send(Frame(FrameType::Hello, HelloPayload())));
  EXPECT_EQ(socket.ReadFrame(kGuard).type, FrameType::Welcome);
  EXPECT_TRUE(socket.Send(Frame(FrameType::Request, RequestPayload(0, kUlogiModuleId, 2, NameArgument("raw")))));
  EXPECT_EQ(socket.ReadFrame(kGuard).type, FrameType::Reply);
  return socket;
}

// SessionConnection for a server that may still count a connection just
// closed (it notices a close on that connection's own thread): a hello
// turned away at the limit is tried again, for up to kGuard.
RawSocket SessionConnectionOnceASlotIsFree(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  for (;;) {
    RawSocket socket = RawSocket::Connect(EndpointIn(dir));
    if (socket.Send(Frame(FrameType::Hello, HelloPayload())) && socket.ReadFrame(kGuard).type == FrameType::Welcome) {
      EXPECT_TRUE(socket.Send(Frame(FrameType::Request, RequestPayload(0, kUlogiModuleId, 2, NameArgument("raw")))));
      EXPECT_EQ(socket.ReadFrame(kGuard).type, FrameType::Reply);
      return socket;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no connection slot came free within " << kGuard.count() << " s";
      return socket;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A logUiAction request frame on the first session whose payload is
// `payloadBytes` long (13 or more).
Bytes UiActionFrame(std::size_t payloadBytes, char fill = 'x') {
  static const std::int32_t method = [] {
    for (const auto& request : EveryRequest()) {
      if (request.name == "logUiAction") return request.methodId;
    }
    return -1;
  }();
  return Frame(FrameType::Request,
               RequestPayload(kFirstSessionId, kUlogiModuleId, method, NameArgument(std::string(payloadBytes - 13, fill))));
}

FrameType AnswerTo(RawSocket& socket, const Bytes& frame) {
  EXPECT_TRUE(socket.Send(frame));
  const ReadFrameResult answer = socket.ReadFrame(kGuard);
  EXPECT_EQ(answer.kind, ReadFrameResult::Frame);
  return answer.type;
}

// --- Objects per connection ---------------------------------------------------

TEST(Limits, ObjectsPerConnectionStopAtTheLimitWithAFailureAndARecord) {
  struct Case {
    const char* limit;
    int sessions;  // the most a connection holds beside its root
  };
  const Case cases[] = {{"1", 0}, {"2", 1}, {"5", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("IPC2_MAX_OBJECTS_PER_CONNECTION=") + c.limit);
    ScopedEnv limit("IPC2_MAX_OBJECTS_PER_CONNECTION", c.limit);
    ServedMemoryServer served;
    dus::ScopedCapture capture;
    auto root = u::IUsagelogServer::Connect();
    ASSERT_NE(root, nullptr);
    std::vector<std::shared_ptr<u::IServerSession>> sessions;
    for (int s = 0; s < c.sessions; ++s) {
      sessions.push_back(root->registerClient("at-" + std::to_string(s)));
      EXPECT_NE(sessions.back(), nullptr) << "session " << s << " is within the limit";
    }
    EXPECT_EQ(root->registerClient("past"), nullptr) << "one past the limit";
    EXPECT_TRUE(AnyRecordContains(capture, "its limit"));
    // The connection stays usable, and a released object frees its place.
    root->notifyServer();
    EXPECT_EQ(served.Server().Notifications(), 1u);
    if (!sessions.empty()) {
      sessions.pop_back();
      EXPECT_NE(root->registerClient("after a release"), nullptr);
    }
  }
}

// --- Frames must complete in time -----------------------------------------------

// Ways of beginning a frame and not finishing it.
struct Unfinished {
  const char* name;
  bool drip;     // one byte every 50 ms, for ever
  Bytes prefix;  // otherwise: these bytes, then nothing
};

std::vector<Unfinished> UnfinishedFrames() {
  const Bytes request = UiActionFrame(64 * 1024);
  return {
      {"two bytes of the length", false, Bytes(request.begin(), request.begin() + 2)},
      {"the frame header only", false, Bytes(request.begin(), request.begin() + 5)},
      {"all but the last byte", false, Bytes(request.begin(), request.end() - 1)},
      {"one byte every 50 ms", true, request},
  };
}

TEST(Limits, AFrameOnceBegunMustCompleteInTimeWhileNewClientsAreServed) {
  ScopedEnv connections("IPC2_MAX_CONNECTIONS", "3");
  ScopedEnv share("IPC2_MAX_CONNECTIONS_PER_UID", "3");
  ScopedEnv frameTime("IPC2_FRAME_TIMEOUT_MS", "300");
  dus::ScopedCapture quiet;
  ServedMemoryServer served;
  for (const Unfinished& c : UnfinishedFrames()) {
    SCOPED_TRACE(c.name);
    // Every slot is taken by a connection that begins a frame and stalls
    // (the last case's check may still hold one for a moment).
    std::vector<RawSocket> stalled;
    for (int i = 0; i < 3; ++i) stalled.push_back(SessionConnectionOnceASlotIsFree(served.Dir().Path()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> drippers;
    for (RawSocket& socket : stalled) {
      if (!c.drip) {
        ASSERT_TRUE(socket.Send(c.prefix));
        continue;
      }
      drippers.emplace_back([&socket, &c, &stop] {
        for (std::size_t i = 0; i < c.prefix.size() && !stop; ++i) {
          if (!socket.Send(Bytes{c.prefix[i]})) return;
          std::this_thread::sleep_for(50ms);
        }
      });
    }
    // The server closes them, and a new client is served.
    for (RawSocket& socket : stalled) EXPECT_TRUE(socket.WaitClosed(kGuard));
    EXPECT_TRUE(ServerAnswersSoon(served.Server(), std::string("after ") + c.name));
    stop = true;
    for (auto& dripper : drippers) dripper.join();
  }
}

TEST(Limits, AConnectionIdleBetweenFramesStaysOpen) {
  ScopedEnv frameTime("IPC2_FRAME_TIMEOUT_MS", "100");
  dus::ScopedCapture quiet;
  ServedMemoryServer served;
  RawSocket idle = SessionConnection(served.Dir().Path());
  std::this_thread::sleep_for(600ms);  // six times the frame limit, between frames
  EXPECT_EQ(AnswerTo(idle, UiActionFrame(64)), FrameType::Reply);
}

// --- One uid's share of the connections ----------------------------------------

TEST(Limits, OneUidTakesAtMostItsShareAndIsToldWhenTurnedAway) {
  ScopedEnv connections("IPC2_MAX_CONNECTIONS", "4");
  ScopedEnv share("IPC2_MAX_CONNECTIONS_PER_UID", "2");
  std::string why;
  const std::unique_ptr<ScopedUser> stranger = ScopedUser::Make(why);
  std::optional<ScopedEnv> group;
  if (stranger) group.emplace("IPC2_ALLOW_GID", std::to_string(stranger->Gid()));
  dus::ScopedCapture quiet;
  ServedMemoryServer served;

  std::vector<std::shared_ptr<u::IUsagelogServer>> mine;
  for (int i = 0; i < 2; ++i) {
    mine.push_back(u::IUsagelogServer::Connect());
    ASSERT_NE(mine.back(), nullptr) << "connection " << i << " is within the share";
  }
  try {
    u::IUsagelogServer::Connect();
    ADD_FAILURE() << "a third connection of one uid was taken";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("connection limit of 2 per user reached"), std::string::npos) << e.what();
  }

  // The checks above stand; only the other uid's half is skipped.
  if (!stranger) GTEST_SKIP() << "the other uid's share: " << why;
  // Another uid still finds room.
  ASSERT_EQ(::chown(served.Dir().Path().c_str(), static_cast<uid_t>(-1), stranger->Gid()), 0);
  ASSERT_EQ(::chmod(served.Dir().Path().c_str(), 0710), 0);
  const auto status = RunInChild(
      [&] {
        if (!stranger->BecomeInChild()) return 10;
        try {
          auto root = u::IUsagelogServer::Connect();
          auto session = root ? root->registerClient("stranger") : nullptr;
          return session ? 0 : 1;
        } catch (const std::exception&) {
          return 2;
        }
      },
      kGuard);
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

// --- Request memory in flight --------------------------------------------------

constexpr std::size_t kBudget = 256 * 1024;

TEST(Limits, ARequestFitsTheMemoryBudgetAtItsSizeAndIsRefusedPastIt) {
  ScopedEnv budget("IPC2_MAX_REQUEST_MEMORY_BYTES", std::to_string(kBudget));
  dus::ScopedCapture capture;
  ServedMemoryServer served;
  RawSocket socket = SessionConnection(served.Dir().Path());
  const struct {
    std::size_t payload;
    FrameType expected;
  } cases[] = {{kBudget, FrameType::Reply}, {kBudget + 1, FrameType::Failure}, {64, FrameType::Reply}};
  for (const auto& c : cases) {
    SCOPED_TRACE("payload of " + std::to_string(c.payload) + " bytes");
    EXPECT_EQ(AnswerTo(socket, UiActionFrame(c.payload)), c.expected) << "the connection stays in step";
  }
  EXPECT_TRUE(AnyRecordContains(capture, "no request memory"));
  EXPECT_EQ(served.Server().Sessions().back()->Count(Report::UiAction), 2u);
}

TEST(Limits, MemoryHeldByUnfinishedFramesIsBoundedOverAllConnections) {
  ScopedEnv budget("IPC2_MAX_REQUEST_MEMORY_BYTES", std::to_string(kBudget));
  ScopedEnv frameTime("IPC2_FRAME_TIMEOUT_MS", "1000");
  dus::ScopedCapture capture;
  ServedMemoryServer served;
  RawSocket other = SessionConnection(served.Dir().Path());
  // One connection holds the whole budget with a frame it does not finish.
  RawSocket holder = SessionConnection(served.Dir().Path());
  const Bytes large = UiActionFrame(kBudget);
  ASSERT_TRUE(holder.Send(Bytes(large.begin(), large.end() - 1)));
  std::this_thread::sleep_for(100ms);
  // Another's request finds no memory: it fails, its connection stays.
  EXPECT_EQ(AnswerTo(other, UiActionFrame(64 * 1024)), FrameType::Failure);
  // Once the unfinished frame's time is up, its memory comes back.
  EXPECT_TRUE(holder.WaitClosed(kGuard));
  EXPECT_EQ(AnswerTo(other, UiActionFrame(64 * 1024)), FrameType::Reply);
  EXPECT_TRUE(AnyRecordContains(capture, "no request memory"));
}

TEST(Limits, AnAllocationThatFailsFailsOnlyItsCall) {
  dus::ScopedCapture capture;
  ServedMemoryServer served;
  RawSocket socket = SessionConnection(served.Dir().Path());
  const struct {
    const char* name;
    std::size_t payload;
    unsigned spare;  // large allocations that still succeed
  } cases[] = {
      {"the payload's memory", 512 * 1024, 0},
      {"the decoded value", 3 * 1024, 1},  // the payload's memory comes first
  };
  const Bytes small = UiActionFrame(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = UiActionFrame(c.payload);
    {
      FailAllocationsFrom failing(2 * 1024, c.spare);
      EXPECT_EQ(AnswerTo(socket, frame), FrameType::Failure);
    }
    EXPECT_EQ(AnswerTo(socket, small), FrameType::Reply) << "the connection goes on";
  }
  EXPECT_TRUE(AnyRecordContains(capture, "no memory for a frame"));
  EXPECT_TRUE(AnyRecordContains(capture, "bad_alloc"));
  EXPECT_TRUE(ServerAnswers(served.Server(), "afterwards"));
}

}  // namespace
