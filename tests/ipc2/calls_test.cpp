// Calls over the real transport, client and server in one process: setup,
// module ids, the checksum, replies and failure frames, timeouts, limits.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

TEST(Ipc2Calls, ConnectWithoutServerNamesTheEndpointAndReason) {
  TempRuntimeDir dir;
  try {
    Connect();
    FAIL() << "expected ConnectError";
  } catch (const ipc2::ConnectError& e) {
    const std::string what = e.what();
    // The message must hold both the endpoint and the reason, and is printed whole when either is
    // missing.
    EXPECT_NE(what.find(Endpoint()), std::string::npos) << what;
    EXPECT_NE(what.find(NoServerReason()), std::string::npos) << what;
  }
}

TEST(Ipc2Calls, InstanceNamesOutsideTheAllowedFormAreRefused) {
  TempRuntimeDir dir;
  for (const char* instance : {"a/b", "x y", "semi;colon", "\xc3\xa9", "new\nline"}) {
    SCOPED_TRACE(instance);
    EXPECT_THROW(Connect(instance), ipc2::ConnectError);
  }
  EXPECT_THROW(Connect(std::string(65, 'a')), ipc2::ConnectError);
  // Here the first argument, the tag, is the malformed one, and the instance is empty.
  EXPECT_THROW(std::make_shared<ipc2::Connector>()->ConnectImpl("../ULOGI", "", ModuleNames()), ipc2::ConnectError);
}

TEST(Ipc2Calls, ModuleIdsAgreeOnBothEndsAndTheChecksumReachesTheClient) {
  TempRuntimeDir dir;
  TestServer server("ABCDEF0123456789ABCDEF0123456789");
  auto client = Connect();
  EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(client), "ABCDEF0123456789ABCDEF0123456789");
  // What a program reads to refuse a server of another protocol.
  const std::optional<ipc2::ServerWelcome> welcome = ipc2::WelcomeOf(client);
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->protocolVersion, 1u);
  EXPECT_EQ(welcome->protocolChecksum, "ABCDEF0123456789ABCDEF0123456789");
  EXPECT_FALSE(ipc2::WelcomeOf(nullptr).has_value());
  auto serverIds = Call(client, kModuleIds);
  ASSERT_TRUE(serverIds);
  Bytes clientIds;
  // Asks for the ids in the order of ModuleNames with one unknown name at the end, which is the
  // order the server's reply uses. Known modules count from 1, and 0 stands for a module without
  // an id.
  for (const auto& name : ModuleNames()) clientIds.push_back(client->GetModuleId(name));
  clientIds.push_back(client->GetModuleId("unknown"));
  EXPECT_EQ(*serverIds, clientIds);
  EXPECT_EQ(clientIds, (Bytes{1, 2, 3, 4, 5, 0}));
  EXPECT_FALSE(client->IsServer());
}

TEST(Ipc2Calls, ModulesTheServerDoesNotKnowGetIdZeroOnBothEnds) {
  TempRuntimeDir dir;
  TestServer server;
  // Ids follow the server's list, not the client's: datetime comes first here but gets 4, its
  // place in ModuleNames.
  auto client = std::make_shared<ipc2::Connector>()->ConnectImpl("ULOGI", "", {"datetime", "other", "ulogi"});
  EXPECT_EQ(client->GetModuleId("datetime"), 4);
  EXPECT_EQ(client->GetModuleId("other"), 0);
  EXPECT_EQ(client->GetModuleId("ulogi"), 1);
  EXPECT_EQ(client->GetModuleId("licenses"), 0) << "not asked for";
  auto serverIds = Call(client, kModuleIds);
  ASSERT_TRUE(serverIds);
  // One id for each name in ModuleNames, then one for an unknown name. Only the first and the
  // fourth were both asked for and known, and the rest are 0.
  EXPECT_EQ(*serverIds, (Bytes{1, 0, 0, 4, 0, 0}));
}

