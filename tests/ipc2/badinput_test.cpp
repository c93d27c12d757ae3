// What a peer's bad bytes get over a real socket: each case closes the
// connection or is answered with a failure frame, leaves a record, and the
// server goes on answering other clients.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "child_process.h"
#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// Matches a substring, and only in Fatal entries tagged IPC2, so a trace or another component's
// entry with the same text does not count.
bool AnyRecordContains(const dus::ScopedCapture& capture, const std::string& text) {
  for (const auto& entry : capture.entries()) {
    if (entry.tag == "IPC2" && entry.kind == dus::EntryKind::Fatal && entry.text.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Joins the text of every captured entry, whatever its tag or kind, to show in a failure message
// what was recorded instead.
std::string AllRecords(const dus::ScopedCapture& capture) {
  std::string all;
  for (const auto& entry : capture.entries()) all += entry.text + "\n";
  return all;
}

// Uses a connection of its own, so it shows that the server as a whole survived, whatever became
// of the connection under test.
void ExpectServerStillAnswers() {
  auto client = Connect();
  auto echo = Call(client, kEcho, {42});
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, Bytes{42});
}

// Builds a frame header alone: the length in four bytes, then the type. The length counts the type
// byte, so a frame without payload has length 1 and length 0 has no room even for a type. The cast
// keeps the bits, so 0xffffffff goes out as four 0xff bytes.
Bytes Header(std::uint32_t length, std::uint8_t type) {
  Bytes out = IntBytes(static_cast<int>(length));
  out.push_back(type);
  return out;
}

// What the client sees after its bad bytes: the connection ends, a failure frame comes and then
// the end, or a failure frame comes and the connection still takes requests.
enum class Outcome { Closed, FailureThenClosed, FailureStaysOpen };

struct Case {
  const char* name;
  bool helloFirst;      // complete the setup before the bad bytes
  Bytes bytes;          // written as they stand
  bool shutdownWrite;   // end the stream after them
  Outcome outcome;
  const char* record;   // text of the runtime's record
};

// Edits a valid hello payload before it is framed. The frame length therefore fits the edited
// bytes, and the server meets the damage while it parses the hello, not while it reads the frame.
Bytes HelloWith(std::function<void(Bytes&)> edit) {
  Bytes payload = RawClient::HelloPayload("ULOGI", ModuleNames());
  edit(payload);
  return RawClient::FrameBytes(kHello, payload);
}

// The members are built in this order and destroyed in reverse: the runtime directory and the
// message limit must be in place before the server starts. The server sits behind a pointer so
// that a test can stop it and start another under different settings.
class Ipc2BadInput : public ::testing::Test {
 protected:
  TempRuntimeDir dir;
  ScopedEnv limit{"IPC2_MAX_MESSAGE_BYTES", "4096"};
  std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
};

TEST_F(Ipc2BadInput, EveryBadFrameIsRecordedAndOnlyItsConnectionSuffers) {
  const Bytes request = RawClient::RequestPayload(0, kEcho, {1});
  // The oversized cases send a header and no payload, and leave the stream open, so the server has
  // to refuse on the announced length alone. 4097 is the first length over the fixture's limit of
  // 4096.
  const Case cases[] = {
      {"request before hello", false, RawClient::FrameBytes(kRequest, request), false, Outcome::FailureThenClosed,
       "expected a hello frame, got a request frame"},
      {"unknown frame type", false, RawClient::FrameBytes(9, {}), false, Outcome::Closed, "unknown frame type 9"},
      {"frame without a type", false, Header(0, kHello), false, Outcome::Closed, "length 0"},
      {"frame over the limit", false, Header(4097, kHello), false, Outcome::Closed,
       "frame of 4097 bytes exceeds the limit of 4096"},
      {"largest length the header can say", false, Header(0xffffffffu, kRequest), false, Outcome::Closed,
       "exceeds the limit"},
      {"header cut short", false, {3, 0, 0}, true, Outcome::Closed, "inside a frame header"},
      {"payload cut short", false, Concat({Header(100, kHello), Bytes(10, 0)}), true, Outcome::Closed,
       "ended inside a frame (10 payload bytes came)"},
      {"hello of another protocol version", false,
       RawClient::FrameBytes(kHello, RawClient::HelloPayload("ULOGI", ModuleNames(), 2)), false,
       Outcome::FailureThenClosed, "protocol version 2"},
      {"hello with a tag length beyond its bytes", false,
       HelloWith([](Bytes& p) { p[2] = 200; }), false, Outcome::FailureThenClosed, "damaged tag"},
      {"hello announcing more modules than fit", false,
       HelloWith([](Bytes& p) {
         // Keeps the first 15 bytes: a two-byte version, the four-byte tag length, the five
         // letters of ULOGI and one more four-byte field. The module count appended next is then
         // the last thing in the payload, which is why the record speaks of modules in 0 bytes.
         p.resize(2 + 4 + 5 + 4);
         const Bytes count = IntBytes(0x7fffffff);
         p.insert(p.end(), count.begin(), count.end());
       }),
       false, Outcome::FailureThenClosed, "modules in 0 bytes"},
      {"hello with a module name beyond its bytes", false,
       HelloWith([](Bytes& p) { p.resize(p.size() - 3); }), false, Outcome::FailureThenClosed,
       "damaged module name"},
      {"hello with bytes after its fields", false, HelloWith([](Bytes& p) { p.push_back(0); }), false,
       Outcome::FailureThenClosed, "1 bytes after its fields"},
      {"hello shorter than its version", false, RawClient::FrameBytes(kHello, {1}), false,
       Outcome::FailureThenClosed, "shorter than its fields"},
      {"hello for another tag", false,
       RawClient::FrameBytes(kHello, RawClient::HelloPayload("OTHER", ModuleNames())), false,
       Outcome::FailureThenClosed, "this endpoint serves 'ULOGI'"},
      {"second hello", true, RawClient::FrameBytes(kHello, RawClient::HelloPayload("ULOGI", ModuleNames())), false,
       Outcome::Closed, "expected a request frame, got a hello frame"},
      {"reply frame from a client", true, RawClient::FrameBytes(kReply, {}), false, Outcome::Closed,
       "got a reply frame"},
      {"request shorter than its object id", true, RawClient::FrameBytes(kRequest, {0, 0}), false, Outcome::Closed,
       "shorter than its 4-byte object id"},
      {"frame over the limit after setup", true, Header(5000, kRequest), false, Outcome::Closed,
       "frame of 5000 bytes exceeds"},
      {"request cut short after setup", true, Concat({Header(50, kRequest), Bytes(20, 0)}), true, Outcome::Closed,
       "ended inside a frame"},
      {"unknown object id", true, RawClient::FrameBytes(kRequest, RawClient::RequestPayload(12345, kEcho)), false,
       Outcome::FailureStaysOpen, "object 12345"},
      {"request without method id", true, RawClient::FrameBytes(kRequest, IntBytes(0)), false,
       Outcome::FailureStaysOpen, "ByteStream::Read"},
      {"string length beyond the bytes left", true,
       RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEchoString, IntBytes(0x7ffffff0))), false,
       Outcome::FailureStaysOpen, "string length 2147483632"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a record left by an earlier case cannot satisfy this one.
    dus::ScopedCapture capture;
    {
      RawClient raw(Endpoint());
      if (c.helloFirst) {
        ASSERT_TRUE(raw.Handshake());
      }
      ASSERT_TRUE(raw.Write(c.bytes));
      // Ends only the sending direction, so the client can still watch for the close. Without it
      // the server would see an unfinished frame and wait for the rest instead of finding the
      // stream ended.
      if (c.shutdownWrite) raw.ShutdownWrite();
      switch (c.outcome) {
        case Outcome::Closed:
          EXPECT_TRUE(raw.WaitClosed());
          break;
        case Outcome::FailureThenClosed: {
          auto frame = raw.ReadFrame();
          ASSERT_TRUE(frame);
          EXPECT_EQ(frame->type, kFailure);
          EXPECT_TRUE(raw.WaitClosed());
          break;
        }
        // Here the frame itself was sound and only the request in it failed. The second request
        // goes over the same connection and must be echoed, which proves that the stream is still
        // in step.
        case Outcome::FailureStaysOpen: {
          auto frame = raw.ReadFrame();
          ASSERT_TRUE(frame);
          EXPECT_EQ(frame->type, kFailure);
          ASSERT_TRUE(raw.WriteFrame(kRequest, RawClient::RequestPayload(0, kEcho, {7})));
          auto reply = raw.ReadFrame();
          ASSERT_TRUE(reply);
          EXPECT_EQ(reply->type, kReply);
          EXPECT_EQ(reply->payload, Bytes{7});
          break;
        }
      }
    }
    ExpectServerStillAnswers();
    EXPECT_TRUE(AnyRecordContains(capture, c.record)) << AllRecords(capture);
  }
}

TEST_F(Ipc2BadInput, ClientThatNeverSaysHelloIsClosedAfterTheHelloTimeout) {
  // The old server is stopped first. Assigning straight away would build the new server while the
  // old one still held the endpoint. The setting is changed in between so that the new server
  // starts under it.
  server.reset();
  ScopedEnv hello("IPC2_HELLO_TIMEOUT_MS", "200");
  server = std::make_unique<TestServer>();
  dus::ScopedCapture capture;
  RawClient silent(Endpoint());
  RawClient halfway(Endpoint());
  // Length 20 covers the type and 19 payload bytes. One payload byte is sent, so 18 stay missing.
  ASSERT_TRUE(halfway.Write({20, 0, 0, 0, kHello, 1}));  // starts a hello, never finishes it
  // Two connections are still stuck in their setup at this point, and a third client must be
  // served all the same.
  ExpectServerStillAnswers();
  auto frame = silent.ReadFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, kFailure);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(halfway.WaitClosed());
  EXPECT_TRUE(AnyRecordContains(capture, "no hello within 200 ms"));
  ExpectServerStillAnswers();
}

