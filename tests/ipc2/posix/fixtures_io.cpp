// The system side of the fixtures on POSIX: RawClient over a Unix socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ipc2_fixtures.h"

namespace ipc2test {

// Gives tests a plain blocking stream socket on which they write and read bytes of their own
// choosing. Reads wait in poll against one absolute deadline, so data that trickles in does not
// extend the time allowed, while writes have no deadline. The object owns the descriptor until its
// destructor closes it; a constructor that fails closes it itself, because no destructor runs for
// an object that was never completed.
RawClient::RawClient(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so sun_path stays terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Taken before close, which may overwrite errno.
    const std::string reason = std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("connect to " + path + " failed: " + reason);
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // With MSG_NOSIGNAL a peer that has gone gives a false return; otherwise SIGPIPE could end the
    // whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::ReadExact(std::uint8_t* at, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. The check also keeps a negative
    // timeout from poll, which would wait without limit.
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    const ssize_t n = ::recv(fd_, at, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all the bytes came, so a partial read is a failure too.
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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
    // Data that still arrives is thrown away; end of stream and an error such as a reset both
    // count as closed.
    if (n <= 0) return true;
  }
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

bool EndpointExists(const std::string& instance) {
  // symlink_status does not follow links, so even a dangling link at the endpoint counts as
  // existing.
  return std::filesystem::exists(std::filesystem::symlink_status(Endpoint(instance)));
}

std::string NoServerReason() { return "No such file or directory"; }  // ENOENT

}  // namespace ipc2test
