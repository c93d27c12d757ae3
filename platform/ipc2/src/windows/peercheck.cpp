#include "peercheck.h"

#include "log.h"
#include "pipe.h"

namespace vorn::proglibs::ipc2::detail {

bool PeerAllowed(Fd fd, const AccessGroup&, const std::string& endpoint) {
  constexpr const char* kFunction = "vorn::proglibs::ipc2::PeerAllowed";
  DWORD error = 0;
  const DWORD pid = PeerProcessId(*fd, error);
  const std::string sid = pid != 0 ? ProcessUserSid(pid, error) : std::string();
  if (sid.empty()) {
    LogRecord("ipc2peercheck", __LINE__, kFunction,
              SystemMessage("cannot read the user of a peer on '" + endpoint + "'; closing it",
                            static_cast<int>(error)));
    return false;
  }
  const std::string own = OwnUserSid();
  if (sid == own || IsLocalSystem(sid)) return true;
  LogRecord("ipc2peercheck", __LINE__, kFunction,
            "refused peer pid " + std::to_string(pid) + " user " + sid + " on '" + endpoint + "': expected user " +
                own + " or the local system");
  return false;
}

}  // namespace vorn::proglibs::ipc2::detail
