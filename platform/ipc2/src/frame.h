// Framing of the ipc2 wire protocol.
//
// Every message on a connection is one frame:
//   u32 length (little-endian) of what follows | u8 type | payload
// so length = 1 + payload size. A length of 0, a length over the limit of
// the receiving end, and an unknown type are protocol violations that end
// the connection.
//
// FrameReader reads frames from one socket through a buffer of 4 KiB (16
// KiB once frames of that size came), so a frame shorter than that usually
// costs one recv. A large payload is received into
// memory that grows with the bytes that came, queued ones included (never
// with what the length field claims), and that memory becomes its stream
// without another copy; a payload that has all but come is received straight
// into a stream of its size. SendFrame writes the header into the stream's
// headroom and sends header and payload with one call, first making room
// for a large frame to go into the stream in one piece (RoomToSend).
//
// A frame must begin within the wait given and, once its first byte is in,
// be complete within the completion limit given, so a peer that drips a
// frame cannot hold the reader. The memory of a payload is charged to the
// reader's budget (when it has one) as it grows; a frame for which no
// memory can be had (the budget stays spent, or an allocation fails) is
// read to its end and dropped, and Next says Refused.
//
// After any result but Frame and Refused the reader's position is
// undefined and the connection is to be closed.
//
// Threading: a reader belongs to one thread at a time (the caller of Send,
// under the connection's call mutex, or the serving thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <ipc2/bytestream.h>

#include "budget.h"
#include "pollwait.h"
#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

class PayloadPool;

enum class FrameType : std::uint8_t { Hello = 1, Welcome = 2, Request = 3, Reply = 4, Failure = 5 };

constexpr unsigned kFrameHeaderSize = 5;
static_assert(kFrameHeaderSize <= ByteStream::kHeadroom, "the frame header fits the headroom");

// Memory for a payload of a frame, with a stream's headroom in front,
// received or written in place and then handed to its stream. The kernel
// keeps a large message in page-aligned chunks, the frame's first byte at
// the start of one, and a copy whose destination trails its source by a few
// bytes modulo 4 KiB runs at half speed (its stores falsely hold up the
// loads that follow: "4K aliasing"). So a large payload is placed half of
// 4 KiB off the frame's own page offsets, for at most 4 KiB of memory more.
class PayloadMemory {
 public:
  // Below this a copy is too short for the placement to pay.
  static constexpr std::size_t kPlaceFrom = 16 * 1024;

  explicit PayloadMemory(std::size_t capacity);
  // Memory an earlier PayloadMemory of `capacity` bytes gave up
  // (ReleaseAllocation), payload at `offset`.
  PayloadMemory(std::unique_ptr<unsigned char[]> allocation, std::size_t offset, std::size_t capacity);
  unsigned char* Data() const { return allocation_.get() + offset_; }
  std::size_t Capacity() const { return capacity_; }
  std::size_t Offset() const { return offset_; }
  // An empty stream of `capacity` bytes over this memory, which is given up.
  std::shared_ptr<ByteStream> IntoStream(unsigned capacity) &&;
  std::unique_ptr<unsigned char[]> ReleaseAllocation() && { return std::move(allocation_); }

 private:
  static constexpr std::size_t kAliasSpan = 4096;
  std::unique_ptr<unsigned char[]> allocation_;
  std::size_t offset_;
  std::size_t capacity_;
};

// An empty stream of `capacity` bytes for a frame's payload, a large one
// placed as PayloadMemory places it.
std::shared_ptr<ByteStream> MakePayloadStream(unsigned capacity);

// "hello", "welcome", ...; "type N" for other values.
std::string FrameTypeName(unsigned type);

// Sends `payload`'s written bytes as one frame of `type`. Returns 0 or the
// error of the failed send.
int SendFrame(Fd fd, FrameType type, ByteStream& payload);
// Sends `size` bytes as one frame of `type` (for short frames built on the
// stack). Returns 0 or the error.
int SendFrame(Fd fd, FrameType type, const void* data, std::size_t size);

// Sends a short frame (at most 250 bytes of payload) only as far as the
// socket takes it at once, never waiting; for a peer that is being turned
// away. Returns 0 or the errno.
int SendFrameNow(Fd fd, FrameType type, const void* data, std::size_t size);

