// The transport of the runtime: the one small interface between the shared
// logic (framing, hello and welcome, tables, timeouts' rules) and the code of
// one operating system. Each system has its files of its own under
// posix/ or windows/, and its native.h there gives the handle type Fd of a
// connected stream (a socket descriptor, or a pipe end). Nothing above this
// interface calls the system directly.
//
// Error codes are the system's own (errno, or a Windows error code); only
// SystemMessage gives them a meaning. Receives report a timeout as
// kReceiveTimedOut, so the shared code tells it from every other failure.
//
// UniqueFd owns one stream handle and closes it when it goes; it can be
// moved but not copied. The free functions never throw unless they say so.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "native.h"
#include "runtimedir.h"

namespace vorn::proglibs::ipc2::detail {

// "<what>: <the system's text for err>".
std::string SystemMessage(const std::string& what, int err);
// SystemMessage with the current error of the calling thread.
std::string LastSystemMessage(const std::string& what);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(Fd fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  Fd Get() const { return fd_; }
  bool Valid() const { return fd_ != kNoFd; }
  Fd Release();
  // Closes the handle held, if any.
  void Reset(Fd fd = kNoFd);

 private:
  Fd fd_ = kNoFd;
};

// Connected streams.

// Sends all `size` bytes (retrying interruptions and short sends, never
// raising a signal). Returns 0 or the error (a peer gone is an error).
int SendAll(Fd fd, const void* data, std::size_t size);
// Lets a send of `size` bytes go into the stream in one piece where the
// system allows it (on a socket: a send buffer that holds it, up to 4 MiB;
// never smaller than it is), so that a large frame does not cross in many
// short turns, each waking the other end. For large frames only: the room
// is the kernel's memory, charged to this process.
void RoomToSend(Fd fd, std::size_t size);
// One send that does not wait: what the stream cannot take at once is not
// sent. Returns 0 when all went, else the error (for a peer being turned
// away, which must not hold the accepting thread).
int SendWithoutWaiting(Fd fd, const void* data, std::size_t size);
// What RecvSome returns when the receive timeout passed.
constexpr long kReceiveTimedOut = -kTimedOutError;
// One receive into `buffer`: bytes received (> 0), 0 at end of stream,
// kReceiveTimedOut, or minus the error.
long RecvSome(Fd fd, void* buffer, std::size_t size);
// The machine.

// Threads of the whole machine ready to run at this moment, those running
// included, and the CPUs it has online; 0 when the system cannot say.
unsigned RunnableThreads();
unsigned OnlineCpus();

// What RecvNow returns when nothing is there to receive.
constexpr long kNothingToReceive = -0x7fffffffL;
// One receive that does not wait: as RecvSome, or kNothingToReceive when
// no byte is there (and the stream has not ended).
long RecvNow(Fd fd, void* buffer, std::size_t size);
// Bounds every later receive; zero means wait for ever. Returns 0 or the
// error.
int SetReceiveTimeout(Fd fd, std::chrono::milliseconds timeout);
// Bounds every later send, and a connect to a server whose queue is full;
// zero means wait for ever. Returns 0 or the error.
int SetSendTimeout(Fd fd, std::chrono::milliseconds timeout);
// Bytes queued on the stream and not received yet; 0 when it cannot say.
std::size_t QueuedBytes(Fd fd);
// Waits up to `timeout` until a receive on `fd` would not block (bytes
// came, the stream ended or failed). Returns 1 when so, 0 when the time
// passed, minus the error on failure. Where the system cannot wait without
// receiving, returns 1 at once.
int WaitReadable(Fd fd, std::chrono::milliseconds timeout);
// Ends receiving (a receive in progress or later sees the end of the
// stream), or receiving and sending; from any thread, errors are ignored.
void ShutdownRead(Fd fd);
void ShutdownBoth(Fd fd);
// "pid P uid U" of the stream's peer for records, or "unknown peer".
std::string DescribePeer(Fd fd);
// The user the stream's peer runs as ("uid U", a SID), to count one user's
// connections by; empty when it cannot be read.
std::string PeerUser(Fd fd);

// Takes over a stream connected by other means as a serving end: a
// descriptor (one end of a socketpair), or on Windows the handle value of
// a pipe's serving end opened for overlapped I/O.
UniqueFd AdoptServingEnd(int native);

// The calling end.

// True when `endpoint` can be connected to at all (its name is not too
// long); `problem` says why not.
bool FitsEndpoint(const std::string& endpoint, std::string& problem);
// Connects to the server at `endpoint`, waiting at most `timeout` for it to
// take the connection. Returns an empty text, or the reason it failed
// (with the system's text).
std::string ConnectStream(const std::string& endpoint, std::chrono::milliseconds timeout, UniqueFd& fd);
// Checks who the server at the other end of connected `fd` runs as, before
// anything is sent to it: this process's own user, the system's (root, the
// local system), or the uid IPC2_SERVER_UID names. Returns an empty text,
// or why the server is not trusted.
std::string CheckServerPeer(Fd fd);

// The process.

// True once the process is ending and the system has already ended every
// other thread (Windows, while the DLL is unloaded at exit): a server then
// has nothing left to stop or wait for, and locks those threads held are
// never given back. False on POSIX, where static destruction runs beside
// the other threads.
bool OtherThreadsEnded();

// The serving end: an endpoint taken for one server.
class Listener {
 public:
  // Takes `endpoint` for this process: its lock file `lockPath` (held
  // while the listener lives), a stale endpoint of a gone server replaced, a live one or
  // anything else in its place refused; then listens, open to the owner and
  // `group`. Throws RegistrationError naming the endpoint.
  static std::unique_ptr<Listener> Open(const std::string& endpoint, const std::string& lockPath,
                                        const AccessGroup& group);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. Returns true with `fd` set to it, or
  // with `fd` empty when none came this time (a failure that is logged and
  // survived); false once Wake was called.
  bool Accept(UniqueFd& fd);
  // Makes Accept return false, now and for good; from any thread.
  void Wake();
  // Stops listening, removes the endpoint (only if it is still the one
  // this listener made) and releases the lock. Idempotent.
  void Close();

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::proglibs::ipc2::detail