TEST(Ipc2Calls, ReplyIsReadFromItsStart) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  // The 0 and 255 in the middle show that the payload travels by its length and is not cut at a
  // zero byte.
  const Bytes payload = {1, 2, 3, 0, 255, 7};
  // The 9 bytes in front of the arguments are a four-byte object id, one byte, and a four-byte
  // method id.
  auto request = client->Allocate(9 + static_cast<int>(payload.size()));
  ipc2::IntMarshaller::Encode(request, 0, client);
  ipc2::ByteMarshaller::Encode(request, 1, client);
  ipc2::IntMarshaller::Encode(request, kEcho, client);
  request->Write(payload.data(), static_cast<unsigned>(payload.size()));
  auto reply = client->Send(request, true);
  ASSERT_NE(reply, nullptr);
  // Reading starts at the first byte the stub wrote. The frame's length and type are not part of
  // the reply stream.
  EXPECT_EQ(reply->ReadOffset(), 0u);
  EXPECT_EQ(reply->Size(), payload.size());
  EXPECT_EQ(Bytes(reply->Data(), reply->Data() + reply->Written()), payload);
  EXPECT_EQ(request->Written(), 9 + payload.size()) << "the request is left as it was";
}

TEST(Ipc2Calls, FailuresAreAnsweredAndTheConnectionStaysOpen) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  struct Case {
    const char* name;
    int objectId;
    int method;
    Bytes args;
    const char* record;  // a text the runtime's record holds, or nullptr
  };
  // The failures come from different depths: object lookup, the stub itself, an empty result and
  // argument decoding. For example, a string length of 1000 is followed by just two bytes. The
  // empty reply has no record to look for, as nothing went wrong in the server.
  const Case cases[] = {
      {"unknown object id", 77, kEcho, {}, "object 77"},
      {"negative object id", -1, kEcho, {}, "object -1"},
      {"exception out of Receive", 0, kThrow, {}, "test stub failure"},
      {"empty reply", 0, kEmptyReply, {}, nullptr},
      {"string length beyond the bytes left", 0, kEchoString, Concat({IntBytes(1000), {'a', 'b'}}), "string length 1000"},
      {"negative string length", 0, kEchoString, IntBytes(-5), "string length -5"},
      {"request shorter than the stub reads", 0, kExport, {1}, "ByteStream::Read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dus::ScopedCapture capture;
    EXPECT_FALSE(Call(client, c.method, c.args, c.objectId).has_value());
    if (c.record != nullptr) {
      EXPECT_TRUE(AnyRecordContains(capture, c.record));
    }
    // Runs on the same connection as the failed call, so a failure that left unread or extra bytes
    // behind would show up here.
    auto echo = Call(client, kEcho, {9, 8});
    ASSERT_TRUE(echo) << "the connection still answers";
    EXPECT_EQ(*echo, (Bytes{9, 8}));
  }
}

TEST(Ipc2Calls, HungServerCallReturnsEmptyAfterTheCallTimeoutAndLaterCallsAtOnce) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "200");
  TestServer server;
  auto client = Connect();
  dus::ScopedCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Call(client, kBlock).has_value());
  // Only the lower bound is checked, because a loaded machine may take longer than 200 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(AnyRecordContains(capture, "no reply within 200 ms"));
  // A timed-out call ends the connection for good. Its reply might still arrive, and the next call
  // must not take it for its own, so that call comes back empty too.
  EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
  EXPECT_FALSE(Call(client, kEcho).has_value());
  // Lets the blocked stub return. The server's thread can then notice that the client has gone and
  // report the disconnect.
  server.impl->gate->Open();
  EXPECT_TRUE(server.connector->WaitDisconnected(1, std::chrono::seconds(5)));
}

