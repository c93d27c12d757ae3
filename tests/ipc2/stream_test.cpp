// ByteStream bounds and the basic marshallers' byte forms.
#include <ipc2/bytestream.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/errors.h>
#include <ipc2/marshallers.h>

#include "testing.h"

// The replacement below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of the process passes here, so a test can see the
// largest one made while it watches.
namespace {
// Per thread, so allocations made by a helper thread such as the socket peer below stay out of the
// measurement.
thread_local bool g_watching = false;
thread_local std::size_t g_largest = 0;
}  // namespace

// The standard array form of new forwards here too, so buffers made with new[] are measured as
// well. A request for 0 bytes asks malloc for 1, since malloc(0) may return null, which would be
// taken for exhaustion.
void* operator new(std::size_t size) {
  if (g_watching && size > g_largest) g_largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized form are replaced, because memory from malloc must go back through
// free whichever one the compiler picks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ipc2 = vorn::proglibs::ipc2;
using Bytes = std::vector<unsigned char>;

// Starts at Data(), not at the read offset, so the result is the same before and after reads.
Bytes Written(const ipc2::ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Written()); }

// The stream counts as fully written and unread, ready for a decoder, and comes as the shared_ptr
// the marshallers take.
std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// With capacity 4 and 3 bytes written, a 2-byte write would need 5. It must fail as a whole: had
// it stored the 'd' that fits, the next one-byte write would find no room.
TEST(ByteStream, WritePastTheCapacityThrowsAndWritesNothing) {
  ipc2::ByteStream stream(4);
  stream.Write("abc", 3);
  EXPECT_THROW(stream.Write("de", 2), ipc2::StreamError);
  EXPECT_EQ(stream.Written(), 3u);
  stream.Write("d", 1);
  EXPECT_THROW(stream.Write("e", 1), ipc2::StreamError);
  EXPECT_EQ(Written(stream), (Bytes{'a', 'b', 'c', 'd'}));
  ipc2::ByteStream empty(0);
  EXPECT_THROW(empty.Write("x", 1), ipc2::StreamError);
  // Zero bytes fit in zero capacity, and the null source is acceptable because nothing is read
  // from it.
  EXPECT_NO_THROW(empty.Write(nullptr, 0));
}

TEST(ByteStream, ReadServesWrittenBytesOnlyAndThrowsPastThem) {
  ipc2::ByteStream stream(8);
  stream.Write("abcd", 4);
  EXPECT_EQ(*stream.Read(1), 'a');
  EXPECT_THROW(stream.Read(4), ipc2::StreamError) << "only 3 written bytes are left";
  EXPECT_EQ(stream.ReadOffset(), 1u) << "a failed read does not advance";
  EXPECT_EQ(stream.Remaining(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(stream.Read(3)), 3), "bcd");
  EXPECT_THROW(stream.Read(1), ipc2::StreamError);
  // The offset is 4 here, and 4 + UINT_MAX wraps to 3 in 32 bits, so a check that adds offset and
  // size would let this through. The size has to be compared with what remains.
  EXPECT_THROW(stream.Read(UINT_MAX), ipc2::StreamError);
  // The failed reads leave the stream usable: 4 of its 8 bytes are still free, and the new byte is
  // served from where reading stopped.
  stream.Write("e", 1);
  EXPECT_EQ(*stream.Read(1), 'e') << "bytes written later are served too";
  EXPECT_EQ(stream.Size(), 8u);
}

TEST(ByteStream, StreamMadeFromBytesIsWrittenAndUnread) {
  const Bytes bytes = {1, 2, 3};
  ipc2::ByteStream stream(bytes.data(), 3);
  EXPECT_EQ(stream.Size(), 3u);
  EXPECT_EQ(stream.Written(), 3u);
  EXPECT_EQ(stream.ReadOffset(), 0u);
  EXPECT_THROW(stream.Write("x", 1), ipc2::StreamError);
  // Committing is bound by the capacity just as writing is: all 3 bytes already count as written.
  EXPECT_THROW(stream.CommitWritten(1), ipc2::StreamError);
}

