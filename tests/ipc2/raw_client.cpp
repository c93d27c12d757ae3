// RawClient of the fixtures: frames written and read by hand over a Unix
// socket (POSIX only).
#include "ipc2_fixtures.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ipc2test {

RawClient::RawClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + path + " failed: " + reason);
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

Bytes RawClient::FrameBytes(std::uint8_t type, const Bytes& payload) {
  Bytes out = IntBytes(static_cast<int>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RawClient::HelloPayload(const std::string& tag, const std::vector<std::string>& modules, std::uint16_t version,
                              const std::string& instance) {
  Bytes out = {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)};
  PutString(out, tag);
  PutString(out, instance);
  const Bytes count = IntBytes(static_cast<int>(modules.size()));
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& name : modules) PutString(out, name);
  return out;
}

Bytes RawClient::RequestPayload(int objectId, int method, const Bytes& args) {
  Bytes out = IntBytes(objectId);
  out.push_back(1);
  const Bytes m = IntBytes(method);
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool RawClient::Write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::Handshake() {
  if (!WriteFrame(kHello, HelloPayload("ULOGI", ModuleNames()))) return false;
  auto frame = ReadFrame();
  return frame && frame->type == kWelcome;
}

bool RawClient::ReadExact(std::uint8_t* at, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t n = ::recv(fd_, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<RawClient::Frame> RawClient::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t header[5];
  if (!ReadExact(header, 5, deadline)) return std::nullopt;
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length == 0 || length > (1u << 26)) return std::nullopt;
  Frame frame;
  frame.type = header[4];
  frame.payload.resize(length - 1);
  if (!frame.payload.empty() && !ReadExact(frame.payload.data(), frame.payload.size(), deadline)) return std::nullopt;
  return frame;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t scratch[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace ipc2test
