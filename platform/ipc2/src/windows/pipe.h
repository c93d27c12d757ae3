// The Windows side of the transport below transport.h: named pipe ends
// driven by overlapped I/O, so that every wait has a time limit and another
// thread can end it, and the users of processes by their tokens. Used by
// the files of windows/ only.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

// One end of a connected pipe instance. The events are manual-reset:
// stopRead ends every receive, stopWrite every send, for good.
struct PipeEnd {
  explicit PipeEnd(HANDLE pipe, bool serverEnd);
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  HANDLE pipe;
  const bool serverEnd;
  HANDLE readDone;
  HANDLE writeDone;
  HANDLE stopRead;
  HANDLE stopWrite;
  std::atomic<DWORD> receiveTimeoutMs{INFINITE};
  std::atomic<DWORD> sendTimeoutMs{INFINITE};
};

// Runs one overlapped operation begun by `start` (ReadFile, WriteFile,
// ConnectNamedPipe on `handle` with the OVERLAPPED given) to its end:
// waits at most `timeoutMs` for `done`, and gives up early when `stop` (may
// be null) is set. Returns 0 with `bytes` set, ERROR_TIMEOUT, ERROR_CANCELLED
// when stopped, or the error of the operation.
template <typename Start>
DWORD RunOverlapped(HANDLE handle, HANDLE done, HANDLE stop, DWORD timeoutMs, DWORD& bytes, Start start);

// The user of this process as a SID text ("S-1-5-21-..."); empty when it
// cannot be read.
std::string OwnUserSid();
// The user a process runs as, as a SID text; empty with `error` set when it
// cannot be read.
std::string ProcessUserSid(DWORD pid, DWORD& error);
// True for the SID of the local system account, the one peer besides the
// own user that is always trusted.
bool IsLocalSystem(const std::string& sid);
// The process at the other end of `end` and its user.
struct PeerIdentity {
  DWORD pid = 0;
  std::string sid;  // empty when it could not be read; then `error` says why
  DWORD error = 0;
  // Runs as this process's user or as the local system: the peers served,
  // and the servers a client talks to.
  bool trusted = false;
};
PeerIdentity ReadPeerIdentity(const PipeEnd& end);

template <typename Start>
DWORD RunOverlapped(HANDLE handle, HANDLE done, HANDLE stop, DWORD timeoutMs, DWORD& bytes, Start start) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = done;
  ResetEvent(done);
  bytes = 0;
  if (stop != nullptr && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return ERROR_CANCELLED;
  if (start(&overlapped)) {
    return GetOverlappedResult(handle, &overlapped, &bytes, FALSE) ? 0 : GetLastError();
  }
  DWORD err = GetLastError();
  if (err != ERROR_IO_PENDING) return err;
  const HANDLE waits[2] = {done, stop};
  const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeoutMs);
  DWORD reason = 0;
  if (woke == WAIT_TIMEOUT) reason = ERROR_TIMEOUT;
  else if (woke == WAIT_OBJECT_0 + 1) reason = ERROR_CANCELLED;
  else if (woke != WAIT_OBJECT_0) reason = GetLastError();
  if (reason != 0) CancelIoEx(handle, &overlapped);
  // The operation is over only once its result is in; a cancelled one may
  // still have finished first, and then its bytes count.
  if (GetOverlappedResult(handle, &overlapped, &bytes, TRUE)) return 0;
  err = GetLastError();
  return err == ERROR_OPERATION_ABORTED && reason != 0 ? reason : err;
}

}  // namespace vorn::proglibs::ipc2::detail
