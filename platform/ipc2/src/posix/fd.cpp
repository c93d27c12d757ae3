/*
 * Wraps the system calls on Unix stream sockets and the wake pipe, so that callers get results
 * instead of having to read errno. A client enters through ConnectStream, which makes the socket,
 * bounds its sends and connects; CheckServerPeer then lets it judge the server's uid before it
 * sends anything. Connecting, binding, sending and setting timeouts give 0 or a positive errno,
 * while receiving and waiting give a negative one on failure. ConnectStream and CheckServerPeer
 * return a problem text instead, empty on success.
 */
#include "socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace vorn::proglibs::ipc2::detail {
namespace {

// The path must leave room for a terminating NUL: with the 108-byte sun_path of Linux, 107 bytes
// fit and 108 are refused.
bool MakeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  // The extra 1 counts the NUL that the memset left behind the path, so a 20-byte path gives the
  // offset of sun_path plus 21.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

}  // namespace

std::string SystemMessage(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Reads errno, so call it before another system call can overwrite the value.
std::string LastSystemMessage(const std::string& what) { return SystemMessage(what, errno); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

// The caller takes over closing the descriptor; the -1 left behind keeps a later Reset from
// closing it too.
Fd UniqueFd::Release() {
  const Fd fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset(Fd fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd MakeUnixSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket(AF_UNIX)");
  return UniqueFd(fd);
}

bool FitsSocketAddress(const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  return MakeAddress(path, address, length);
}

int ConnectUnix(int fd, const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeAddress(path, address, length)) return ENAMETOOLONG;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  // Interrupted: the connection goes on in the background; wait for it.
  pollfd pfd{fd, POLLOUT, 0};
  while (::poll(&pfd, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) return errno;
  return err;
}

int BindUnix(int fd, const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!MakeAddress(path, address, length)) return ENAMETOOLONG;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 0 : errno;
}

bool FitsEndpoint(const std::string& endpoint, std::string& problem) {
  if (FitsSocketAddress(endpoint)) return true;
  problem = "the path is too long for a Unix socket address";
  return false;
}

// Failures come back as text, not as an exception. The send timeout stays on the socket after
// connecting, so it bounds later sends as well.
std::string ConnectStream(const std::string& endpoint, std::chrono::milliseconds timeout, UniqueFd& fd) {
  try {
    fd = MakeUnixSocket();
  } catch (const std::system_error& e) {
    return e.what();
  }
  // A server that does not accept must not hold the caller for ever.
  SetSendTimeout(fd.Get(), timeout);
  if (const int err = ConnectUnix(fd.Get(), endpoint); err != 0) {
    fd.Reset();
    return SystemMessage("connect", err);
  }
  return {};
}

// Loops because a stream socket may take only part of the buffer. MSG_NOSIGNAL turns a vanished
// peer into EPIPE instead of a SIGPIPE that would end the process. An error does not tell how much
// went out before it; a passed send timeout shows up as EAGAIN.
int SendAll(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return 0;
}

// Grows the send buffer towards `size`, up to 4 MiB, and never shrinks it. With 212992 bytes of
// room, a size of 100000 changes nothing and one of 10 MiB asks for 4 MiB. Failure is not
// reported, so callers cannot count on the room.
void RoomToSend(int fd, std::size_t size) {
  constexpr std::size_t kMostRoom = std::size_t{4} << 20;
  int room = 0;
  socklen_t length = sizeof room;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, &length) != 0 || room < 0) return;
  if (static_cast<std::size_t>(room) >= std::min(size, kMostRoom)) return;
  // The kernel doubles what it is given, for its own bookkeeping; the
  // system's maximum caps it without an error.
  const int want = static_cast<int>(std::min(size, kMostRoom));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

int SendWithoutWaiting(int fd, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return errno;
    // A partial send is reported as EAGAIN too. The stream may then already hold the start of the
    // data, so sending the whole buffer again would garble it.
    return static_cast<std::size_t>(sent) == size ? 0 : EAGAIN;
  }
}

// 0 means the peer has ended its side. A passed receive timeout comes back as -EAGAIN, the
// negative of kTimedOutError.
long RecvSome(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, 0);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? -EAGAIN : -errno;
  }
}

// An empty queue gets its own result, kNothingToReceive, which keeps it apart from the 0 of a
// closed stream.
long RecvNow(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kNothingToReceive : -errno;
  }
}

