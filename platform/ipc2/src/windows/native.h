// The native handle of a connected stream on Windows: one end of a named
// pipe instance, with what its overlapped I/O needs (windows/pipe.h).
// Included through transport.h only, so it names no Windows header.
#pragma once

namespace vorn::proglibs::ipc2::detail {

struct PipeEnd;
using Fd = PipeEnd*;
constexpr Fd kNoFd = nullptr;
// The error a receive whose timeout passed ends with (ERROR_TIMEOUT).
constexpr int kTimedOutError = 1460;

}  // namespace vorn::proglibs::ipc2::detail