// Runs once with the payload directly behind the headroom and once further into the block.
// Headroom() must lie kHeadroom bytes before the payload in both cases, not at the start of the
// block.
TEST(ByteStream, AdoptedMemoryHoldsThePayloadAtTheOffsetGiven) {
  for (const std::size_t offset : {std::size_t{ipc2::ByteStream::kHeadroom}, std::size_t{2053}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    std::unique_ptr<unsigned char[]> memory(new unsigned char[offset + 5]);
    // Taken before the move below. Moving the unique_ptr leaves the memory where it is, so the
    // pointer can later show that Adopt made no copy.
    unsigned char* const payload = memory.get() + offset;
    std::memcpy(payload, "hel", 3);  // received in place before it became a stream
    auto stream = ipc2::ByteStream::Adopt(std::move(memory), offset, 5);
    EXPECT_EQ(stream->Data(), payload);
    EXPECT_EQ(stream->Headroom(), payload - ipc2::ByteStream::kHeadroom);
    EXPECT_EQ(stream->Size(), 5u);
    EXPECT_EQ(stream->Written(), 0u);
    // Counts the 3 bytes already in place as written without copying them. Write then appends at
    // position 3, which fills the stream to its 5 bytes.
    stream->CommitWritten(3);
    stream->Write("lo", 2);
    EXPECT_EQ(Written(*stream), (Bytes{'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stream->Read(5)), 5), "hello");
    EXPECT_THROW(stream->Write("x", 1), ipc2::StreamError);
    EXPECT_THROW(stream->CommitWritten(1), ipc2::StreamError);
    EXPECT_THROW(stream->Read(1), ipc2::StreamError);
  }
}

TEST(Marshallers, EncodeGivesTheLayoutAndDecodeTheValueBack) {
  // Each row wraps one marshaller's three calls in closures, so a single loop can check
  // marshallers of different value types.
  struct Row {
    const char* name;
    std::function<int()> sizeOf;
    std::function<void(std::shared_ptr<ipc2::ByteStream>)> encode;
    std::function<bool(std::shared_ptr<ipc2::ByteStream>)> decodesBack;
    Bytes expected;
  };
  // The closures outlive this call inside the row, so they capture the value by copy; a reference
  // to the parameter would dangle.
  auto intRow = [](const char* name, int v, Bytes expected) {
    return Row{name, [v] { return ipc2::IntMarshaller::SizeOf(v); },
               [v](auto s) { ipc2::IntMarshaller::Encode(s, v, nullptr); },
               [v](auto s) { return ipc2::IntMarshaller::Decode(s, nullptr) == v; }, expected};
  };
  auto byteRow = [](const char* name, unsigned char v, Bytes expected) {
    return Row{name, [v] { return ipc2::ByteMarshaller::SizeOf(v); },
               [v](auto s) { ipc2::ByteMarshaller::Encode(s, v, nullptr); },
               [v](auto s) { return ipc2::ByteMarshaller::Decode(s, nullptr) == v; }, expected};
  };
  auto stringRow = [](const char* name, std::string v, Bytes expected) {
    return Row{name, [v] { return ipc2::StringMarshaller::SizeOf(v); },
               [v](auto s) { ipc2::StringMarshaller::Encode(s, v, nullptr); },
               [v](auto s) { return ipc2::StringMarshaller::Decode(s, nullptr) == v; }, expected};
  };
  // 300 is 0x012c, so its little-endian length prefix is 2c 01 00 00. It is the one row whose
  // length needs more than the first byte.
  Bytes long300 = {0x2c, 0x01, 0, 0};
  long300.insert(long300.end(), 300, 'x');
  // Integers take 4 bytes, lowest byte first, negatives in two's complement. Strings put a 4-byte
  // count of bytes in front, so a zero inside the text is data and not an end; that row needs the
  // explicit length 3 to get its zero into the std::string at all.
  const Row rows[] = {
      intRow("int zero", 0, {0, 0, 0, 0}),
      intRow("int one", 1, {1, 0, 0, 0}),
      intRow("int minus one", -1, {0xff, 0xff, 0xff, 0xff}),
      intRow("int little-endian", 0x12345678, {0x78, 0x56, 0x34, 0x12}),
      intRow("int max", INT_MAX, {0xff, 0xff, 0xff, 0x7f}),
      intRow("int min", INT_MIN, {0, 0, 0, 0x80}),
      byteRow("byte zero", 0, {0}),
      byteRow("byte max", 255, {255}),
      stringRow("empty string", "", {0, 0, 0, 0}),
      stringRow("short string", "abc", {3, 0, 0, 0, 'a', 'b', 'c'}),
      stringRow("embedded zero", std::string("a\0b", 3), {3, 0, 0, 0, 'a', 0, 'b'}),
      stringRow("bytes outside ASCII", "\xff\x80", {2, 0, 0, 0, 0xff, 0x80}),
      stringRow("300 bytes", std::string(300, 'x'), long300),
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.sizeOf(), static_cast<int>(row.expected.size()));
    // The stream has exactly the size SizeOf reports, so an encoder that writes more throws, and
    // one that writes less fails the comparison with the expected bytes.
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(row.sizeOf()));
    row.encode(stream);
    EXPECT_EQ(Written(*stream), row.expected);
    EXPECT_TRUE(row.decodesBack(stream));
    // The decoder must consume the whole encoding, or the next value in a message would be read
    // from the wrong place.
    EXPECT_EQ(stream->Remaining(), 0u);
  }
}

TEST(Marshallers, DecodingPastTheEndThrowsStreamError) {
  // An int needs 4 bytes and finds 3; the byte finds none; the string ends inside its own length
  // prefix.
  EXPECT_THROW(ipc2::IntMarshaller::Decode(StreamOf({1, 2, 3}), nullptr), ipc2::StreamError);
  EXPECT_THROW(ipc2::ByteMarshaller::Decode(StreamOf({}), nullptr), ipc2::StreamError);
  EXPECT_THROW(ipc2::StringMarshaller::Decode(StreamOf({1, 0}), nullptr), ipc2::StreamError);
  // Three bytes of room are too few for an int, and also for an empty string, whose length prefix
  // alone takes 4.
  auto full = std::make_shared<ipc2::ByteStream>(3);
  EXPECT_THROW(ipc2::IntMarshaller::Encode(full, 7, nullptr), ipc2::StreamError);
  EXPECT_THROW(ipc2::StringMarshaller::Encode(full, "", nullptr), ipc2::StreamError);
}

TEST(Marshallers, StringLengthBeyondTheBytesLeftIsRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The lengths read as 4 with 3 bytes left, 2147483647, -5, and 268435456 with nothing left. The
  // negative one matters because, converted to an unsigned size, it would turn into a huge
  // request.
  const Case cases[] = {
      {"one byte short", {4, 0, 0, 0, 'a', 'b', 'c'}},
      {"largest positive length", {0xff, 0xff, 0xff, 0x7f, 'a'}},
      {"negative length", {0xfb, 0xff, 0xff, 0xff, 'a', 'b'}},
      {"length with nothing after it", {0, 0, 0, 0x10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = StreamOf(c.bytes);
    // Reset after the stream was built, so the copy of the input does not count. Watching ends
    // before the EXPECT lines, which may allocate for their own messages.
    g_largest = 0;
    g_watching = true;
    bool threw = false;
    try {
      ipc2::StringMarshaller::Decode(stream, nullptr);
    } catch (const ipc2::StreamError&) {
      threw = true;
    }
    g_watching = false;
    EXPECT_TRUE(threw);
    EXPECT_LT(g_largest, 256u) << "only the exception's own text was allocated";
  }
}

TEST(FrameReading, MemoryFollowsTheBytesThatCameNotTheLengthField) {
  // A hello that claims 16 MiB and brings far fewer bytes, served on this
  // thread: no allocation may pass twice the bytes that came, plus the
  // reader's first 4 KiB, whether they sit in its buffer or are still
  // queued on the socket.
  const std::uint32_t claimed = 16u * 1024u * 1024u;
  // With the 5 bytes in front, 4091 makes a frame of exactly 4096 bytes, so one size sits right on
  // the 4 KiB boundary and the others lie on either side of it.
  for (const std::size_t brought : {std::size_t{50}, std::size_t{4091}, std::size_t{20000}, std::size_t{150000}}) {
    SCOPED_TRACE(std::to_string(brought) + " bytes brought");
    // The length goes out lowest byte first: 16 MiB is 0x01000000, sent as 00 00 00 01. The fifth
    // byte is the message type.
    Bytes frame = {static_cast<unsigned char>(claimed), static_cast<unsigned char>(claimed >> 8),
                   static_cast<unsigned char>(claimed >> 16), static_cast<unsigned char>(claimed >> 24), 1};
    frame.resize(frame.size() + brought, 0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Sending needs its own thread: a large frame may not fit the socket's buffer, and send would
    // then block before anyone reads. The shutdown at the end lets the reader see the end of the
    // stream instead of waiting for the rest of the claimed length.
    std::thread peer([&] {
      std::size_t done = 0;
      while (done < frame.size()) {
        // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a closed reader into
        // an error return, where SIGPIPE would end the test process.
        const ssize_t n = ::send(fds[0], frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fds[0], SHUT_WR);
    });
    ipc2::detail::ServeOptions options;
    g_largest = 0;
    g_watching = true;
    // Runs on the watching thread, so the reader's allocations reach g_largest.
    ipc2::detail::ServeConnectedSocket(fds[1], options);
    g_watching = false;
    peer.join();
    ::close(fds[0]);
    // For 50 bytes the bound is 8292 and for 150000 it is 308192, both far below the 16777216
    // claimed, so a buffer sized by the length field fails in every round.
    EXPECT_LE(g_largest, 2 * brought + 8192);
  }
}

}  // namespace