TEST_F(Ipc2BadInput, ConnectionsOverTheLimitAreClosedAtOnce) {
  server.reset();
  // This local hides the fixture member of the same name but does not replace it: the message
  // limit stays set beside the connection limit.
  ScopedEnv limit("IPC2_MAX_CONNECTIONS", "3");
  server = std::make_unique<TestServer>();
  dus::ScopedCapture capture;
  std::vector<std::unique_ptr<RawClient>> clients;
  // Completing each handshake makes sure that all three places are taken before the extra clients
  // try.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(Endpoint()));
    ASSERT_TRUE(clients.back()->Handshake());
  }
  for (int i = 0; i < 5; ++i) {
    RawClient extra(Endpoint());
    EXPECT_TRUE(extra.WaitClosed());
  }
  EXPECT_TRUE(AnyRecordContains(capture, "connection limit of 3 reached"));
  // The three admitted ones are still served.
  for (auto& client : clients) {
    ASSERT_TRUE(client->WriteFrame(kRequest, RawClient::RequestPayload(0, kEcho, {1})));
    auto reply = client->ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kReply);
  }
  clients.pop_back();
  ASSERT_TRUE(server->connector->WaitDisconnected(1, std::chrono::seconds(5)));
  // The ended connection counts until its thread is done, a moment after
  // it reported; then there is room again.
  bool served = false;
  // Tries for about two seconds, 200 times with 10 ms between. A ConnectError here means that
  // there is no room yet, so it is swallowed and the next attempt follows.
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    try {
      served = Call(Connect(), kEcho).has_value();
    } catch (const ipc2::ConnectError&) {
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST_F(Ipc2BadInput, ClientThatStopsReadingItsRepliesLosesItsConnection) {
  server.reset();
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "200");
  // Overrides the fixture's 4096 bytes for this test. The reply asked for below is 8 << 20, or
  // 8388608 bytes, which has to stay under the limit of 16777216 so that it fails in sending and
  // not on its size.
  ScopedEnv limit("IPC2_MAX_MESSAGE_BYTES", "16777216");
  server = std::make_unique<TestServer>();
  dus::ScopedCapture capture;
  RawClient greedy(Endpoint());
  ASSERT_TRUE(greedy.Handshake());
  // The reply to this request is never read. Once the socket takes no more bytes, the server's
  // send stalls until the 200 ms timeout ends it.
  ASSERT_TRUE(greedy.WriteFrame(kRequest, RawClient::RequestPayload(0, kBigReply, IntBytes(8 << 20))));
  ASSERT_TRUE(server->connector->WaitDisconnected(1, std::chrono::seconds(10)));
  EXPECT_TRUE(AnyRecordContains(capture, "sending the reply failed")) << AllRecords(capture);
  ExpectServerStillAnswers();
}

