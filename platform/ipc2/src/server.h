// Server: a registration's endpoint, its accepting thread and its
// connections.
//
// Open takes the endpoint under its lock file (flock, held while serving),
// replaces a stale socket file (one nothing answers on), refuses a live
// server or a path that is not a socket, then binds and listens. Start runs
// one accepting thread: each peer's credentials are checked right after
// accept (own uid, root, or the access group), the connection limit is
// applied, and each admitted connection is served by a thread of its own.
// Running out of descriptors in accept is logged and survived.
//
// Life: made (Open), serving (Start), stopped (Stop: stops accepting,
// removes the socket file, releases the lock, closes every connection and
// joins their threads, except the calling thread's own connection, which
// ends after its current reply). Stop is idempotent and may be called from
// inside a call on one of the server's connections. A process that ends
// while serving stops its servers during static destruction, waiting a
// short grace time for calls in progress.
//
// Threading: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/connector.h>

#include "fd.h"
#include "serverconnection.h"

namespace vorn::proglibs::ipc2::detail {

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Takes the endpoint of settings->tag (and instance). Throws
  // RegistrationError. `connector` receives the requests and is kept alive
  // until Stop.
  static std::shared_ptr<Server> Open(std::shared_ptr<const ServerSettings> settings,
                                      std::shared_ptr<Connector> connector);

  Server(std::shared_ptr<const ServerSettings> settings, std::shared_ptr<Connector> connector,
         std::string endpoint, UniqueFd lockFd, UniqueFd listenFd);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accepting thread. Throws RegistrationError when no thread
  // can be started.
  void Start();
  // Connections accepted from now on use `settings`.
  void Replace(std::shared_ptr<const ServerSettings> settings);
  // See above. With `grace`, waits at most that long for connections that
  // are still in a call, and leaves them to end on their own.
  void Stop(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  const std::string& Endpoint() const { return endpoint_; }
  // Connections being served now.
  std::size_t ConnectionCount() const;

 private:
  struct Served {
    std::shared_ptr<Ipc::DataConnection> connection;
    std::thread thread;
  };

  void AcceptLoop();
  void Admit(UniqueFd fd);
  void ConnectionEnded(Ipc::DataConnection* connection);
  std::vector<std::thread> TakeFinished();
  void RemoveSocketFile();

  const std::string endpoint_;
  UniqueFd lockFd_;
  UniqueFd listenFd_;
  UniqueFd reserve_;  // given up to accept and close a peer when out of descriptors
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  WakePipe wake_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::shared_ptr<const ServerSettings> settings_;
  std::shared_ptr<Connector> connector_;
  std::map<Ipc::DataConnection*, Served> live_;
  std::vector<std::thread> finished_;
  bool stopped_ = false;
};

}  // namespace vorn::proglibs::ipc2::detail
