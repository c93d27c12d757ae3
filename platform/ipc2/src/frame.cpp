#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

void PutHeader(unsigned char* at, std::uint32_t length, FrameType type) {
  at[0] = static_cast<unsigned char>(length);
  at[1] = static_cast<unsigned char>(length >> 8);
  at[2] = static_cast<unsigned char>(length >> 16);
  at[3] = static_cast<unsigned char>(length >> 24);
  at[4] = static_cast<unsigned char>(type);
}

std::uint32_t GetLength(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

}  // namespace

PayloadMemory::PayloadMemory(std::size_t capacity) : offset_(ByteStream::kHeadroom) {
  const bool place = capacity >= kPlaceFrom;
  allocation_.reset(new unsigned char[ByteStream::kHeadroom + capacity + (place ? kAliasSpan - 1 : 0)]);
  if (place) {
    const std::uintptr_t frameStart = reinterpret_cast<std::uintptr_t>(Data()) - kFrameHeaderSize;
    offset_ += (kAliasSpan + kAliasSpan / 2 - frameStart % kAliasSpan) % kAliasSpan;
  }
}

std::shared_ptr<ByteStream> PayloadMemory::IntoStream(unsigned capacity) && {
  return ByteStream::Adopt(std::move(allocation_), offset_, capacity);
}

std::shared_ptr<ByteStream> MakePayloadStream(unsigned capacity) {
  if (capacity < PayloadMemory::kPlaceFrom) return std::make_shared<ByteStream>(capacity);
  return PayloadMemory(capacity).IntoStream(capacity);
}

std::string FrameTypeName(unsigned type) {
  switch (type) {
    case 1: return "hello";
    case 2: return "welcome";
    case 3: return "request";
    case 4: return "reply";
    case 5: return "failure";
    default: return "type " + std::to_string(type);
  }
}

int SendFrame(Fd fd, FrameType type, ByteStream& payload) {
  unsigned char* header = payload.Data() - kFrameHeaderSize;
  PutHeader(header, payload.Written() + 1, type);
  return SendAll(fd, header, kFrameHeaderSize + std::size_t{payload.Written()});
}

int SendFrame(Fd fd, FrameType type, const void* data, std::size_t size) {
  unsigned char small[256];
  if (size + kFrameHeaderSize <= sizeof small) {
    PutHeader(small, static_cast<std::uint32_t>(size + 1), type);
    if (size != 0) std::memcpy(small + kFrameHeaderSize, data, size);
    return SendAll(fd, small, size + kFrameHeaderSize);
  }
  ByteStream stream(data, static_cast<unsigned>(size));
  return SendFrame(fd, type, stream);
}

FrameReader::FrameReader(Fd fd, std::uint32_t maxFrameBytes) : fd_(fd), maxFrameBytes_(maxFrameBytes) {}

bool FrameReader::Fill(Result& result, std::string& problem) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == kBufferSize) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const long got = RecvSome(fd_, buffer_ + end_, kBufferSize - end_);
  if (got > 0) {
    end_ += static_cast<std::size_t>(got);
    return true;
  }
  if (got == 0) {
    result = begin_ == end_ ? Result::End : Result::Violation;
    problem = begin_ == end_ ? "the peer closed the connection"
                             : "the connection ended inside a frame header";
  } else if (got == kReceiveTimedOut) {
    result = Result::Timeout;
    problem = "no complete frame in time";
  } else {
    result = Result::Failed;
    problem = SystemMessage("receive failed", static_cast<int>(-got));
  }
  return false;
}

bool FrameReader::TimeLeft(std::chrono::steady_clock::time_point start,
                           std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) return true;
  const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start);
  if (left.count() <= 0) return false;
  if (left < socketTimeout_) {
    SetReceiveTimeout(fd_, left);
    socketTimeout_ = left;
  }
  return true;
}

