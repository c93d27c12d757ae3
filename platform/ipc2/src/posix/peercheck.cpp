/*
 * Decides whether a connected peer may stay, by the credentials the kernel holds for it. This
 * process's effective uid and root pass, as do members of the access group; anyone else, or a peer
 * whose credentials cannot be read, is logged and refused.
 */
#include "peercheck.h"

#include <unistd.h>

#include "log.h"
#include "socket.h"

namespace vorn::proglibs::ipc2::detail {

bool PeerAllowed(Fd fd, const AccessGroup& group, const std::string& endpoint) {
  constexpr const char* kFunction = "vorn::proglibs::ipc2::PeerAllowed";
  PeerCredentials peer;
  if (const int err = GetPeerCredentials(fd, peer); err != 0) {
    LogRecord("ipc2peercheck", __LINE__, kFunction,
              SystemMessage("cannot read the credentials of a peer on '" + endpoint + "'; closing it", err));
    return false;
  }
  const uid_t own = ::geteuid();
  if (peer.uid == own || peer.uid == 0) return true;
  // The flag comes first because an unset group still holds gid 0, which must not admit members of
  // group 0.
  if (group.set && PeerInGroup(fd, peer, group.gid)) return true;
  LogRecord("ipc2peercheck", __LINE__, kFunction,
            "refused peer pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid) + " gid " +
                std::to_string(peer.gid) + " on '" + endpoint + "': expected uid " + std::to_string(own) +
                ", root" + (group.set ? " or group " + std::to_string(group.gid) : ""));
  return false;
}

}  // namespace vorn::proglibs::ipc2::detail
