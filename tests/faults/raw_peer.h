// A hostile peer for the fault suite: raw Unix socket ends that speak the
// runtime's frames byte by byte, so a test can send what no well-behaved
// client or server would (damaged lengths, half frames, silence, a flood).
//
// Frames on the wire: u32 length of the rest (little-endian) | u8 type |
// payload. Hello and welcome payloads are built here the way the runtime
// lays them out; request payloads are the usage-log request (object id,
// module id, method id, arguments).
//
// Ownership: RawSocket and RawListener own their descriptor and close it
// when they go; movable, not copyable. One thread uses one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ulogi::test {

using Bytes = std::vector<std::uint8_t>;

enum class FrameType : std::uint8_t { Hello = 1, Welcome = 2, Request = 3, Reply = 4, Failure = 5 };

// The five modules in the order the usage-log library names them.
const std::vector<std::string>& UsagelogModules();

// Little-endian builders.
void PutU16(Bytes& out, std::uint16_t value);
void PutU32(Bytes& out, std::uint32_t value);
void PutI32(Bytes& out, std::int32_t value);
void PutI64(Bytes& out, std::int64_t value);
// u32 length, then the bytes.
void PutString(Bytes& out, const std::string& text);
void Append(Bytes& out, const Bytes& more);

// A whole frame: length 1 + payload size, the type, the payload.
Bytes Frame(FrameType type, const Bytes& payload);
// A frame with the given length field, whatever the payload really is.
Bytes FrameWithLength(std::uint32_t length, FrameType type, const Bytes& payload);
Bytes HelloPayload(const std::string& tag = "ULOGI", const std::string& instance = "",
                   const std::vector<std::string>& modules = UsagelogModules(), std::uint16_t version = 1);
// Module ids 1..n for n modules.
Bytes WelcomePayload(const std::string& checksum, std::size_t modules = 5, std::uint16_t version = 1);
// object id | module id | method id | arguments.
Bytes RequestPayload(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments = {});

// What a read of one frame gave.
struct ReadFrameResult {
  enum Kind { Frame, Closed, Timeout } kind = Timeout;
  FrameType type = FrameType::Failure;
  Bytes payload;
};

class RawSocket {
 public:
  // Connects to the socket file at `path`; throws std::runtime_error.
  static RawSocket Connect(const std::string& path);
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Sends every byte; false when the peer is gone.
  bool Send(const Bytes& bytes);
  // Sends one byte per system call, yielding between them so the peer sees
  // every partial frame; false when the peer is gone.
  bool SendByteByByte(const Bytes& bytes);
  // Reads exactly one frame within `timeout` (a guard against a hang, not a
  // measure of speed). Frames whose length field is over `maxBytes` end the
  // read as Closed.
  ReadFrameResult ReadFrame(std::chrono::milliseconds timeout, std::uint32_t maxBytes = 1u << 24);
  // Reads and drops until the peer closes; true when it did within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Shuts down the writing half (the peer reads the end of the stream).
  void ShutdownWrite();
  // Makes the receive buffer as small as the system allows.
  void ShrinkReceiveBuffer();
  int Fd() const { return fd_; }

 private:
  // Reads `size` bytes within the deadline; false on close or timeout.
  bool ReadExact(std::uint8_t* out, std::size_t size, std::chrono::steady_clock::time_point deadline,
                 ReadFrameResult::Kind& why);
  int fd_ = -1;
};

// A listening socket at a path, standing in for a server.
class RawListener {
 public:
  // Binds and listens at `path`; throws std::runtime_error.
  explicit RawListener(const std::string& path);
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  // The next connection within `timeout`; throws std::runtime_error when none came.
  RawSocket Accept(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string path_;
};

// The endpoint of the usage-log server in runtime directory `dir`.
std::string EndpointIn(const std::string& dir);

}  // namespace ulogi::test
