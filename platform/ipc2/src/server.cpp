#include "server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <ipc2/errors.h>

#include "log.h"
#include "peercheck.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr const char* kSource = "ipc2server";
constexpr const char* kAccept = "vorn::proglibs::ipc2::Server::AcceptLoop";
constexpr int kBacklog = 128;
// How long a process that ends while serving waits for calls in progress.
constexpr std::chrono::milliseconds kExitGrace{1000};

[[noreturn]] void Refuse(const std::string& endpoint, const std::string& reason) {
  throw RegistrationError("cannot serve '" + endpoint + "': " + reason);
}

// Stops every server still serving when the process ends (return from
// main, exit). Made at the first registration, so it is destroyed before
// the statics that were made earlier, such as the connectors that own the
// servers.
class ExitGuard {
 public:
  static ExitGuard& Get() {
    static ExitGuard guard;
    return guard;
  }
  void Add(std::weak_ptr<Server> server) {
    std::lock_guard<std::mutex> lock(mutex_);
    servers_.erase(std::remove_if(servers_.begin(), servers_.end(),
                                  [](const std::weak_ptr<Server>& s) { return s.expired(); }),
                   servers_.end());
    servers_.push_back(std::move(server));
  }
  ~ExitGuard() {
    std::vector<std::weak_ptr<Server>> servers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      servers.swap(servers_);
    }
    for (auto& weak : servers) {
      if (auto server = weak.lock()) server->Stop(kExitGrace);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Server>> servers_;
};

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
  if (err == 0) Refuse(endpoint, "another server is live on this endpoint");
  if (err != ECONNREFUSED && err != ENOENT) Refuse(endpoint, SystemMessage("cannot probe the socket", err));
  if (::unlink(endpoint.c_str()) != 0 && errno != ENOENT) {
    Refuse(endpoint, LastSystemMessage("cannot remove the stale socket"));
  }
}

}  // namespace

std::shared_ptr<Server> Server::Open(std::shared_ptr<const ServerSettings> settings,
                                     std::shared_ptr<Connector> connector) {
  const std::string dir = RuntimeDirPath();
  const std::string endpoint = EndpointPath(dir, settings->tag, settings->instance);
  if (std::string problem = PrepareServerDir(dir, settings->group); !problem.empty()) Refuse(endpoint, problem);
  if (!FitsSocketAddress(endpoint)) Refuse(endpoint, "the path is too long for a Unix socket address");

  const std::string lockPath = endpoint + ".lock";
  UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lockFd.Valid()) Refuse(endpoint, LastSystemMessage("cannot open the lock file '" + lockPath + "'"));
  if (!TakeLock(lockFd.Get())) {
    Refuse(endpoint, errno == EWOULDBLOCK ? "another server holds the endpoint's lock '" + lockPath + "'"
                                          : LastSystemMessage("cannot lock '" + lockPath + "'"));
  }
  UniqueFd listenFd;
  try {
    ClearEndpoint(endpoint);
    listenFd = MakeUnixSocket();
  } catch (const std::system_error& e) {
    Refuse(endpoint, e.what());
  }
  if (const int err = BindUnix(listenFd.Get(), endpoint); err != 0) Refuse(endpoint, SystemMessage("bind", err));
  auto server = std::make_shared<Server>(settings, std::move(connector), endpoint, std::move(lockFd),
                                         std::move(listenFd));
  // From here the server owns the socket file and removes it if anything fails.
  if (std::string problem = SetSocketAccess(endpoint, settings->group); !problem.empty()) {
    server->Stop();
    Refuse(endpoint, problem);
  }
  if (::listen(server->listenFd_.Get(), kBacklog) != 0) {
    const std::string problem = LastSystemMessage("listen");
    server->Stop();
    Refuse(endpoint, problem);
  }
  return server;
}

Server::Server(std::shared_ptr<const ServerSettings> settings, std::shared_ptr<Connector> connector,
               std::string endpoint, UniqueFd lockFd, UniqueFd listenFd)
    : endpoint_(std::move(endpoint)),
      lockFd_(std::move(lockFd)),
      listenFd_(std::move(listenFd)),
      reserve_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
      settings_(std::move(settings)),
      connector_(std::move(connector)) {
  struct stat st;
  if (::stat(endpoint_.c_str(), &st) == 0) {
    socketDevice_ = st.st_dev;
    socketInode_ = st.st_ino;
  }
}

Server::~Server() {
  // Stop joined or detached every thread; never let a joinable one end the
  // process.
  if (acceptThread_.joinable()) acceptThread_.detach();
  for (auto& [ptr, served] : live_) {
    if (served.thread.joinable()) served.thread.detach();
  }
  for (auto& thread : finished_) {
    if (thread.joinable()) thread.detach();
  }
}

void Server::Start() {
  ExitGuard::Get().Add(weak_from_this());
  try {
    acceptThread_ = std::thread([self = shared_from_this()] { self->AcceptLoop(); });
  } catch (const std::system_error& e) {
    Stop();
    Refuse(endpoint_, std::string("cannot start the accepting thread: ") + e.what());
  }
}

void Server::Replace(std::shared_ptr<const ServerSettings> settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
}