namespace {

int SetTimeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits the milliseconds: 1500 becomes 1 s and 500000 us. A timeout of 0 gives an all-zero
  // timeval, which means waiting without limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0 ? 0 : errno;
}

}  // namespace

int SetReceiveTimeout(int fd, std::chrono::milliseconds timeout) { return SetTimeout(fd, SO_RCVTIMEO, timeout); }

int SetSendTimeout(int fd, std::chrono::milliseconds timeout) { return SetTimeout(fd, SO_SNDTIMEO, timeout); }

// On failure `credentials` keeps its old content. A fresh one holds uid 0, which would read as
// root, so test the result before using it.
int GetPeerCredentials(int fd, PeerCredentials& credentials) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return errno;
  credentials.pid = cred.pid;
  credentials.uid = cred.uid;
  credentials.gid = cred.gid;
  return 0;
}

bool PeerInGroup(int fd, const PeerCredentials& credentials, gid_t gid) {
  if (credentials.gid == gid) return true;
#ifdef SO_PEERGROUPS
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      const std::size_t count = size / sizeof(gid_t);
      for (std::size_t i = 0; i < count; ++i) {
        if (groups[i] == gid) return true;
      }
      return false;
    }
    // ERANGE means the list was too small, and the kernel has put the size it needs in `size`. A
    // peer in 100 groups gives 400 bytes, so the second attempt has room for 101. If that fails as
    // well, the peer counts as outside the group.
    if (errno != ERANGE) return false;
    groups.resize(size / sizeof(gid_t) + 1);
  }
#else
  (void)fd;
#endif
  return false;
}

bool OtherThreadsEnded() { return false; }

UniqueFd AdoptServingEnd(int native) { return UniqueFd(native); }

std::size_t QueuedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

std::string DescribePeer(int fd) {
  PeerCredentials credentials;
  if (GetPeerCredentials(fd, credentials) != 0) return "unknown peer";
  return "pid " + std::to_string(credentials.pid) + " uid " + std::to_string(credentials.uid);
}

std::string PeerUser(int fd) {
  PeerCredentials credentials;
  if (GetPeerCredentials(fd, credentials) != 0) return {};
  return "uid " + std::to_string(credentials.uid);
}

// A malformed IPC2_SERVER_UID is a problem even when the server runs as this user, for the setting
// is read before the credentials.
std::string CheckServerPeer(int fd) {
  bool configured = false;
  std::uint32_t trusted = 0;
  if (std::string problem = ReadTrustedServer(configured, trusted); !problem.empty()) return problem;
  PeerCredentials server;
  if (const int err = GetPeerCredentials(fd, server); err != 0) {
    return SystemMessage("cannot read the credentials of the server", err);
  }
  const uid_t own = ::geteuid();
  if (server.uid == own || server.uid == 0 || (configured && server.uid == trusted)) return {};
  return "the server runs as uid " + std::to_string(server.uid) + " (pid " + std::to_string(server.pid) +
         "); expected uid " + std::to_string(own) + ", root" +
         (configured ? " or uid " + std::to_string(trusted) + " (IPC2_SERVER_UID)" : " or the uid IPC2_SERVER_UID names") +
         "; nothing was sent to it";
}

// Unlike close, shutdown keeps the descriptor number taken while it wakes a thread blocked in
// recv, so that thread cannot end up on a reused number.
void ShutdownRead(int fd) { ::shutdown(fd, SHUT_RD); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
}

void WakePipe::Notify() {
  const char byte = 1;
  // Only EINTR is retried. A full pipe fails with EAGAIN, which does no harm, since its read end
  // is readable already.
  while (::write(write_.Get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

int WaitReadable(Fd fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    // The time left is worked out anew after each EINTR, so signals do not stretch the wait. It is
    // held at 0 or above because poll takes a negative timeout as no limit.
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    if (errno != EINTR) return -errno;
  }
}

int PollTwo(int fd, int wakeFd) {
  pollfd pfds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(pfds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The wake end is looked at first, so a steady flow of connections cannot hold off a stop. Any
    // event counts, including a hang-up or error that was not asked for.
    if (pfds[1].revents != 0) return 0;
    if (pfds[0].revents != 0) return 1;
  }
}

}  // namespace vorn::proglibs::ipc2::detail
