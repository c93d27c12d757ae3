/*
 * Builds protocol frames as byte vectors and carries them over Unix stream sockets. The Put
 * helpers fill payloads, Frame or FrameWithLength puts the header in front, and RawSocket::Send
 * writes the result; ReadFrame takes the same layout apart again through ReadExact. Each timed
 * operation turns its timeout into one steady-clock deadline for WaitReadable, so a peer that
 * trickles bytes cannot stretch it. Failing to create, bind, connect or accept a socket throws,
 * while sending and reading on a connected one report through their results.
 */
#include "raw_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ulogi::test {
namespace {

// Reads errno, so call it before any other system call can overwrite the value.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminator must fit too: with the 108-byte sun_path of Linux, 107 characters pass and 108
  // throw.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int NewSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError("socket");
  return fd;
}

// Waits until `fd` is readable or the deadline passed; false on timeout.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as timed out, and a zero timeout
    // returns false without polling. It also keeps a negative value from poll, which would wait
    // forever.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // A hang-up or socket error also makes poll return above zero, so a closed peer counts as
    // readable and recv then tells what happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report the error
  }
}

}  // namespace

const std::vector<std::string>& UsagelogModules() {
  static const std::vector<std::string> modules = {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"};
  return modules;
}

void PutU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutU32(Bytes& out, std::uint32_t value) {
  // Lowest byte first: 0x01020304 becomes 04 03 02 01.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutI32(Bytes& out, std::int32_t value) { PutU32(out, static_cast<std::uint32_t>(value)); }

void PutI64(Bytes& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void PutString(Bytes& out, const std::string& text) {
  // The length counts bytes without a terminator: "ab" becomes 02 00 00 00 61 62, and an empty
  // string is just four zero bytes.
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The length is written unchecked. Length 10 with a 3-byte payload leaves a receiver waiting for 6
// more bytes, since the type byte counts as well.
Bytes FrameWithLength(std::uint32_t length, FrameType type, const Bytes& payload) {
  Bytes frame;
  PutU32(frame, length);
  frame.push_back(static_cast<std::uint8_t>(type));
  Append(frame, payload);
  return frame;
}

Bytes Frame(FrameType type, const Bytes& payload) {
  return FrameWithLength(static_cast<std::uint32_t>(1 + payload.size()), type, payload);
}

Bytes HelloPayload(const std::string& tag, const std::string& instance, const std::vector<std::string>& modules,
                   std::uint16_t version) {
  Bytes out;
  PutU16(out, version);
  PutString(out, tag);
  PutString(out, instance);
  PutU32(out, static_cast<std::uint32_t>(modules.size()));
  for (const auto& module : modules) PutString(out, module);
  return out;
}

Bytes WelcomePayload(const std::string& checksum, std::size_t modules, std::uint16_t version) {
  Bytes out;
  PutU16(out, version);
  PutString(out, checksum);
  PutU32(out, static_cast<std::uint32_t>(modules));
  for (std::size_t i = 0; i < modules; ++i) out.push_back(static_cast<std::uint8_t>(i + 1));
  return out;
}

Bytes RequestPayload(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments) {
  Bytes out;
  PutI32(out, objectId);
  out.push_back(moduleId);
  PutI32(out, methodId);
  Append(out, arguments);
  return out;
}

RawSocket RawSocket::Connect(const std::string& path) {
  // Owned before AddressOf or connect can fail, so the destructor closes the descriptor on every
  // throw below.
  RawSocket socket(NewSocket());
  const sockaddr_un address = AddressOf(path);
  int rc;
  do {
    rc = ::connect(socket.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw SystemError("connect " + path);
  return socket;
}

// The source is left at -1, which its destructor skips; otherwise the descriptor would be closed
// twice.
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::Send(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. send may take only part of the bytes, hence the loop; there is no deadline,
    // so a peer that stops reading can block it.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawSocket::SendByteByByte(const Bytes& bytes) {
  for (std::uint8_t byte : bytes) {
    if (!Send(Bytes{byte})) return false;
    std::this_thread::yield();
  }
  return true;
}

bool RawSocket::ReadExact(std::uint8_t* out, std::size_t size, std::chrono::steady_clock::time_point deadline,
                          ReadFrameResult::Kind& why) {
  std::size_t got = 0;
  // A size of 0 succeeds without touching the socket, which is how a frame with no payload passes.
  // The reason is written only on failure.
  while (got < size) {
    if (!WaitReadable(fd_, deadline)) {
      why = ReadFrameResult::Timeout;
      return false;
    }
    const ssize_t n = ::recv(fd_, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = ReadFrameResult::Closed;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

ReadFrameResult RawSocket::ReadFrame(std::chrono::milliseconds timeout, std::uint32_t maxBytes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ReadFrameResult result;
  std::uint8_t header[5];
  if (!ReadExact(header, sizeof header, deadline, result.kind)) return result;
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // The length includes the type byte, so 0 would wrap in length - 1 below. Checking before the
  // resize also caps the allocation. The rejected payload stays unread, so the socket is no longer
  // at a frame boundary.
  if (length == 0 || length > maxBytes) {
    result.kind = ReadFrameResult::Closed;
    return result;
  }
  result.type = static_cast<FrameType>(header[4]);
  result.payload.resize(length - 1);
  // On failure the type is set and the payload already has its full size, with zeros where nothing
  // arrived; only kind tells that it is incomplete.
  if (!ReadExact(result.payload.data(), result.payload.size(), deadline, result.kind)) return result;
  result.kind = ReadFrameResult::Frame;
  return result;
}

bool RawSocket::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t buffer[4096];
  for (;;) {
    if (!WaitReadable(fd_, deadline)) return false;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Read errors such as a reset count as closed, just like the end of the stream.
    if (n <= 0) return true;
  }
}

// Reading still works afterwards, so answers can be collected.
void RawSocket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawSocket::ShrinkReceiveBuffer() {
  int size = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

RawListener::RawListener(const std::string& path) : fd_(NewSocket()), path_(path) {
  const sockaddr_un address = AddressOf(path);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // The error is captured first because close may change errno. The destructor does not run when
    // a constructor throws, so the descriptor is closed here.
    const auto error = SystemError("bind " + path);
    ::close(fd_);
    throw error;
  }
  // Up to the backlog, clients can connect before Accept is called.
  if (::listen(fd_, 16) != 0) {
    const auto error = SystemError("listen " + path);
    ::close(fd_);
    throw error;
  }
}

// Closing does not remove the socket file, and a leftover would make the next bind to this path
// fail.
RawListener::~RawListener() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

RawSocket RawListener::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(fd_, std::chrono::steady_clock::now() + timeout)) {
    throw std::runtime_error("no connection came to " + path_);
  }
  int fd;
  do {
    // The flag is given again because an accepted socket does not inherit close-on-exec from the
    // listener.
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw SystemError("accept " + path_);
  return RawSocket(fd);
}

std::string EndpointIn(const std::string& dir) { return dir + "/ULOGI.sock"; }

}  // namespace ulogi::test