class FrameReader {
 public:
  enum class Result {
    Frame,      // a frame is in
    End,        // the peer closed the connection between frames
    Timeout,    // no complete frame within the time given
    Failed,     // the socket failed (problem says how)
    Violation,  // a protocol violation (problem says which)
    Refused,    // a frame came, but no memory could be had for it; it was dropped
  };

  // `maxFrameBytes` bounds the length field of every frame read; payload
  // memory is charged to `budget` when there is one. A large payload is
  // placed in memory `pool` keeps, when it fits, and its memory goes back
  // there (no pool: fresh memory each time).
  FrameReader(Fd fd, std::uint32_t maxFrameBytes, std::shared_ptr<MemoryBudget> budget = nullptr,
              std::shared_ptr<PayloadPool> pool = nullptr);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next frame. It must be complete within `timeout` of the call
  // and within `completeWithin` of its first byte (zero: no limit). On
  // Frame, `type` and `payload` (a stream of exactly the payload, read from
  // its start) are set and `charge` (when given) holds the payload's
  // memory until the caller lets it go; otherwise `problem` says what
  // happened.
  Result Next(FrameType& type, std::shared_ptr<ByteStream>& payload, std::string& problem,
              std::chrono::milliseconds timeout, std::chrono::milliseconds completeWithin = {},
              MemoryCharge* charge = nullptr);
  // True when bytes of the next frame are already in the buffer.
  bool HasBuffered() const { return end_ > begin_; }
  // From now on, a wait for the next frame polls for at most `window`
  // before it blocks (PollWait).
  void PollBeforeBlocking(std::chrono::microseconds window) { poll_ = PollWait(window); }
  // Polls for the next frame's bytes as a wait would, without blocking:
  // true when some came into the buffer, or the stream ended or failed
  // (the next receive says so).
  bool PollNow();

 private:
  using Clock = std::chrono::steady_clock;
  // Receives more bytes into the buffer; false with `result` set when none came.
  bool Fill(Result& result, std::string& problem);
  // False once `deadline` has passed; otherwise bounds the next receive by it.
  bool TimeLeft(Clock::time_point deadline);
  // Receives a payload of `size` bytes, the first of them in the buffer,
  // into a stream of its own; empty with `result` set when it did not all
  // come or was refused.
  std::shared_ptr<ByteStream> ReceivePayload(unsigned size, Clock::time_point deadline, MemoryCharge& charge,
                                             Result& result, std::string& problem);
  // The work of ReceivePayload; `consumed` counts the payload bytes taken
  // off the buffer and the socket. Empty with `result` still Frame when no
  // memory could be charged.
  std::shared_ptr<ByteStream> ReceiveInto(unsigned size, std::size_t& consumed, Clock::time_point deadline,
                                          MemoryCharge& charge, Result& result, std::string& problem);
  // Receives into at[have, want); false with `result` set when the bytes
  // did not all come.
  bool ReceiveRest(unsigned char* at, std::size_t have, std::size_t want, Clock::time_point deadline,
                   Result& result, std::string& problem);
  // Reads and drops `size` more payload bytes, the buffered ones first;
  // Refused with `why` when they all came.
  Result Drop(std::size_t size, Clock::time_point deadline, const std::string& why, std::string& problem);

  // Grows the buffer after a frame over it came whole, when a larger one
  // would have taken it with one receive.
  void GrowAfter(std::uint32_t length);

  // The buffer starts small and, once a frame too short to be placed
  // (PayloadMemory) but over it came, grows so that such a frame comes with
  // its header in one receive: only the peer's bytes make it grow.
  static constexpr std::size_t kSmallBuffer = 4096;
  static constexpr std::size_t kLargeBuffer = PayloadMemory::kPlaceFrom + kFrameHeaderSize;
  // The least memory a payload over the small buffer starts with.
  static constexpr std::size_t kLeastGrowth = kSmallBuffer;
  const Fd fd_;
  const std::uint32_t maxFrameBytes_;
  const std::shared_ptr<MemoryBudget> budget_;
  const std::shared_ptr<PayloadPool> pool_;
  std::chrono::milliseconds socketTimeout_{0};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t capacity_ = kSmallBuffer;
  std::unique_ptr<unsigned char[]> buffer_;
  PollWait poll_;
};

}  // namespace vorn::proglibs::ipc2::detail
