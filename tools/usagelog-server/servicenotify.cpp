/*
 * Sends one datagram to the socket named in the environment and reports a failure as text instead
 * of throwing.
 */
#include "servicenotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace usagelog {

bool NotifyServiceManager(const std::string& state, std::string* error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return true;
  const std::string path = name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves at least one byte of sun_path unused, so a file path stays zero-terminated in the
  // cleared struct.
  if ((path[0] != '/' && path[0] != '@') || path.size() >= sizeof(address.sun_path)) {
    *error = "NOTIFY_SOCKET '" + path + "' is not a socket path or abstract name of at most " +
             std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name starts with a zero byte and has no terminator.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The length must be exact, as every byte counted belongs to an abstract name: "@abc" counts 4
  // bytes after the offset, its leading zero included.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot make a socket to tell the service manager: ") + std::strerror(errno);
    return false;
  }
  ssize_t sent;
  do {
    // MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE.
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int sendError = errno;
  ::close(fd);
  if (sent != static_cast<ssize_t>(state.size())) {
    *error = "cannot tell the service manager through '" + path + "': " +
             (sent < 0 ? std::strerror(sendError) : "the message was cut short");
    return false;
  }
  return true;
}

}  // namespace usagelog
