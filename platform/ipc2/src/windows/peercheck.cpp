/*
 * Decides whether the process at the far end of an accepted pipe may be served. PeerAllowed gets
 * that process's user from ReadPeerIdentity and passes only what it marked trusted. An unreadable
 * user is refused too. Refusals are logged; closing the stream is left to the caller.
 */
#include "peercheck.h"

#include "log.h"
#include "pipe.h"

namespace vorn::proglibs::ipc2::detail {

bool PeerAllowed(Fd fd, const AccessGroup&, const std::string& endpoint) {
  constexpr const char* kFunction = "vorn::proglibs::ipc2::PeerAllowed";
  const PeerIdentity peer = ReadPeerIdentity(*fd);
  if (peer.sid.empty()) {
    LogRecord("ipc2peercheck", __LINE__, kFunction,
              SystemMessage("cannot read the user of a peer on '" + endpoint + "'; closing it",
                            static_cast<int>(peer.error)));
    return false;
  }
  if (peer.trusted) return true;
  LogRecord("ipc2peercheck", __LINE__, kFunction,
            "refused peer pid " + std::to_string(peer.pid) + " user " + peer.sid + " on '" + endpoint +
                "': expected user " + OwnUserSid() + " or the local system");
  return false;
}

}  // namespace vorn::proglibs::ipc2::detail
