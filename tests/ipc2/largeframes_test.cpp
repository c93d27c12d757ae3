// Frames larger than the reader's 16 KiB buffer, sent whole or in pieces
// with pauses between them, as a slow or busy peer sends them: the server
// must put each payload together byte for byte, whatever the pieces, and
// read nothing of the frame behind it. And the memory of large payloads,
// which a connection keeps for its next one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dus/dus.h>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// Echo argument bytes that show a misplaced or lost piece.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  // The product runs through all 256 byte values, since 131 is odd, and would repeat every 256
  // bytes by itself; i / 251 adds one more every 251 bytes to break that. Byte 0 is 0, but byte
  // 256 is 0 + 1 = 1, so a piece misplaced by 256 bytes shows.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 251);
  return bytes;
}

// Writes `bytes` in pieces of the sizes given (the last one repeated until
// all are out), pausing between them.
bool WriteInPieces(RawClient& client, const Bytes& bytes, const std::vector<std::size_t>& pieces,
                   std::chrono::milliseconds pause) {
  std::size_t done = 0;
  // `pieces` must hold at least one size, and its last must not be zero, or the loop would never
  // get to the end. With {5, 1 << 20} and a 65550-byte frame it writes 5 bytes, then min(1048576,
  // 65545) = 65545.
  for (std::size_t i = 0; done < bytes.size(); ++i) {
    const std::size_t piece = std::min(pieces[std::min(i, pieces.size() - 1)], bytes.size() - done);
    if (!client.Write(Bytes(bytes.begin() + done, bytes.begin() + done + piece))) return false;
    done += piece;
    // No pause follows the last piece, so the caller goes on to read the reply at once.
    if (done < bytes.size()) std::this_thread::sleep_for(pause);
  }
  return true;
}

TEST(Ipc2LargeFrames, PayloadsInAnyPiecesAreEchoedByteForByte) {
  constexpr std::size_t kHeader = 5 + 9;  // frame header, then object id, module id, method id
  struct Case {
    const char* name;
    // The payload is 9 bytes longer than this, for the ids in front of the arguments: 16 * 1024 -
    // 9 argument bytes make a payload of exactly 16384.
    std::size_t argBytes;
    std::vector<std::size_t> pieces;
    std::chrono::milliseconds pause;
  };
  // A piece of 1 << 20 is larger than what is left of any frame it is used for, so it means "all
  // the rest in one write". The straddling pieces end at 4090, 8190, 16381 and 32766 bytes of the
  // frame, each just short of a power of two, so the next piece crosses it. The last case adds
  // kHeader to its first piece so that exactly half of the arguments, 524288 bytes, is out before
  // the pause.
  const Case cases[] = {
      {"just under 4 KiB, whole", 4096 - 9 - 1, {1 << 20}, std::chrono::milliseconds(0)},
      {"one byte over 4 KiB, whole", 4097 - 9, {1 << 20}, std::chrono::milliseconds(0)},
      {"the buffer full, whole", 16 * 1024 - 9, {1 << 20}, std::chrono::milliseconds(0)},
      {"one byte over the buffer, whole", 16 * 1024 + 1 - 9, {1 << 20}, std::chrono::milliseconds(0)},
      {"64 KiB, whole", 64 * 1024, {1 << 20}, std::chrono::milliseconds(0)},
      {"header alone, then the rest", 64 * 1024, {5, 1 << 20}, std::chrono::milliseconds(5)},
      {"a full buffer, then the rest", 100 * 1000, {4096, 1 << 20}, std::chrono::milliseconds(5)},
      {"trickling in 1000-byte pieces", 30 * 1000, {1000}, std::chrono::milliseconds(1)},
      {"pieces that straddle every doubling", 70 * 1000, {4090, 4100, 8191, 16385, 1 << 20},
       std::chrono::milliseconds(2)},
      {"half, then the other half", 1 << 20, {(1 << 19) + kHeader, 1 << 20}, std::chrono::milliseconds(5)},
  };
  TempRuntimeDir dir;
  TestServer server;
  RawClient client(Endpoint());
  ASSERT_TRUE(client.Handshake());
  // All cases share one connection: a byte too many or too few read for one frame would be taken
  // for the header of the next, and the following case would fail as well. That is why a failed
  // write or a missing reply ends the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes args = Pattern(c.argBytes);
    ASSERT_TRUE(WriteInPieces(client, RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, args)),
                              c.pieces, c.pause));
    const auto reply = client.ReadFrame(std::chrono::milliseconds(10000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kReply);
    EXPECT_TRUE(reply->payload == args) << "the echo differs from the " << args.size() << " bytes sent";
  }
}