TEST(Ipc2BadInputAccept, RunningOutOfDescriptorsInAcceptIsSurvived) {
  TempRuntimeDir dir;
  // The server runs in a child whose descriptor table is full, so that its
  // accept fails with EMFILE; the child frees them once it saw the record.
  ulogi::test::ChildProcess child([](const ulogi::test::ChildContext& context) {
    dus::ScopedCapture capture;
    // A low limit lets a few dozen open files fill the table. The child's exit codes name the step
    // that failed: 10 for setting the limit, 11 for the missing record, 12 for the missing
    // disconnect.
    rlimit low{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 10;
    TestServer server;
    std::vector<int> fillers;
    // Opens files until open itself fails. The server must already be listening by then, since it
    // needs descriptors of its own.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    // The first of two signals: the table is full and the parent may connect. The second, after
    // the fillers are closed, tells it that normal service can be expected again.
    context.Ready();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AnyRecordContains(capture, "closing a waiting connection")) {
      if (std::chrono::steady_clock::now() > deadline) return 11;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fillers) ::close(fd);
    context.Ready();
    // The disconnect waited for is that of the parent's echo client, so the child stays alive
    // until that client has been served and has gone.
    return server.connector->WaitDisconnected(1, std::chrono::seconds(10)) ? 0 : 12;
  });
  ASSERT_TRUE(child.WaitReady(std::chrono::seconds(10)));
  {
    // The kernel can complete this connection before the server accepts it, so connecting works
    // and the close is what shows the refusal.
    RawClient starved(Endpoint());
    EXPECT_TRUE(starved.WaitClosed());
  }
  ASSERT_TRUE(child.WaitReady(std::chrono::seconds(10)));
  ExpectServerStillAnswers();
  const auto status = child.Wait(std::chrono::seconds(10));
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

}  // namespace
