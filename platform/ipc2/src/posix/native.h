// The native handle of a connected stream on POSIX systems: a socket
// descriptor. Included through transport.h only.
#pragma once

#include <cerrno>

namespace vorn::proglibs::ipc2::detail {

using Fd = int;
constexpr Fd kNoFd = -1;
// The error a receive whose timeout passed ends with.
constexpr int kTimedOutError = EAGAIN;

}  // namespace vorn::proglibs::ipc2::detail
