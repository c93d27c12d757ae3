// Server: a registration's endpoint, its accepting thread and its
// connections.
//
// Open takes the endpoint through the transport's Listener (transport.h):
// under its lock file, held while serving, a stale endpoint (one nothing
// answers on) is replaced, a live server or anything else in its place is
// refused, then it listens. Start runs
// one accepting thread: each peer's credentials are checked right after
// accept (own uid, root, or the access group), the connection limits (all
// connections, and those of one user) are applied, a peer turned away at a
// limit is told so in a failure frame, and each admitted connection is
// served by a thread of its own. All connections share one request-memory
// budget. What fails in accepting is logged and survived.
//
// Life: made (Open), serving (Start), stopped (Stop: stops accepting,
// removes the endpoint, releases the lock, closes every connection and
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

#include "budget.h"
#include "serverconnection.h"
#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

class Server final : public std::enable_shared_from_this<Server> {
 public:
  // Takes the endpoint of settings->tag (and instance). Throws
  // RegistrationError. `connector` receives the requests and is kept alive
  // until Stop.
  static std::shared_ptr<Server> Open(std::shared_ptr<const ServerSettings> settings,
                                      std::shared_ptr<Connector> connector);

  Server(std::shared_ptr<const ServerSettings> settings, std::shared_ptr<Connector> connector,
         std::string endpoint, std::unique_ptr<Listener> listener);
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
    std::string user;  // whose connection, for the share of one user
  };

  void AcceptLoop();
  void Admit(UniqueFd fd);
  // Tells a peer turned away at a limit why, without waiting on it.
  void TurnAway(Fd fd, const std::string& reason, const std::string& logText);
  void ConnectionEnded(Ipc::DataConnection* connection);
  std::vector<std::thread> TakeFinished();

  const std::string endpoint_;
  const std::unique_ptr<Listener> listener_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::shared_ptr<const ServerSettings> settings_;
  std::shared_ptr<Connector> connector_;
  // Request memory of every connection of this endpoint, sized at the first
  // registration.
  std::shared_ptr<MemoryBudget> budget_;
  // The buffers its connections keep between large requests: at most half
  // the request memory in all.
  std::shared_ptr<MemoryBudget> kept_;
  std::map<Ipc::DataConnection*, Served> live_;
  std::vector<std::thread> finished_;
  bool stopped_ = false;
};

}  // namespace vorn::proglibs::ipc2::detail
