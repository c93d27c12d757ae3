// The serving end on Windows: instances of one named pipe, always one of
// them waiting for the next client, under a lock file held with LockFileEx.
// The pipe is open to this user and the local system only, and refuses
// clients from other machines.
#include <windows.h>
#include <sddl.h>

#include <thread>
#include <utility>

#include <ipc2/errors.h>

#include "log.h"
#include "pipe.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr const char* kSource = "ipc2server";
constexpr const char* kAccept = "vorn::proglibs::ipc2::Server::AcceptLoop";
constexpr DWORD kPipeBuffer = 64 * 1024;

[[noreturn]] void Refuse(const std::string& endpoint, const std::string& reason) {
  throw RegistrationError("cannot serve '" + endpoint + "': " + reason);
}

// True when a server answers on `endpoint` (it has an instance, connected
// or waiting).
bool PipeExists(const std::string& endpoint) {
  if (WaitNamedPipeA(endpoint.c_str(), 1)) return true;
  const DWORD err = GetLastError();
  return err == ERROR_SEM_TIMEOUT || err == ERROR_PIPE_BUSY;
}

}  // namespace

struct Listener::State {
  std::string endpoint;
  HANDLE lockFile = INVALID_HANDLE_VALUE;
  PSECURITY_DESCRIPTOR security = nullptr;
  HANDLE waiting = INVALID_HANDLE_VALUE;  // the instance offered to the next client
  HANDLE connected = nullptr;             // its connect event
  HANDLE wake = nullptr;
  bool closed = false;

  ~State() {
    if (waiting != INVALID_HANDLE_VALUE) CloseHandle(waiting);
    if (lockFile != INVALID_HANDLE_VALUE) CloseHandle(lockFile);
    if (connected != nullptr) CloseHandle(connected);
    if (wake != nullptr) CloseHandle(wake);
    if (security != nullptr) LocalFree(security);
  }

  // A new instance of the pipe; INVALID_HANDLE_VALUE with the error set.
  HANDLE NewInstance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    return CreateNamedPipeA(endpoint.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, &attributes);
  }
};

std::unique_ptr<Listener> Listener::Open(const std::string& endpoint, const std::string& lockPath,
                                         const AccessGroup&) {
  auto state = std::make_unique<State>();
  state->endpoint = endpoint;
  state->lockFile = CreateFileA(lockPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (state->lockFile == INVALID_HANDLE_VALUE) {
    Refuse(endpoint, LastSystemMessage("cannot open the lock file '" + lockPath + "'"));
  }
  OVERLAPPED whole{};
  if (!LockFileEx(state->lockFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    const DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION) {
      throw EndpointInUseError("cannot serve '" + endpoint + "': another server holds the endpoint's lock '" +
                               lockPath + "'");
    }
    Refuse(endpoint, SystemMessage("cannot lock '" + lockPath + "'", static_cast<int>(err)));
  }
  // Under the lock no server of ours can be on the endpoint; a pipe there
  // belongs to someone else, and taking the name beside it would let that
  // one answer our clients.
  if (PipeExists(endpoint)) Refuse(endpoint, "another server is live on this endpoint");
  const std::string own = OwnUserSid();
  if (own.empty()) Refuse(endpoint, LastSystemMessage("cannot read the user of this process"));
  // Full access for this user and the local system, none for anyone else.
  const std::string sddl = "D:P(A;;GA;;;" + own + ")(A;;GA;;;SY)";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &state->security,
                                                            nullptr)) {
    Refuse(endpoint, LastSystemMessage("cannot make the pipe's security descriptor"));
  }
  state->connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state->wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->connected == nullptr || state->wake == nullptr) Refuse(endpoint, LastSystemMessage("CreateEvent"));
  state->waiting = state->NewInstance(true);
  if (state->waiting == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    Refuse(endpoint, err == ERROR_ACCESS_DENIED ? "another server is live on this endpoint"
                                                : SystemMessage("cannot create the pipe", static_cast<int>(err)));
  }
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() = default;

bool Listener::Accept(UniqueFd& accepted) {
  State& s = *state_;
  accepted.Reset();
  if (s.waiting == INVALID_HANDLE_VALUE) {
    // The last attempt to offer an instance failed; try again, not too often.
    if (WaitForSingleObject(s.wake, 50) == WAIT_OBJECT_0) return false;
    s.waiting = s.NewInstance(false);
    if (s.waiting == INVALID_HANDLE_VALUE) return true;
  }
  DWORD unused = 0;
  const DWORD err = RunOverlapped(s.waiting, s.connected, s.wake, INFINITE, unused,
                                  [&](OVERLAPPED* o) { return ConnectNamedPipe(s.waiting, o); });
  if (err == ERROR_CANCELLED) return false;
  if (err != 0 && err != ERROR_PIPE_CONNECTED) {
    // A client that came and went before it was taken: offer the instance again.
    if (err == ERROR_NO_DATA) DisconnectNamedPipe(s.waiting);
    else LogRecord(kSource, __LINE__, kAccept, SystemMessage("accept on '" + s.endpoint + "' failed", static_cast<int>(err)));
    if (err != ERROR_NO_DATA) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  }
  // The next instance is offered before this one is handed on, so that a
  // client never finds the name gone.
  HANDLE taken = s.waiting;
  s.waiting = s.NewInstance(false);
  if (s.waiting == INVALID_HANDLE_VALUE) {
    LogRecord(kSource, __LINE__, kAccept, LastSystemMessage("cannot offer another instance of '" + s.endpoint + "'"));
  }
  accepted.Reset(new PipeEnd(taken, true));
  return true;
}

void Listener::Wake() { SetEvent(state_->wake); }

void Listener::Close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  // The name goes with the last instance; connected ones end with their
  // connections.
  if (s.waiting != INVALID_HANDLE_VALUE) {
    CloseHandle(s.waiting);
    s.waiting = INVALID_HANDLE_VALUE;
  }
  if (s.lockFile != INVALID_HANDLE_VALUE) {
    CloseHandle(s.lockFile);
    s.lockFile = INVALID_HANDLE_VALUE;
  }
}

}  // namespace vorn::proglibs::ipc2::detail
