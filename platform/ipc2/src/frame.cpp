#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include "payloadpool.h"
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

// A little under the usual default send buffer of a Unix socket (208 KiB).
constexpr std::size_t kSendInOnePieceFrom = 192 * 1024;

}  // namespace

PayloadMemory::PayloadMemory(std::size_t capacity) : offset_(ByteStream::kHeadroom), capacity_(capacity) {
  const bool place = capacity >= kPlaceFrom;
  allocation_.reset(new unsigned char[ByteStream::kHeadroom + capacity + (place ? kAliasSpan - 1 : 0)]);
  if (place) {
    const std::uintptr_t frameStart = reinterpret_cast<std::uintptr_t>(Data()) - kFrameHeaderSize;
    offset_ += (kAliasSpan + kAliasSpan / 2 - frameStart % kAliasSpan) % kAliasSpan;
  }
}

PayloadMemory::PayloadMemory(std::unique_ptr<unsigned char[]> allocation, std::size_t offset, std::size_t capacity)
    : allocation_(std::move(allocation)), offset_(offset), capacity_(capacity) {}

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
  const std::size_t size = kFrameHeaderSize + std::size_t{payload.Written()};
  // Past the default send buffer a frame would cross in turns, each costing
  // a wake-up of the sleeping end: about twice the time at 1 MiB.
  if (size > kSendInOnePieceFrom) RoomToSend(fd, size);
  return SendAll(fd, header, size);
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

int SendFrameNow(Fd fd, FrameType type, const void* data, std::size_t size) {
  unsigned char small[256];
  size = std::min(size, sizeof small - kFrameHeaderSize);
  PutHeader(small, static_cast<std::uint32_t>(size + 1), type);
  if (size != 0) std::memcpy(small + kFrameHeaderSize, data, size);
  return SendWithoutWaiting(fd, small, size + kFrameHeaderSize);
}

FrameReader::FrameReader(Fd fd, std::uint32_t maxFrameBytes, std::shared_ptr<MemoryBudget> budget,
                         std::shared_ptr<PayloadPool> pool)
    : fd_(fd),
      maxFrameBytes_(maxFrameBytes),
      budget_(std::move(budget)),
      pool_(std::move(pool)),
      buffer_(new unsigned char[kSmallBuffer]) {}

void FrameReader::GrowAfter(std::uint32_t length) {
  if (capacity_ == kLargeBuffer || std::size_t{length} + 4 <= capacity_ || std::size_t{length} + 4 > kLargeBuffer) return;
  std::unique_ptr<unsigned char[]> larger(new unsigned char[kLargeBuffer]);
  std::memcpy(larger.get(), buffer_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buffer_ = std::move(larger);
  capacity_ = kLargeBuffer;
}

bool FrameReader::PollNow() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == capacity_) return true;
  const long got = poll_.Receive(fd_, buffer_.get() + end_, capacity_ - end_);
  if (got > 0) end_ += static_cast<std::size_t>(got);
  return got != kNothingToReceive;
}

bool FrameReader::Fill(Result& result, std::string& problem) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == capacity_) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Waiting for a frame: poll a moment before blocking.
  long got = begin_ == end_ ? poll_.Receive(fd_, buffer_.get() + end_, capacity_ - end_) : kNothingToReceive;
  if (got == kNothingToReceive) got = RecvSome(fd_, buffer_.get() + end_, capacity_ - end_);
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

bool FrameReader::TimeLeft(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  // Lowered only when it is well off, so that a frame that comes in many
  // pieces costs few extra system calls; a receive may end a little late.
  if (socketTimeout_.count() == 0 || left < socketTimeout_ - socketTimeout_ / 8) {
    SetReceiveTimeout(fd_, left);
    socketTimeout_ = left;
  }
  return true;
}