TEST(Ipc2LargeFrames, FrameSentRightBehindALargeOneIsServedOnItsOwn) {
  // Both frames in one write: the large payload must end where its length
  // says, and the small frame behind it must come out as a call of its own.
  TempRuntimeDir dir;
  TestServer server;
  RawClient client(Endpoint());
  ASSERT_TRUE(client.Handshake());
  for (const std::size_t large : {std::size_t{5000}, std::size_t{64 * 1024}, std::size_t{300 * 1000}}) {
    SCOPED_TRACE(std::to_string(large) + " bytes in front");
    const Bytes first = Pattern(large);
    const Bytes second = {7, 8, 9};
    const Bytes both = Concat({RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, first)),
                               RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, second))});
    // The main thread reads replies while this one writes. Written and read on one thread, up to
    // 300 KB could block both ends: the client in its write, the server in sending an echo that
    // nobody reads.
    std::thread writer([&] { EXPECT_TRUE(client.Write(both)); });
    const auto one = client.ReadFrame(std::chrono::milliseconds(10000));
    const auto two = client.ReadFrame(std::chrono::milliseconds(10000));
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    writer.join();
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(one->type, kReply);
    EXPECT_TRUE(one->payload == first);
    EXPECT_EQ(two->type, kReply);
    EXPECT_EQ(two->payload, second);
  }
}

TEST(Ipc2LargeFrames, ClientStreamsOfEverySizeHoldExactlyTheirBytes) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  EXPECT_THROW(client->Allocate(-1), ipc2::StreamError);
  // Sizes on both sides of 16 KiB, and the empty stream, for which the write below has length 0
  // and the very first byte is already one too many.
  for (const int size : {0, 100, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 1, 200 * 1000}) {
    SCOPED_TRACE("Allocate(" + std::to_string(size) + ")");
    auto stream = client->Allocate(size);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->Size(), static_cast<unsigned>(size));
    EXPECT_EQ(stream->Written(), 0u);
    const Bytes bytes = Pattern(static_cast<std::size_t>(size));
    stream->Write(bytes.data(), static_cast<unsigned>(size));
    // A stream does not grow: it is full to its Size() now, and the refused byte must leave what
    // was written before untouched, as the next line checks.
    EXPECT_THROW(stream->Write("x", 1), ipc2::StreamError);
    EXPECT_EQ(Bytes(stream->Data(), stream->Data() + stream->Written()), bytes);
    // The same size as a call's arguments, echoed through the server.
    if (size >= 9) {
      // The 9 bytes of ids count toward the payload, so 16385 here gives 16376 argument bytes and
      // a request payload of 16385 again.
      const Bytes args = Pattern(static_cast<std::size_t>(size - 9));
      const auto echo = Call(client, kEcho, args);
      ASSERT_TRUE(echo);
      EXPECT_TRUE(*echo == args);
    }
  }
}

