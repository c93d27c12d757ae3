/*
 * Carries the byte streams of the runtime over named pipes and finds out which user runs the
 * process at the other end. Reads and writes go through RunOverlapped with the PipeEnd's own done
 * event, stop event and time limit, so one reader and one writer can work at once and another
 * thread can end either. ConnectStream makes calling ends and AdoptServingEnd wraps serving ones.
 * Identity goes from the pipe to a process id, to that process's token, to a SID text compared
 * with this process's own.
 */
#include "pipe.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <string>

namespace vorn::proglibs::ipc2::detail {
namespace {

static_assert(kTimedOutError == ERROR_TIMEOUT, "native.h names the timeout error");

// The longest pipe name Windows takes.
constexpr std::size_t kMaxPipeName = 256;

HANDLE ManualEvent() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Zero or less means wait for ever, as transport.h promises. A finite wait too long for a DWORD is
// held one below INFINITE: 4294967296 ms becomes 4294967294 instead of wrapping round to 0.
DWORD ToMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return INFINITE;
  if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string TokenUserSid(HANDLE token, DWORD& error) {
  DWORD size = 0;
  // Called without a buffer, this fails by design and only reports the size needed; a size still
  // at 0 is the real failure.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    error = GetLastError();
    return {};
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  if (!GetTokenInformation(token, TokenUser, buffer.get(), size, &size)) {
    error = GetLastError();
    return {};
  }
  char* text = nullptr;
  // The SID pointer leads into buffer, so buffer must live until the text is made. The text itself
  // is the system's allocation and goes back through LocalFree.
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) {
    error = GetLastError();
    return {};
  }
  std::string sid = text;
  LocalFree(text);
  return sid;
}

}  // namespace

std::string SystemMessage(const std::string& what, int err) {
  char* text = nullptr;
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string message = size != 0 && text != nullptr ? std::string(text, size) : "error " + std::to_string(err);
  if (text != nullptr) LocalFree(text);
  // System texts end in a full stop and a line break, which would split the record: error 5 on
  // "connect" gives "connect: Access is denied (error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                              message.back() == ' ')) {
    message.pop_back();
  }
  return what + ": " + message + " (error " + std::to_string(err) + ")";
}

std::string LastSystemMessage(const std::string& what) {
  return SystemMessage(what, static_cast<int>(GetLastError()));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

Fd UniqueFd::Release() {
  const Fd fd = fd_;
  fd_ = kNoFd;
  return fd;
}

// Deleting the PipeEnd closes its pipe and events; deleting kNoFd does nothing. The new end must
// not be the one already held, which would be left deleted.
void UniqueFd::Reset(Fd fd) {
  delete fd_;
  fd_ = fd;
}

// Takes ownership of the pipe handle. Reading and writing have separate events because a shared
// one would let the end of a read wake a waiting write.
PipeEnd::PipeEnd(HANDLE pipeHandle, bool isServerEnd)
    : pipe(pipeHandle),
      serverEnd(isServerEnd),
      readDone(ManualEvent()),
      writeDone(ManualEvent()),
      stopRead(ManualEvent()),
      stopWrite(ManualEvent()) {}

// No other thread may still be sending or receiving here, since those calls wait on the handles
// closed below.
PipeEnd::~PipeEnd() {
  for (HANDLE h : {pipe, readDone, writeDone, stopRead, stopWrite}) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

int SendAll(Fd fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile counts in a DWORD, so a large buffer goes in pieces of at most 1 GiB. The send
    // timeout applies to each piece anew, not to the whole call.
    const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD sent = 0;
    const DWORD err = RunOverlapped(fd->pipe, fd->writeDone, fd->stopWrite, fd->sendTimeoutMs, sent,
                                    [&](OVERLAPPED* o) { return WriteFile(fd->pipe, at, chunk, nullptr, o); });
    // A send stopped by ShutdownBoth looks to the caller like a peer that has gone. After an
    // error, earlier pieces may already have been sent.
    if (err != 0) return err == ERROR_CANCELLED ? ERROR_BROKEN_PIPE : static_cast<int>(err);
    at += sent;
    size -= sent;
  }
  return 0;
}

long RecvSome(Fd fd, void* buffer, std::size_t size) {
  // The cap also keeps the count inside long, which has 32 bits on Windows, so a large receive
  // cannot turn into a negative result.
  const DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  const DWORD err = RunOverlapped(fd->pipe, fd->readDone, fd->stopRead, fd->receiveTimeoutMs, got,
                                  [&](OVERLAPPED* o) { return ReadFile(fd->pipe, buffer, want, nullptr, o); });
  if (err == 0) return static_cast<long>(got);
  // The peer gone, or reading ended here: the end of the stream.
  if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA ||
      err == ERROR_CANCELLED) {
    return 0;
  }
  if (err == ERROR_TIMEOUT) return kReceiveTimedOut;
  return -static_cast<long>(err);
}