bool FrameReader::ReceiveRest(unsigned char* at, std::size_t have, std::size_t want, Clock::time_point deadline,
                              Result& result, std::string& problem) {
  while (have < want) {
    if (!TimeLeft(deadline)) {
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

FrameReader::Result FrameReader::Drop(std::size_t size, Clock::time_point deadline, const std::string& why,
                                      std::string& problem) {
  const std::size_t buffered = std::min(end_ - begin_, size);
  begin_ += buffered;
  size -= buffered;
  Result result = Result::Refused;
  if (size > 0) {
    // The buffer is empty here: it takes the dropped bytes.
    begin_ = end_ = 0;
    while (size > 0) {
      const std::size_t chunk = std::min(size, capacity_);
      if (!ReceiveRest(buffer_.get(), 0, chunk, deadline, result, problem)) return result;
      size -= chunk;
    }
  }
  problem = why;
  return Result::Refused;
}

std::shared_ptr<ByteStream> FrameReader::ReceiveInto(unsigned size, std::size_t& consumed, Clock::time_point deadline,
                                                     MemoryCharge& charge, Result& result, std::string& problem) {
  const std::size_t buffered = std::min<std::size_t>(end_ - begin_, size);
  // The whole payload is charged before any of it is received: a frame
  // that waits for memory holds none, so frames waiting on each other's
  // halves cannot lock the budget up. It waits for part of the frame's time
  // only: the rest is left to read the frame to its end.
  const auto now = Clock::now();
  const auto memoryDeadline = deadline == Clock::time_point::max() ? now : now + (deadline - now) / 2;
  if (!charge.Resize(size, memoryDeadline)) return nullptr;
  if (size <= kSmallBuffer || buffered == size) {
    auto stream = std::make_shared<ByteStream>(size);
    if (buffered != 0) std::memcpy(stream->Data(), buffer_.get() + begin_, buffered);
    begin_ += buffered;
    consumed = buffered;
    if (!ReceiveRest(stream->Data(), buffered, size, deadline, result, problem)) return nullptr;
    stream->CommitWritten(size);
    return stream;
  }
  // A large payload goes into the memory the connection kept from its last
  // one when it fits: that is the connection's already.
  // It is charged like any other while it holds a payload.
  if (pool_ && pool_->Kept() >= size) {
    if (std::optional<PayloadMemory> kept = pool_->Take(size)) {
      std::memcpy(kept->Data(), buffer_.get() + begin_, buffered);
      begin_ += buffered;
      consumed = buffered;
      if (!ReceiveRest(kept->Data(), buffered, size, deadline, result, problem)) return nullptr;
      consumed = size;
      auto stream = pool_->IntoStream(std::move(*kept), size);
      stream->CommitWritten(size);
      return stream;
    }
  }
  // Otherwise memory grows with the bytes that came (those in the buffer
  // and those queued on the socket), at most twice them, never with what
  // the length field says, so a peer cannot make us allocate for bytes it
  // never sends. When the payload has mostly come, as it has unless the
  // peer sends slowly, the first memory is the stream's own and the rest is
  // received straight into it.
  std::size_t capacity =
      std::min<std::size_t>(size, std::max<std::size_t>(kLeastGrowth, 2 * (buffered + QueuedBytes(fd_))));
  PayloadMemory memory(capacity);
  std::memcpy(memory.Data(), buffer_.get() + begin_, buffered);
  begin_ += buffered;
  consumed = buffered;
  std::size_t have = buffered;
  for (;;) {
    if (!ReceiveRest(memory.Data(), have, capacity, deadline, result, problem)) return nullptr;
    have = consumed = capacity;
    if (have == size) break;
    capacity = std::min<std::size_t>(size, std::max(2 * have, have + QueuedBytes(fd_)));
    PayloadMemory larger(capacity);
    std::memcpy(larger.Data(), memory.Data(), have);
    memory = std::move(larger);
  }
  auto stream = pool_ ? pool_->IntoStream(std::move(memory), size) : std::move(memory).IntoStream(size);
  stream->CommitWritten(size);
  return stream;
}

std::shared_ptr<ByteStream> FrameReader::ReceivePayload(unsigned size, Clock::time_point deadline,
                                                        MemoryCharge& charge, Result& result, std::string& problem) {
  std::size_t consumed = 0;
  std::string why;
  try {
    std::shared_ptr<ByteStream> stream = ReceiveInto(size, consumed, deadline, charge, result, problem);
    if (stream || result != Result::Frame) return stream;
    why = "no request memory for a frame of " + std::to_string(size) + " bytes (" +
          std::to_string(budget_ ? budget_->InUse() : 0) + " of " + std::to_string(budget_ ? budget_->Limit() : 0) +
          " bytes in use)";
  } catch (const std::bad_alloc&) {
    why = "no memory for a frame of " + std::to_string(size) + " bytes";
  }
  // The frame is read to its end and dropped, so the connection stays in
  // step and only this request fails.
  charge.Reset();
  result = Drop(size - consumed, deadline, why, problem);
  return nullptr;
}

FrameReader::Result FrameReader::Next(FrameType& type, std::shared_ptr<ByteStream>& payload, std::string& problem,
                                      std::chrono::milliseconds timeout, std::chrono::milliseconds completeWithin,
                                      MemoryCharge* charge) {
  const auto entry = Clock::now();
  Clock::time_point deadline = timeout.count() != 0 ? entry + timeout : Clock::time_point::max();
  const auto startFrame = [&](Clock::time_point firstByte) {
    if (completeWithin.count() != 0) deadline = std::min(deadline, firstByte + completeWithin);
  };
  Result result = Result::Frame;
  if (begin_ == end_) {
    // Waiting for a frame to begin: as long as `timeout` allows.
    if (socketTimeout_ != timeout) {
      SetReceiveTimeout(fd_, timeout);
      socketTimeout_ = timeout;
    }
    if (!Fill(result, problem)) return result;
    startFrame(Clock::now());
  } else {
    startFrame(entry);
  }
  while (end_ - begin_ < kFrameHeaderSize) {
    if (!TimeLeft(deadline)) {
      problem = "no complete frame in time";
      return Result::Timeout;
    }
    if (!Fill(result, problem)) return result == Result::End ? Result::Violation : result;
  }
  const std::uint32_t length = GetLength(buffer_.get() + begin_);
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
  MemoryCharge local(budget_);
  MemoryCharge& held = charge != nullptr ? *charge : local;
  if (charge != nullptr) *charge = MemoryCharge(budget_);
  std::shared_ptr<ByteStream> stream = ReceivePayload(length - 1, deadline, held, result, problem);
  if (!stream) {
    held.Reset();
    if (result == Result::Frame) result = Result::Refused;
    return result;
  }
  GrowAfter(length);
  type = static_cast<FrameType>(rawType);
  payload = std::move(stream);
  return Result::Frame;
}

}  // namespace vorn::proglibs::ipc2::detail
