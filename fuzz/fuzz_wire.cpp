/*
 * Builds frames and their payloads in byte vectors and moves them over a stream socket. The
 * payload builders give only the body; Frame puts the length and type in front before SendAll
 * writes it. Every receive is preceded by a bounded poll, which turns a silent peer into a finding
 * through Require, while a closed connection or a socket error comes back as an ordinary false or
 * End.
 */
#include "fuzz_wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "fuzz_support.h"

namespace ulogi::fuzz {
namespace {

// A hangup or error also ends the wait, so that the next recv reports it. The guard starts afresh
// on each call and after EINTR: it limits one silence, not the total time.
void WaitReadable(int fd, int guardMs) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, guardMs);
    if (n > 0) return;
    if (n < 0 && errno == EINTR) continue;
    Require(n != 0, "the peer neither answered nor closed within " + std::to_string(guardMs) + " ms");
    return;
  }
}

// False at the end of the stream.
bool ReadExact(int fd, std::uint8_t* out, std::size_t size, int guardMs) {
  std::size_t got = 0;
  while (got < size) {
    WaitReadable(fd, guardMs);
    const ssize_t n = ::recv(fd, out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void PutU32(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutString(Bytes& out, const std::string& text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

const char* const kProtocolChecksum = "4911415029904A9B3E233655853B8384";

Bytes Frame(std::uint8_t type, const Bytes& payload) {
  Bytes frame;
  // The length counts the type byte too: a 3-byte payload gives length 4 and 8 bytes on the wire.
  PutU32(frame, static_cast<std::uint32_t>(payload.size() + 1));
  frame.push_back(type);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Bytes UsagelogHello() {
  Bytes hello = {1, 0};
  PutString(hello, "ULOGI");
  PutString(hello, "");
  const char* modules[] = {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"};
  PutU32(hello, 5);
  for (const char* module : modules) PutString(hello, module);
  return hello;
}

Bytes UsagelogWelcome() {
  Bytes welcome = {1, 0};
  PutString(welcome, kProtocolChecksum);
  PutU32(welcome, 5);
  for (std::uint8_t id = 1; id <= 5; ++id) welcome.push_back(id);
  return welcome;
}

Bytes Request(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments) {
  Bytes request;
  PutU32(request, static_cast<std::uint32_t>(objectId));
  request.push_back(moduleId);
  PutU32(request, static_cast<std::uint32_t>(methodId));
  request.insert(request.end(), arguments.begin(), arguments.end());
  return request;
}

bool SendAll(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer an error return; otherwise SIGPIPE would end the process by
    // default.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ReadResult ReadFrame(int fd, std::uint32_t maxBytes, int guardMs) {
  ReadResult result;
  std::uint8_t header[5];
  if (!ReadExact(fd, header, sizeof header, guardMs)) return result;
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // Checked before the resize: 0 would wrap length - 1 to 0xffffffff, and a huge value would
  // allocate that much.
  if (length == 0 || length > maxBytes) return result;
  result.type = header[4];
  result.payload.resize(length - 1);
  // On a cut-off payload kind stays End although type and payload are already set, so callers test
  // kind first. Length 1 means an empty payload and reads nothing more.
  if (!ReadExact(fd, result.payload.data(), result.payload.size(), guardMs)) return result;
  result.kind = ReadResult::Frame;
  return result;
}

void DrainUntilEnd(int fd, int guardMs) {
  std::uint8_t buffer[4096];
  for (;;) {
    WaitReadable(fd, guardMs);
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace ulogi::fuzz