int SetReceiveTimeout(Fd fd, std::chrono::milliseconds timeout) {
  // RunOverlapped is handed the limit when an operation begins, so a change counts from the next
  // receive, not for one already waiting.
  fd->receiveTimeoutMs = ToMillis(timeout);
  return 0;
}

int SetSendTimeout(Fd fd, std::chrono::milliseconds timeout) {
  fd->sendTimeoutMs = ToMillis(timeout);
  return 0;
}

UniqueFd AdoptServingEnd(int native) {
  // Handles of a 64-bit process fit 32 bits, as Windows keeps them.
  return UniqueFd(new PipeEnd(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(native)), true));
}

std::size_t QueuedBytes(Fd fd) {
  DWORD available = 0;
  if (!PeekNamedPipe(fd->pipe, nullptr, 0, nullptr, &available, nullptr)) return 0;
  return available;
}

long RecvNow(Fd fd, void* buffer, std::size_t size) {
  DWORD available = 0;
  // A pipe that cannot be peeked at has ended or failed: the receive says so.
  if (!PeekNamedPipe(fd->pipe, nullptr, 0, nullptr, &available, nullptr)) return RecvSome(fd, buffer, size);
  if (available == 0) return kNothingToReceive;
  // Asking only for bytes the peek saw lets the read finish at once. This needs a single reader
  // per end: if another took those bytes in between, this call would wait like RecvSome.
  return RecvSome(fd, buffer, std::min<std::size_t>(size, available));
}

// A pipe end is waited on only by the overlapped receive itself.
int WaitReadable(Fd, std::chrono::milliseconds) { return 1; }

void ShutdownRead(Fd fd) { SetEvent(fd->stopRead); }

// This ends only the operations of this side. The pipe stays open until the PipeEnd is destroyed.
void ShutdownBoth(Fd fd) {
  SetEvent(fd->stopRead);
  SetEvent(fd->stopWrite);
}

// A failed read is kept as well: the text then stays empty, and ReadPeerIdentity trusts the local
// system alone.
std::string OwnUserSid() {
  // A process keeps its user: read once.
  static const std::string sid = [] {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::string();
    UniqueHandle token(raw);
    DWORD error = 0;
    return TokenUserSid(token.get(), error);
  }();
  return sid;
}

std::string ProcessUserSid(DWORD pid, DWORD& error) {
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    error = GetLastError();
    return {};
  }
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) {
    error = GetLastError();
    return {};
  }
  UniqueHandle token(raw);
  return TokenUserSid(token.get(), error);
}

bool IsLocalSystem(const std::string& sid) { return sid == "S-1-5-18"; }

