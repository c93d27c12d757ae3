// Framing of the ipc2 wire protocol.
//
// Every message on a connection is one frame:
//   u32 length (little-endian) of what follows | u8 type | payload
// so length = 1 + payload size. A length of 0, a length over the limit of
// the receiving end, and an unknown type are protocol violations that end
// the connection.
//
// FrameReader reads frames from one socket through a small buffer, so a
// small frame usually costs one recv. A large payload is received into
// memory that grows with the bytes that came, queued ones included (never
// with what the length field claims), and that memory becomes its stream
// without another copy; a payload that has all but come is received straight
// into a stream of its size. SendFrame writes the header into the stream's
// headroom and sends header and payload with one call.
//
// After any result but Frame the reader's position is undefined and the
// connection is to be closed.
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

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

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
  unsigned char* Data() const { return allocation_.get() + offset_; }
  // An empty stream of `capacity` bytes over this memory, which is given up.
  std::shared_ptr<ByteStream> IntoStream(unsigned capacity) &&;

 private:
  static constexpr std::size_t kAliasSpan = 4096;
  std::unique_ptr<unsigned char[]> allocation_;
  std::size_t offset_;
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

class FrameReader {
 public:
  enum class Result {
    Frame,      // a frame is in
    End,        // the peer closed the connection between frames
    Timeout,    // no complete frame within the time given
    Failed,     // the socket failed (problem says how)
    Violation,  // a protocol violation (problem says which)
  };

  // `maxFrameBytes` bounds the length field of every frame read.
  FrameReader(Fd fd, std::uint32_t maxFrameBytes);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Reads the next frame within `timeout` (zero: no limit). On Frame,
  // `type` and `payload` (a stream of exactly the payload, read from its
  // start) are set; otherwise `problem` says what happened.
  Result Next(FrameType& type, std::shared_ptr<ByteStream>& payload, std::string& problem,
              std::chrono::milliseconds timeout);

 private:
  // Receives more bytes into the buffer; false with `result` set when none came.
  bool Fill(Result& result, std::string& problem);
  bool TimeLeft(std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout);
  // Receives a payload of `size` bytes, the first of them in the buffer,
  // into a stream of its own; empty with `result` set when it did not all
  // come.
  std::shared_ptr<ByteStream> ReceivePayload(unsigned size, std::chrono::steady_clock::time_point start,
                                             std::chrono::milliseconds timeout, Result& result,
                                             std::string& problem);
  // Receives into at[have, want); false with `result` set when the bytes
  // did not all come.
  bool ReceiveRest(unsigned char* at, std::size_t have, std::size_t want,
                   std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout,
                   Result& result, std::string& problem);

  static constexpr std::size_t kBufferSize = 4096;
  const Fd fd_;
  const std::uint32_t maxFrameBytes_;
  std::chrono::milliseconds socketTimeout_{0};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  unsigned char buffer_[kBufferSize];
};

}  // namespace vorn::proglibs::ipc2::detail