std::size_t Server::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_.size();
}

void Server::AcceptLoop() {
  auto lastRecord = std::chrono::steady_clock::time_point{};
  for (;;) {
    const int ready = PollTwo(listenFd_.Get(), wake_.ReadFd());
    if (ready == 0) return;
    if (ready < 0) {
      LogRecord(kSource, __LINE__, kAccept, SystemMessage("poll on '" + endpoint_ + "' failed", -ready));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    const int fd = ::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EMFILE || err == ENFILE) {
        // Out of descriptors: free the reserve to take the waiting peer off
        // the queue and close it, instead of spinning on it.
        reserve_.Reset();
        UniqueFd dropped(::accept4(listenFd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        const bool closedOne = dropped.Valid();
        dropped.Reset();
        reserve_.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRecord >= std::chrono::seconds(1)) {
          lastRecord = now;
          LogRecord(kSource, __LINE__, kAccept,
                    SystemMessage("accept on '" + endpoint_ + "' failed", err) +
                        (closedOne ? "; closing a waiting connection" : "; no descriptor left to close it"));
        }
        if (!closedOne) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else if (err == ENOBUFS || err == ENOMEM) {
        LogRecord(kSource, __LINE__, kAccept, SystemMessage("accept on '" + endpoint_ + "' failed", err));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // EINTR, EAGAIN, ECONNABORTED and the like: the next poll decides.
      continue;
    }
    for (auto& thread : TakeFinished()) thread.join();
    Admit(UniqueFd(fd));
  }
}

void Server::Admit(UniqueFd fd) {
  std::shared_ptr<const ServerSettings> settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings = settings_;
  }
  if (!PeerAllowed(fd.Get(), settings->group, endpoint_)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || !connector_) return;
  if (live_.size() >= settings->limits.maxConnections) {
    LogRecord(kSource, __LINE__, kAccept,
              "connection limit of " + std::to_string(settings->limits.maxConnections) + " reached on '" +
                  endpoint_ + "'; closing a new connection");
    return;
  }
  auto connection = std::make_shared<Ipc::DataConnection>(std::move(fd), settings, connector_, connector_);
  Served& served = live_[connection.get()];
  served.connection = connection;
  try {
    // Started under the lock: the thread's ConnectionEnded waits until its
    // entry is complete.
    served.thread = std::thread([self = shared_from_this(), connection] {
      connection->Run();
      self->ConnectionEnded(connection.get());
    });
  } catch (const std::system_error& e) {
    LogRecord(kSource, __LINE__, kAccept,
              std::string("cannot start a thread for a connection on '") + endpoint_ + "': " + e.what());
    live_.erase(connection.get());
  }
}

void Server::ConnectionEnded(Ipc::DataConnection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = live_.find(connection);
  if (it == live_.end()) return;
  if (it->second.thread.joinable()) finished_.push_back(std::move(it->second.thread));
  live_.erase(it);
  ended_.notify_all();
}

std::vector<std::thread> Server::TakeFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::thread> finished;
  finished.swap(finished_);
  return finished;
}

void Server::RemoveSocketFile() {
  // Only our own socket: another server may have taken the path since.
  struct stat st;
  if (::lstat(endpoint_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socketDevice_ &&
      st.st_ino == socketInode_) {
    ::unlink(endpoint_.c_str());
  }
}

void Server::Stop(std::optional<std::chrono::milliseconds> grace) {
  const auto self = shared_from_this();  // outlives every step below
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  const auto me = std::this_thread::get_id();
  wake_.Notify();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == me) acceptThread_.detach();
    else acceptThread_.join();
  }
  RemoveSocketFile();
  listenFd_.Reset();
  lockFd_.Reset();

  std::vector<std::thread> joinable;
  std::shared_ptr<Connector> connector;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller's own connection sends its current reply before it ends;
    // at the end of the process (a grace time) every call in progress may.
    // Otherwise the others end at once, even when blocked in a send.
    for (auto& [ptr, served] : live_) served.connection->Close(grace || served.thread.get_id() == me);
    const auto onlyMeLeft = [&] {
      for (const auto& [ptr, served] : live_) {
        if (served.thread.get_id() != me) return false;
      }
      return true;
    };
    if (grace) ended_.wait_for(lock, *grace, onlyMeLeft);
    else ended_.wait(lock, onlyMeLeft);
    joinable.swap(finished_);
    // The caller's own connection (and, after the grace time, any still in
    // a call) ends on its own; its thread holds what it needs.
    for (auto& [ptr, served] : live_) {
      if (served.thread.joinable()) served.thread.detach();
    }
    connector.swap(connector_);
  }
  for (auto& thread : joinable) {
    if (thread.get_id() == me) thread.detach();
    else thread.join();
  }
  if (!connector) return;
  try {
    connector->Disconnected();
  } catch (const std::exception& e) {
    LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::Server::Stop",
              "Disconnected of the listener of '" + endpoint_ + "' threw: " + e.what());
  } catch (...) {
    LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::Server::Stop",
              "Disconnected of the listener of '" + endpoint_ + "' threw");
  }
}

}  // namespace vorn::proglibs::ipc2::detail
