// File descriptor and socket helpers of the transport: the one place where
// system calls are retried on EINTR, made CLOEXEC and kept from raising
// SIGPIPE, and where errno becomes a message.
//
// UniqueFd owns one descriptor and closes it when it goes; it can be moved
// but not copied. The free functions never throw unless they say so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vorn::proglibs::ipc2::detail {

// "<what>: <strerror(err)>".
std::string SystemMessage(const std::string& what, int err);
// SystemMessage with the current errno.
std::string LastSystemMessage(const std::string& what);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor held, if any.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The credentials of a connected Unix socket's peer.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A new Unix stream socket, CLOEXEC. Throws std::system_error.
UniqueFd MakeUnixSocket();
// Connects `fd` to the socket file at `path`. Returns 0 or the errno;
// ENAMETOOLONG when the path does not fit a socket address.
int ConnectUnix(int fd, const std::string& path);
// Binds `fd` to `path`. Returns 0 or the errno.
int BindUnix(int fd, const std::string& path);
// True when `path` fits a Unix socket address.
bool FitsSocketAddress(const std::string& path);

// Sends all `size` bytes (MSG_NOSIGNAL, retrying EINTR and short sends).
// Returns 0 or the errno (EPIPE when the peer is gone).
int SendAll(int fd, const void* data, std::size_t size);
// One recv into `buffer`: bytes received (> 0), 0 at end of stream, or
// -errno (-EAGAIN when the receive timeout passed).
long RecvSome(int fd, void* buffer, std::size_t size);
// Sets SO_RCVTIMEO; zero means wait for ever. Returns 0 or the errno.
int SetReceiveTimeout(int fd, std::chrono::milliseconds timeout);
// Sets SO_SNDTIMEO, which also bounds a connect to a Unix socket whose
// queue is full; zero means wait for ever. Returns 0 or the errno.
int SetSendTimeout(int fd, std::chrono::milliseconds timeout);
// Reads SO_PEERCRED. Returns 0 or the errno.
int GetPeerCredentials(int fd, PeerCredentials& credentials);
// True when the peer belongs to group `gid`, by its primary group or by a
// supplementary one (SO_PEERGROUPS, where the system has it).
bool PeerInGroup(int fd, const PeerCredentials& credentials, gid_t gid);
// shutdown(2) for reading, or for reading and writing; errors are ignored.
void ShutdownRead(int fd);
void ShutdownBoth(int fd);

// A pipe that wakes a thread blocked in poll: Notify makes the read end
// readable for good. Both ends CLOEXEC and non-blocking.
class WakePipe {
 public:
  WakePipe();  // throws std::system_error
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  int ReadFd() const { return read_.Get(); }
  void Notify();

 private:
  UniqueFd read_;
  UniqueFd write_;
};

// Waits until `fd` or `wakeFd` is readable. Returns 1 when `fd` is, 0 when
// `wakeFd` is, -errno on failure (EINTR is retried).
int PollTwo(int fd, int wakeFd);

}  // namespace vorn::proglibs::ipc2::detail