PeerIdentity ReadPeerIdentity(const PipeEnd& end) {
  PeerIdentity peer;
  ULONG pid = 0;
  // The question must be about the other end. Asked about its own end, the pipe would name this
  // process, and the user check would pass for every peer.
  const BOOL ok = end.serverEnd ? GetNamedPipeClientProcessId(end.pipe, &pid)
                                : GetNamedPipeServerProcessId(end.pipe, &pid);
  if (!ok) {
    peer.error = GetLastError();
    return peer;
  }
  peer.pid = pid;
  peer.sid = ProcessUserSid(pid, peer.error);
  // The test for an empty SID comes first because two users that could not be read would otherwise
  // compare equal and count as trusted.
  peer.trusted = !peer.sid.empty() && (peer.sid == OwnUserSid() || IsLocalSystem(peer.sid));
  return peer;
}

std::string DescribePeer(Fd fd) {
  const PeerIdentity peer = ReadPeerIdentity(*fd);
  // A pid of 0 means the pipe did not name its peer. A known pid with an unreadable user is still
  // worth recording.
  if (peer.pid == 0) return "unknown peer";
  return "pid " + std::to_string(peer.pid) + " user " + (peer.sid.empty() ? "unknown" : peer.sid);
}

std::string PeerUser(Fd fd) { return ReadPeerIdentity(*fd).sid; }

std::string CheckServerPeer(Fd fd) {
  // A pipe of that name may have been made by anyone: the server must run
  // as this user or as the local system.
  const PeerIdentity server = ReadPeerIdentity(*fd);
  if (server.sid.empty()) return SystemMessage("cannot read the user of the server", static_cast<int>(server.error));
  if (server.trusted) return {};
  return "the server runs as user " + server.sid + " (pid " + std::to_string(server.pid) + "); expected user " +
         OwnUserSid() + " or the local system; nothing was sent to it";
}

// A pipe's buffer is fixed when it is made.
void RoomToSend(Fd, std::size_t) {}

int SendWithoutWaiting(Fd fd, const void* data, std::size_t size) {
  // A write the pipe cannot take at once is cancelled at once.
  DWORD sent = 0;
  // With a limit of 0 RunOverlapped starts the write, looks once and cancels it if it is still
  // pending. There is no loop here, so size must fit a DWORD.
  const DWORD err = RunOverlapped(fd->pipe, fd->writeDone, fd->stopWrite, 0, sent, [&](OVERLAPPED* o) {
    return WriteFile(fd->pipe, data, static_cast<DWORD>(size), nullptr, o);
  });
  if (err != 0) return static_cast<int>(err);
  // A write that ended short counts as a failure: 100 bytes taken of 300 gives ERROR_TIMEOUT,
  // though those 100 are in the pipe.
  return sent == size ? 0 : static_cast<int>(ERROR_TIMEOUT);
}

bool FitsEndpoint(const std::string& endpoint, std::string& problem) {
  if (endpoint.size() <= kMaxPipeName) return true;
  problem = "the pipe name is longer than " + std::to_string(kMaxPipeName) + " characters";
  return false;
}

std::string ConnectStream(const std::string& endpoint, std::chrono::milliseconds timeout, UniqueFd& fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Identification only: the server may learn who we are, not act as us.
    HANDLE pipe = CreateFileA(endpoint.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      fd.Reset(new PipeEnd(pipe, false));
      break;
    }
    const DWORD err = GetLastError();
    // Only a busy pipe is worth waiting for; a name that does not exist fails at once, however
    // much time is left.
    if (err != ERROR_PIPE_BUSY) return SystemMessage("connect", static_cast<int>(err));
    // Every instance is taken: wait for the server to offer the next one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    // This must come before ToMillis, which would turn a remaining time of 0 into an endless wait.
    // With a timeout of 0 one attempt is still made.
    if (left.count() <= 0) return SystemMessage("connect", static_cast<int>(ERROR_TIMEOUT));
    // The result is not needed: another client may take the free instance first, so only the next
    // CreateFileA decides, and the deadline bounds the retries.
    WaitNamedPipeA(endpoint.c_str(), ToMillis(left));
  }
  return {};
}

}  // namespace vorn::proglibs::ipc2::detail
