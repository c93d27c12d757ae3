#include "server.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <ipc2/errors.h>

#include "frame.h"
#include "log.h"
#include "peercheck.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr const char* kSource = "ipc2server";
constexpr const char* kAccept = "vorn::proglibs::ipc2::Server::AcceptLoop";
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
  // Runs during static destruction, where an exception would end the
  // process in std::terminate: a server that cannot be stopped is logged
  // and left to the end of the process.
  ~ExitGuard() {
    if (OtherThreadsEnded()) return;
    std::vector<std::weak_ptr<Server>> servers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      servers.swap(servers_);
    }
    for (auto& weak : servers) {
      try {
        if (auto server = weak.lock()) server->Stop(kExitGrace);
      } catch (const std::exception& e) {
        LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::ExitGuard", std::string("stopping a server at the end of the process failed: ") + e.what());
      } catch (...) {
        LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::ExitGuard", "stopping a server at the end of the process failed");
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Server>> servers_;
};

}  // namespace

std::shared_ptr<Server> Server::Open(std::shared_ptr<const ServerSettings> settings,
                                     std::shared_ptr<Connector> connector) {
  const std::string dir = RuntimeDirPath();
  const std::string endpoint = EndpointPath(dir, settings->tag, settings->instance);
  if (std::string problem = PrepareServerDir(dir, settings->group); !problem.empty()) Refuse(endpoint, problem);
  if (std::string problem; !FitsEndpoint(endpoint, problem)) Refuse(endpoint, problem);
  auto listener =
      Listener::Open(endpoint, LockPath(dir, settings->tag, settings->instance), settings->group);
  auto server = std::make_shared<Server>(settings, std::move(connector), endpoint, std::move(listener));
  return server;
}

Server::Server(std::shared_ptr<const ServerSettings> settings, std::shared_ptr<Connector> connector,
               std::string endpoint, std::unique_ptr<Listener> listener)
    : endpoint_(std::move(endpoint)),
      listener_(std::move(listener)),
      settings_(std::move(settings)),
      connector_(std::move(connector)),
      budget_(std::make_shared<MemoryBudget>(settings_->limits.maxRequestMemory)),
      kept_(std::make_shared<MemoryBudget>(settings_->limits.maxRequestMemory / 2)) {}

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
  for (;;) {
    UniqueFd fd;
    if (!listener_->Accept(fd)) return;
    if (!fd.Valid()) continue;
    for (auto& thread : TakeFinished()) thread.join();
    Admit(std::move(fd));
  }
}

void Server::TurnAway(Fd fd, const std::string& reason, const std::string& logText) {
  LogRecord(kSource, __LINE__, kAccept, logText);
  // The accepting thread must not wait on a peer: what does not fit the
  // socket's buffer at once is not sent.
  SendFrameNow(fd, FrameType::Failure, reason.data(), reason.size());
}

void Server::Admit(UniqueFd fd) {
  std::shared_ptr<const ServerSettings> settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    settings = settings_;
  }
  if (!PeerAllowed(fd.Get(), settings->group, endpoint_)) return;
  const std::string user = PeerUser(fd.Get());
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || !connector_) return;
  const Limits& limits = settings->limits;
  if (live_.size() >= limits.maxConnections) {
    TurnAway(fd.Get(), "connection limit of " + std::to_string(limits.maxConnections) + " reached",
             "connection limit of " + std::to_string(limits.maxConnections) + " reached on '" + endpoint_ +
                 "'; closing a new connection of " + DescribePeer(fd.Get()));
    return;
  }
  const auto ofUser = static_cast<std::size_t>(
      std::count_if(live_.begin(), live_.end(), [&](const auto& entry) { return entry.second.user == user; }));
  if (ofUser >= limits.maxConnectionsPerUid) {
    TurnAway(fd.Get(),
             "connection limit of " + std::to_string(limits.maxConnectionsPerUid) + " per user reached",
             "connection limit of " + std::to_string(limits.maxConnectionsPerUid) + " per uid reached on '" +
                 endpoint_ + "'; closing a new connection of " + DescribePeer(fd.Get()));
    return;
  }
  auto connection =
      std::make_shared<Ipc::DataConnection>(std::move(fd), settings, connector_, connector_, budget_, kept_);
  Served& served = live_[connection.get()];
  served.connection = connection;
  served.user = user;
  try {
    // Started under the lock: the thread's ConnectionEnded waits until its
    // entry is complete.
    served.thread = std::thread([self = shared_from_this(), connection] {
      // Nothing may leave a connection's thread: it would end the process.
      try {
        connection->Run();
      } catch (...) {
        connection->Close(false);
      }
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

void Server::Stop(std::optional<std::chrono::milliseconds> grace) {
  const auto self = shared_from_this();  // outlives every step below
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  const auto me = std::this_thread::get_id();
  listener_->Wake();
  if (acceptThread_.joinable()) {
    if (acceptThread_.get_id() == me) acceptThread_.detach();
    else acceptThread_.join();
  }
  listener_->Close();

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
