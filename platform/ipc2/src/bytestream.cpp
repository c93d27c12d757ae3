/*
 * Implements a byte buffer of fixed capacity with two marks: written_ moves up to capacity_, read_
 * moves up to written_, and a step past either bound throws StreamError and moves neither. The
 * data starts at least kHeadroom bytes into the allocation, which leaves room for a header in
 * front of it. The stream owns the allocation through buffer_; one made by the Adopt that takes a
 * callback hands the memory on instead of freeing it.
 */
#include <ipc2/bytestream.h>

#include <cassert>
#include <cstring>
#include <string>
#include <utility>

#include <ipc2/errors.h>

namespace vorn::proglibs::ipc2 {

ByteStream::ByteStream(unsigned capacity)
    : buffer_(new unsigned char[std::size_t{kHeadroom} + capacity]),
      data_(buffer_ + kHeadroom),
      capacity_(capacity) {}

ByteStream::ByteStream(const void* bytes, unsigned size) : ByteStream(size) {
  if (size != 0) std::memcpy(data_, bytes, size);
  written_ = size;
}

ByteStream::ByteStream(AdoptTag, std::unique_ptr<unsigned char[]> allocation, std::size_t offset,
                       unsigned capacity)
    : buffer_(allocation.release()), data_(buffer_ + offset), capacity_(capacity) {}

std::shared_ptr<ByteStream> ByteStream::Adopt(std::unique_ptr<unsigned char[]> allocation, std::size_t offset,
                                              unsigned capacity) {
  assert(allocation != nullptr && offset >= kHeadroom);
  return std::make_shared<ByteStream>(AdoptTag{}, std::move(allocation), offset, capacity);
}

std::shared_ptr<ByteStream> ByteStream::Adopt(std::unique_ptr<unsigned char[]> allocation, std::size_t offset,
                                              unsigned capacity,
                                              std::function<void(std::unique_ptr<unsigned char[]>)> giveBack) {
  assert(allocation != nullptr && offset >= kHeadroom && giveBack);
  return std::shared_ptr<ByteStream>(
      new ByteStream(AdoptTag{}, std::move(allocation), offset, capacity),
      [giveBack = std::move(giveBack)](ByteStream* stream) {
        // The destructor deletes buffer_, so the memory is taken out and the pointer cleared
        // before the delete; otherwise giveBack would receive freed memory.
        std::unique_ptr<unsigned char[]> memory(stream->buffer_);
        stream->buffer_ = nullptr;
        delete stream;
        giveBack(std::move(memory));
      });
}

ByteStream::~ByteStream() { delete[] buffer_; }

void ByteStream::Write(const void* data, unsigned size) {
  // Comparing with the room left cannot wrap, as written_ + size could; with a capacity of 10 and
  // 8 written, 2 bytes fit and 3 throw.
  if (size > capacity_ - written_) {
    throw StreamError("ByteStream::Write: " + std::to_string(size) + " bytes do not fit, " +
                      std::to_string(capacity_ - written_) + " of " + std::to_string(capacity_) +
                      " left");
  }
  if (size != 0) std::memcpy(data_ + written_, data, size);
  written_ += size;
}

// The result points into the buffer and is no copy, so it must not be used after the stream is
// gone.
unsigned char* ByteStream::Read(unsigned size) {
  if (size > written_ - read_) {
    throw StreamError("ByteStream::Read: expected " + std::to_string(size) + " bytes, " +
                      std::to_string(written_ - read_) + " left");
  }
  unsigned char* at = data_ + read_;
  read_ += size;
  return at;
}

// Moves the mark only, for bytes that were stored directly behind the written ones.
void ByteStream::CommitWritten(unsigned size) {
  if (size > capacity_ - written_) {
    throw StreamError("ByteStream::CommitWritten: " + std::to_string(size) +
                      " bytes pass the capacity of " + std::to_string(capacity_));
  }
  written_ += size;
}

}  // namespace vorn::proglibs::ipc2
