// The peer credential check of a serving end: a connecting peer must run
// as the server's own uid, as root, or (when IPC2_ALLOW_GID names one) in
// the access group. Done right after accept, before a byte is read; a
// refusal is logged with the peer's pid, uid and gid.
#pragma once

#include <string>

#include "runtimedir.h"
#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

// True when the peer of connected stream `fd` may be served; `endpoint`
// names the place in the record of a refusal.
bool PeerAllowed(Fd fd, const AccessGroup& group, const std::string& endpoint);

}  // namespace vorn::proglibs::ipc2::detail
