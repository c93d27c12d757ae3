// Helpers for the fleet's tests: the local fleet back end of scripts/fleet
// (a three-node NATS cluster and PostgreSQL, on loopback), controllers
// (a usage-log server on a database of its own), the ship and collect
// processes, and reading the central database back.
//
// Everything a test starts is stopped by the destructors, and
// scripts/fleet's watcher stops the back end when the test process ends
// however it ends. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tool_process.h"

namespace usagelog::test {

// Why the fleet's tests cannot run here (nats-server or PostgreSQL
// missing), or nothing when they can.
std::optional<std::string> FleetUnavailable();

class FleetBackEnd {
 public:
  // Starts the back end; started() says whether it did, log() why not.
  FleetBackEnd();
  ~FleetBackEnd();
  FleetBackEnd(const FleetBackEnd&) = delete;
  FleetBackEnd& operator=(const FleetBackEnd&) = delete;

  bool started() const { return started_; }
  const std::string& log() const { return log_; }
  // The connection options both programs take: --server … --user …
  // --password-file …, plus a stream and subject prefix of this test.
  std::vector<std::string> NatsArgs() const;
  const std::string& conninfo() const { return conninfo_; }
  const std::vector<std::string>& urls() const { return urls_; }
  const std::string& user() const { return user_; }
  const std::string& passwordFile() const { return passwordFile_; }

  // scripts/fleet's fault commands; true when they worked.
  bool KillNats(int node);
  bool StartNats(int node);
  bool StopPostgres();
  bool StartPostgres();

 private:
  bool Script(const std::vector<std::string>& args);
  std::string dir_;
  bool started_ = false;
  std::string log_;
  std::vector<std::string> urls_;
  std::string user_;
  std::string passwordFile_;
  std::string conninfo_;
};

// A controller: a usage-log server on its own database and runtime
// directory, and usagelog-report batches sent to it.
class Controller {
 public:
  // `serverArgs` go to usagelog-server besides --db and --runtime-dir.
  Controller(const ScratchDir& scratch, std::string id, std::vector<std::string> serverArgs = {});
  const std::string& id() const { return id_; }
  const std::string& db() const { return db_; }
  bool serving() const { return server_ && server_->serving(); }
  // Sends JSON Lines through usagelog-report --batch; true when all were
  // acknowledged.
  bool Report(const std::string& lines);
  // The reports stored, in order, as JSON text of the dump's form.
  std::vector<std::string> StoredJson() const;
  ServerProcess& server() { return *server_; }

 private:
  const ScratchDir& scratch_;
  std::string id_;
  std::string runtimeDir_;
  std::string db_;
  std::unique_ptr<ServerProcess> server_;
  int batches_ = 0;
};

// usagelog-ship or usagelog-collect running in the background.
class FleetProcess {
 public:
  FleetProcess(const ScratchDir& scratch, const std::string& name, std::vector<std::string> argv);
  Process& process() { return *process_; }
  std::string err() const { return ReadFile(errPath_); }
  // Starts it again after it ended (same arguments; output appended to a
  // new file).
  void Restart();
  void Kill();
  ExitStatus Stop();

 private:
  const ScratchDir& scratch_;
  std::string name_;
  std::vector<std::string> argv_;
  std::string errPath_;
  int runs_ = 0;
  std::unique_ptr<Process> process_;
};

std::vector<std::string> ShipArgv(const FleetBackEnd& fleet, const Controller& controller,
                                  std::vector<std::string> extra = {});
std::vector<std::string> CollectArgv(const FleetBackEnd& fleet, std::vector<std::string> extra = {});

// The central database read back: each report of a controller as the JSON
// text of the dump's form (rebuilt from the columns), in id order.
std::vector<std::string> CentralJson(const FleetBackEnd& fleet, const std::string& controller);
// The first value of a query (parameters bound as text); -1 when it fails.
std::int64_t CentralCount(const FleetBackEnd& fleet, const std::string& sql, const std::vector<std::string>& params = {});
// The rejected messages' reasons, in stream order.
std::vector<std::string> RejectedReasons(const FleetBackEnd& fleet);

// JSON Lines of `count` reports of every kind, numbered from `first`, with
// bytes that are not UTF-8 and empty values among them.
std::string MixedReports(int first, int count);

std::string ShipPath();
std::string CollectPath();

}  // namespace usagelog::test
