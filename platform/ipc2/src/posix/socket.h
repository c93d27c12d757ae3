// The POSIX side of the transport below transport.h: Unix domain sockets,
// peer credentials, and the wake pipe of an accepting thread. Used by the
// files of posix/ only.
#pragma once

#include <sys/types.h>

#include <string>

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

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

// Gives the socket file its mode (0600, or 0660 and the group). Returns an
// empty text, or what failed.
std::string SetSocketAccess(const std::string& path, const AccessGroup& group);

// Reads SO_PEERCRED. Returns 0 or the errno.
int GetPeerCredentials(int fd, PeerCredentials& credentials);
// True when the peer belongs to group `gid`, by its primary group or by a
// supplementary one (SO_PEERGROUPS, where the system has it).
bool PeerInGroup(int fd, const PeerCredentials& credentials, gid_t gid);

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
