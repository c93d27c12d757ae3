// ByteStream: the fixed-capacity byte buffer of every message.
//
// A request or reply is allocated at its exact size (ConnectionHandler::
// Allocate), written front to back with Write, and read front to back with
// Read. Reading starts at the first byte and serves the bytes written so
// far, so a stream can be read back right after it was written. A stream
// never reads or writes outside its buffer: Write past the capacity and
// Read past the written bytes throw StreamError and change nothing.
//
// Ownership: streams pass between the runtime and its users as
// std::shared_ptr<ByteStream>. Not thread-safe; one thread uses a stream at
// a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

class IPC2_EXPORT ByteStream {
  // Keeps the adopting constructor to Adopt (which needs it public for
  // std::make_shared).
  struct AdoptTag {};

 public:
  // Room kept in front of the payload so the transport can put the frame
  // header there and send header and payload with one system call.
  static constexpr unsigned kHeadroom = 8;

  // An empty stream that can take `capacity` bytes.
  explicit ByteStream(unsigned capacity);
  // A stream holding a copy of `size` received bytes, all of them written
  // and none read yet.
  ByteStream(const void* bytes, unsigned size);
  ~ByteStream();

  // For the transport: an empty stream that can take `capacity` bytes, over
  // memory it takes over: `allocation` (made with new[], offset + capacity
  // bytes or more), the payload beginning `offset` bytes into it, behind the
  // headroom (offset >= kHeadroom). Lets the transport choose where the
  // payload lies, and receive into memory before it becomes a stream
  // (CommitWritten then marks what came).
  static std::shared_ptr<ByteStream> Adopt(std::unique_ptr<unsigned char[]> allocation, std::size_t offset,
                                           unsigned capacity);
  // As Adopt, but when the stream goes (its last reference, on whichever
  // thread) its allocation is handed to `giveBack` instead of being freed,
  // so the transport can keep it for the next message.
  static std::shared_ptr<ByteStream> Adopt(std::unique_ptr<unsigned char[]> allocation, std::size_t offset,
                                           unsigned capacity,
                                           std::function<void(std::unique_ptr<unsigned char[]>)> giveBack);
  ByteStream(AdoptTag, std::unique_ptr<unsigned char[]> allocation, std::size_t offset, unsigned capacity);

  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Appends `size` bytes. Throws StreamError when they would pass the
  // capacity; nothing is written then.
  void Write(const void* data, unsigned size);

  // Returns a pointer to the next `size` unread bytes and advances past
  // them. The pointer stays valid while the stream lives. Throws
  // StreamError when fewer than `size` written bytes remain unread.
  unsigned char* Read(unsigned size);

  // The capacity given at construction.
  unsigned Size() const { return capacity_; }
  // Bytes written so far.
  unsigned Written() const { return written_; }
  // Written bytes not read yet.
  unsigned Remaining() const { return written_ - read_; }
  // Bytes read so far.
  unsigned ReadOffset() const { return read_; }
  // The first payload byte.
  const unsigned char* Data() const { return data_; }
  unsigned char* Data() { return data_; }

  // For the transport: the kHeadroom bytes in front of Data().
  unsigned char* Headroom() { return data_ - kHeadroom; }
  // For the transport: marks `size` bytes as written after the transport
  // filled Data() directly (a received payload). Throws StreamError past
  // the capacity.
  void CommitWritten(unsigned size);

 private:
  unsigned char* buffer_;  // the allocation, owned: kHeadroom + capacity_ bytes or more
  unsigned char* data_;    // kHeadroom or more bytes into buffer_
  unsigned capacity_;
  unsigned written_ = 0;
  unsigned read_ = 0;
};

}  // namespace vorn::proglibs::ipc2