TEST(Ipc2Calls, CallsFromManyThreadsOnOneConnectionEachGetTheirOwnReply) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The arguments name the thread and the call, so each of the 1600 requests is different
        // and a reply handed to the wrong caller cannot match.
        const Bytes args = Concat({IntBytes(t), IntBytes(i)});
        auto reply = Call(client, kEcho, args);
        if (!reply || *reply != args) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(Ipc2Calls, SendWithoutWaitingLeavesTheNextCallItsOwnReply) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  // Eleven bytes: the 9 in front of the arguments and the two letters written below.
  auto request = client->Allocate(11);
  ipc2::IntMarshaller::Encode(request, 0, client);
  ipc2::ByteMarshaller::Encode(request, 1, client);
  ipc2::IntMarshaller::Encode(request, kEcho, client);
  request->Write("zz", 2);
  // Without waiting, Send returns null at once, but the server still answers, so a reply holding
  // the two letters is on its way.
  EXPECT_EQ(client->Send(request, false), nullptr);
  // The empty reply is what makes a mix-up visible: taking the skipped reply by mistake would give
  // this call a value.
  EXPECT_FALSE(Call(client, kEmptyReply).has_value()) << "the skipped reply is not taken for this one";
  auto echo = Call(client, kEcho, {5});
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, Bytes{5});
}

TEST(Ipc2Calls, MessageLimitIsKeptOnBothEnds) {
  TempRuntimeDir dir;
  // Set before the server and the client are created, so that both ends work under the same limit.
  ScopedEnv limit("IPC2_MAX_MESSAGE_BYTES", "4096");
  TestServer server;
  auto client = Connect();
  // The client refuses a request over its limit and sends nothing.
  auto big = client->Allocate(5000);
  big->Write(Bytes(5000, 1).data(), 5000);
  EXPECT_THROW(client->Send(big, true), ipc2::StreamError);
  // A reply at the limit goes out; one over it is answered with failure.
  dus::ScopedCapture capture;
  // The type byte counts towards the limit: 4095 payload bytes make a frame of exactly 4096, and
  // the 4096 asked for next would make 4097.
  auto fits = Call(client, kBigReply, IntBytes(4095));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 4095u);
  EXPECT_FALSE(Call(client, kBigReply, IntBytes(4096)).has_value());
  EXPECT_TRUE(AnyRecordContains(capture, "exceeds the message limit"));
  EXPECT_TRUE(Call(client, kEcho).has_value());
}

TEST(Ipc2Calls, LargeMessagesCrossInOnePiece) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  Bytes payload(3 * 1024 * 1024);
  // The pattern repeats only every 256 bytes, because 31 is odd, so most lost or shifted pieces
  // change the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  auto echo = Call(client, kEcho, payload);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, payload);
}

TEST(Ipc2Calls, IdleConnectionOutlivesTheHelloTimeout) {
  TempRuntimeDir dir;
  ScopedEnv hello("IPC2_HELLO_TIMEOUT_MS", "100");
  TestServer server;
  auto client = Connect();
  // Three times the hello timeout. The limit applies until the hello has arrived, and a connection
  // that is set up may stay silent longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Call(client, kEcho).has_value());
  EXPECT_EQ(server.connector->DisconnectedCount(), 0);
}

TEST(Ipc2Calls, RequestsSentRightBehindTheHelloAreServed) {
  TempRuntimeDir dir;
  TestServer server;
  RawClient raw(Endpoint());
  // All three frames leave in one write, so the server may read requests together with the hello.
  // It has to keep those bytes as the next frames and not drop them with the setup.
  ASSERT_TRUE(raw.Write(Concat({RawClient::FrameBytes(kHello, RawClient::HelloPayload("ULOGI", ModuleNames())),
                                RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, {1})),
                                RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, {2}))})));
  const std::uint8_t expected[] = {kWelcome, kReply, kReply};
  for (std::size_t i = 0; i < 3; ++i) {
    auto frame = raw.ReadFrame();
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(frame->type, expected[i]);
    if (i > 0) {
      // The index doubles as the expected payload: frame 1 must echo 1 and frame 2 must echo 2,
      // which also fixes the order of the replies.
      EXPECT_EQ(frame->payload, Bytes{static_cast<std::uint8_t>(i)});
    }
  }
}

TEST(Ipc2Calls, BadLimitSettingsFallBackToTheDefaultsWithARecord) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "soon");
  // Opened before the server and the client exist, so that it catches the record whichever of them
  // reads the setting first.
  dus::ScopedCapture capture;
  TestServer server;
  auto client = Connect();
  EXPECT_TRUE(Call(client, kEcho).has_value());
  EXPECT_TRUE(AnyRecordContains(capture, "IPC2_CALL_TIMEOUT_MS"));
}

}  // namespace