bool FrameReader::ReceiveRest(unsigned char* at, std::size_t have, std::size_t want,
                              std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout,
                              Result& result, std::string& problem) {
  while (have < want) {
    if (!TimeLeft(start, timeout)) {
      result = Result::Timeout;
      problem = "no complete frame in time";
      return false;
    }
    const long got = RecvSome(fd_, at + have, want - have);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      result = Result::Violation;
      problem = "the connection ended inside a frame (" + std::to_string(have) + " payload bytes came)";
      return false;
    } else if (got == kReceiveTimedOut) {
      result = Result::Timeout;
      problem = "no complete frame in time";
      return false;
    } else {
      result = Result::Failed;
      problem = SystemMessage("receive failed", static_cast<int>(-got));
      return false;
    }
  }
  return true;
}

std::shared_ptr<ByteStream> FrameReader::ReceivePayload(unsigned size,
                                                        std::chrono::steady_clock::time_point start,
                                                        std::chrono::milliseconds timeout, Result& result,
                                                        std::string& problem) {
  const std::size_t buffered = std::min<std::size_t>(end_ - begin_, size);
  if (buffered == size || size <= kBufferSize) {
    auto stream = std::make_shared<ByteStream>(size);
    if (buffered != 0) std::memcpy(stream->Data(), buffer_ + begin_, buffered);
    begin_ += buffered;
    if (!ReceiveRest(stream->Data(), buffered, size, start, timeout, result, problem)) return nullptr;
    stream->CommitWritten(size);
    return stream;
  }
  // A large payload: memory grows with the bytes that came (those in the
  // buffer and those queued on the socket), at most twice them, never with
  // what the length field says, so a peer cannot make us allocate for bytes
  // it never sends. When the payload has mostly come, as it has unless the
  // peer sends slowly, the first memory is the stream's own and the rest is
  // received straight into it.
  std::size_t capacity =
      std::min<std::size_t>(size, std::max<std::size_t>(kBufferSize, 2 * (buffered + QueuedBytes(fd_))));
  PayloadMemory memory(capacity);
  std::memcpy(memory.Data(), buffer_ + begin_, buffered);
  begin_ += buffered;
  std::size_t have = buffered;
  for (;;) {
    if (!ReceiveRest(memory.Data(), have, capacity, start, timeout, result, problem)) return nullptr;
    have = capacity;
    if (have == size) break;
    capacity = std::min<std::size_t>(size, std::max(2 * have, have + QueuedBytes(fd_)));
    PayloadMemory larger(capacity);
    std::memcpy(larger.Data(), memory.Data(), have);
    memory = std::move(larger);
  }
  auto stream = std::move(memory).IntoStream(size);
  stream->CommitWritten(size);
  return stream;
}

FrameReader::Result FrameReader::Next(FrameType& type, std::shared_ptr<ByteStream>& payload,
                                      std::string& problem, std::chrono::milliseconds timeout) {
  if (socketTimeout_ != timeout) {
    SetReceiveTimeout(fd_, timeout);
    socketTimeout_ = timeout;
  }
  const auto start = timeout.count() != 0 ? std::chrono::steady_clock::now()
                                          : std::chrono::steady_clock::time_point{};
  Result result = Result::Frame;
  bool first = true;
  while (end_ - begin_ < kFrameHeaderSize) {
    if (!first && !TimeLeft(start, timeout)) {
      problem = "no complete frame in time";
      return Result::Timeout;
    }
    first = false;
    if (!Fill(result, problem)) return result;
  }
  const std::uint32_t length = GetLength(buffer_ + begin_);
  const unsigned rawType = buffer_[begin_ + 4];
  if (length == 0) {
    problem = "frame without a type (length 0)";
    return Result::Violation;
  }
  if (length > maxFrameBytes_) {
    problem = "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
              std::to_string(maxFrameBytes_) + " bytes";
    return Result::Violation;
  }
  if (rawType < 1 || rawType > 5) {
    problem = "unknown frame type " + std::to_string(rawType);
    return Result::Violation;
  }
  begin_ += kFrameHeaderSize;
  std::shared_ptr<ByteStream> stream = ReceivePayload(length - 1, start, timeout, result, problem);
  if (!stream) return result;
  type = static_cast<FrameType>(rawType);
  payload = std::move(stream);
  return Result::Frame;
}

}  // namespace vorn::proglibs::ipc2::detail