std::uintptr_t AddressIn(const std::optional<Bytes>& reply) {
  std::uintptr_t address = 0;
  if (!reply || reply->size() != 8) return 0;
  // The address comes lowest byte first, so it is put together from the last byte down: {0x10,
  // 0x20, 0, 0, 0, 0, 0, 0} gives 0x2010. A missing reply or one of another size gives 0, which
  // callers take as failure.
  for (int i = 7; i >= 0; --i) address = address << 8 | (*reply)[static_cast<std::size_t>(i)];
  return address;
}

TEST(Ipc2LargeFrames, ServedConnectionPlacesALargeRequestInTheMemoryOfTheLastOneThatFits) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  auto where = [&](std::size_t argBytes) { return AddressIn(Call(client, kWhere, Bytes(argBytes, 1))); };
  const std::uintptr_t first = where(64 * 1024);
  // Without this check two failed calls would compare equal, 0 to 0, and the test would pass on
  // nothing.
  ASSERT_NE(first, 0u);
  EXPECT_EQ(where(64 * 1024), first) << "the same size goes where the last one was";
  EXPECT_EQ(where(20 * 1024), first) << "a smaller one fits there too";
  const std::uintptr_t larger = where(256 * 1024);
  EXPECT_NE(larger, 0u);
  EXPECT_EQ(where(256 * 1024), larger) << "a larger one got memory of its own, kept from then on";
  EXPECT_NE(where(100), 0u) << "small requests are served as before";
}

TEST(Ipc2LargeFrames, ClientPlacesALargeRequestInTheMemoryOfTheLastOneOnceThatIsFree) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  // The stream is a temporary and is gone at the end of this statement. `first` is kept as an
  // address to compare with and must not be read through.
  const unsigned char* first = client->Allocate(64 * 1024)->Data();
  EXPECT_EQ(client->Allocate(64 * 1024)->Data(), first) << "the first stream is gone, its memory is free";
  auto held = client->Allocate(64 * 1024);
  EXPECT_EQ(held->Data(), first);
  auto second = client->Allocate(64 * 1024);
  EXPECT_NE(second->Data(), held->Data()) << "memory of a live stream is never given out again";
  const Bytes bytes = Pattern(64 * 1024);
  held->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  second->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_EQ(Bytes(held->Data(), held->Data() + held->Written()), bytes);
  // Streams that outlive their connection are freed on their own.
  client.reset();
  held.reset();
  second.reset();
}

TEST(Ipc2LargeFrames, IdleConnectionLetsGoOfItsLargeBufferAndServesOnAfterwards) {
  TempRuntimeDir dir;
  // Set before the server and the client are made, so that both start with the 20 ms limit. The 60
  // ms sleep at the end of each round is three times that, so rounds 1 and 2 start on a connection
  // that has been idle past it.
  ScopedEnv idle("IPC2_BUFFER_IDLE_MS", "20");
  TestServer server;
  auto client = Connect();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Bytes args = Pattern(200 * 1000);
    const auto echo = Call(client, kEcho, args);
    ASSERT_TRUE(echo);
    EXPECT_TRUE(*echo == args);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

TEST(Ipc2LargeFrames, BufferIdleSettingHoldsAtItsBoundsAndFallsBackPastThem) {
  struct Case {
    const char* value;
    bool accepted;
  };
  // The accepted range is 1 to 86400000 ms, a full day, both included. A value outside it or one
  // that is no number leaves the connection working and is reported in a record that names the
  // setting.
  const Case cases[] = {{"1", true}, {"86400000", true}, {"0", false}, {"86400001", false}, {"soon", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempRuntimeDir dir;
    ScopedEnv idle("IPC2_BUFFER_IDLE_MS", c.value);
    // Stands before the server and the client, so that a record written while either starts is
    // caught too.
    dus::ScopedCapture capture;
    TestServer server;
    auto client = Connect();
    EXPECT_TRUE(Call(client, kEcho, Pattern(20 * 1000)).has_value());
    EXPECT_EQ(AnyRecordContains(capture, "IPC2_BUFFER_IDLE_MS"), !c.accepted);
  }
}

}  // namespace
