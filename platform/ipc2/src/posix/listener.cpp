// The serving end on POSIX: a Unix socket file under an flock'ed lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <ipc2/errors.h>

#include "log.h"
#include "socket.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr const char* kSource = "ipc2server";
constexpr const char* kAccept = "vorn::proglibs::ipc2::Server::AcceptLoop";
constexpr int kBacklog = 128;

[[noreturn]] void Refuse(const std::string& endpoint, const std::string& reason) {
  throw RegistrationError("cannot serve '" + endpoint + "': " + reason);
}

// The endpoint is served already: a program tells this from the rest.
[[noreturn]] void RefuseInUse(const std::string& endpoint, const std::string& reason) {
  throw EndpointInUseError("cannot serve '" + endpoint + "': " + reason);
}

// Takes the endpoint's lock without waiting; false when another holds it.
bool TakeLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

// Removes a socket file nothing answers on. Refuses a live server and a
// path that is not a socket.
void ClearEndpoint(const std::string& endpoint) {
  struct stat st;
  if (::lstat(endpoint.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Refuse(endpoint, LastSystemMessage("cannot inspect the socket path"));
  }
  if (!S_ISSOCK(st.st_mode)) Refuse(endpoint, "the path exists and is not a socket; it is left alone");
  UniqueFd probe = MakeUnixSocket();
  const int err = ConnectUnix(probe.Get(), endpoint);
  if (err == 0) {
    // Only a server of this uid or root counts as another server; anyone
    // else's socket there was planted, and is named as such.
    PeerCredentials listener;
    if (GetPeerCredentials(probe.Get(), listener) == 0 && listener.uid != ::geteuid() && listener.uid != 0) {
      Refuse(endpoint, "a socket of uid " + std::to_string(listener.uid) + " (pid " + std::to_string(listener.pid) +
                           ") is live on this endpoint; it is not this server's and is left alone");
    }
    RefuseInUse(endpoint, "another server is live on this endpoint");
  }
  if (err != ECONNREFUSED && err != ENOENT) Refuse(endpoint, SystemMessage("cannot probe the socket", err));
  if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
    Refuse(endpoint, LastSystemMessage("cannot remove the stale socket"));
  }
}

}  // namespace

struct Listener::State {
  std::string endpoint;
  UniqueFd lockFd;
  UniqueFd listenFd;
  UniqueFd reserve;  // given up to accept and close a peer when out of descriptors
  dev_t socketDevice = 0;
  ino_t socketInode = 0;
  WakePipe wake;
  std::chrono::steady_clock::time_point lastRecord{};
  bool closed = false;

  void RemoveSocketFile() {
    // Only our own socket: another server may have taken the path since.
    struct stat st;
    if (::lstat(endpoint.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice &&
        st.st_ino == socketInode) {
      ::unlink(endpoint.c_str());
    }
  }
};

std::unique_ptr<Listener> Listener::Open(const std::string& endpoint, const std::string& lockPath,
                                         const AccessGroup& group) {
  auto state = std::make_unique<State>();
  state->endpoint = endpoint;
  state->lockFd.Reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lockFd.Valid()) Refuse(endpoint, LastSystemMessage("cannot open the lock file '" + lockPath + "'"));
  if (!TakeLock(state->lockFd.Get())) {
    if (errno == EWOULDBLOCK) RefuseInUse(endpoint, "another server holds the endpoint's lock '" + lockPath + "'");
    Refuse(endpoint, LastSystemMessage("cannot lock '" + lockPath + "'"));
  }
  try {
    ClearEndpoint(endpoint);
    state->listenFd = MakeUnixSocket();
  } catch (const std::system_error& e) {
    Refuse(endpoint, e.what());
  }
  if (const int err = BindUnix(state->listenFd.Get(), endpoint); err != 0) {
    Refuse(endpoint, SystemMessage("bind", err));
  }
  state->reserve.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (::stat(endpoint.c_str(), &st) == 0) {
    state->socketDevice = st.st_dev;
    state->socketInode = st.st_ino;
  }
  std::unique_ptr<Listener> listener(new Listener(std::move(state)));
  // From here the listener owns the socket file and removes it if anything fails.
  if (std::string problem = SetSocketAccess(endpoint, group); !problem.empty()) {
    listener->Close();
    Refuse(endpoint, problem);
  }
  if (::listen(listener->state_->listenFd.Get(), kBacklog) != 0) {
    const std::string problem = LastSystemMessage("listen");
    listener->Close();
    Refuse(endpoint, problem);
  }
  return listener;
}

Listener::Listener(std::unique_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() = default;

bool Listener::Accept(UniqueFd& accepted) {
  State& s = *state_;
  accepted.Reset();
  const int ready = PollTwo(s.listenFd.Get(), s.wake.ReadFd());
  if (ready == 0) return false;
  if (ready < 0) {
    LogRecord(kSource, __LINE__, kAccept, SystemMessage("poll on '" + s.endpoint + "' failed", -ready));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  const int fd = ::accept4(s.listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    accepted.Reset(fd);
    return true;
  }
  const int err = errno;
  if (err == EMFILE || err == ENFILE) {
    // Out of descriptors: free the reserve to take the waiting peer off
    // the queue and close it, instead of spinning on it.
    s.reserve.Reset();
    UniqueFd dropped(::accept4(s.listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    const bool closedOne = dropped.Valid();
    dropped.Reset();
    s.reserve.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto now = std::chrono::steady_clock::now();
    if (now - s.lastRecord >= std::chrono::seconds(1)) {
      s.lastRecord = now;
      LogRecord(kSource, __LINE__, kAccept,
                SystemMessage("accept on '" + s.endpoint + "' failed", err) +
                    (closedOne ? "; closing a waiting connection" : "; no descriptor left to close it"));
    }
    if (!closedOne) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (err == ENOBUFS || err == ENOMEM) {
    LogRecord(kSource, __LINE__, kAccept, SystemMessage("accept on '" + s.endpoint + "' failed", err));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EINTR, EAGAIN, ECONNABORTED and the like: the next poll decides.
  return true;
}

void Listener::Wake() { state_->wake.Notify(); }

void Listener::Close() {
  State& s = *state_;
  if (s.closed) return;
  s.closed = true;
  s.RemoveSocketFile();
  s.listenFd.Reset();
  s.lockFd.Reset();
}

}  // namespace vorn::proglibs::ipc2::detail
