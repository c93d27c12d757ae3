// Retention: the server's background task that keeps the database within
// --max-age and --max-size while it serves.
//
// Every `interval` a round plans prune steps on a read-only connection of
// its own and hands each to the ReportStore's writer, which runs it as one
// short write transaction between two group commits: commits never wait
// on a lock held by the pruning, only for one step at most (see
// tools/README.md for what a step costs). After the reports, a round
// removes the sessions left empty and gives freed pages back (incremental
// vacuum, a few pages per step), and reports on one line what it removed.
// Steps are paced (kPace), so a long backlog does not halve the writer's
// commits while it goes.
//
// Threading: starts one thread; SetFloor may be called from any thread.
// Stop (also run by the destructor) ends the round at its next step and
// joins the thread; call it before closing the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pruner.h"

namespace usagelog {

class Database;
class ReportStore;

struct RetentionOptions {
  std::optional<std::int64_t> maxAgeMicros;
  std::optional<std::int64_t> maxBytes;
  std::chrono::milliseconds interval{60000};
  int batchRows = 500;
  int vacuumPages = 32;
  // Asked at the start of every round for a floor (reports with this id or
  // above are not pruned); the lower of it and SetFloor's holds.
  std::function<std::optional<std::int64_t>()> floorSource;

  bool empty() const { return !maxAgeMicros && !maxBytes; }
};

class Retention {
 public:
  // `log` receives one line per round that removed something.
  Retention(std::shared_ptr<ReportStore> store, const std::string& path, RetentionOptions options,
            std::function<void(const std::string&)> log);
  ~Retention();

  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // Reports with this id or above are never pruned (none: no floor).
  void SetFloor(std::optional<std::int64_t> floor);
  void Stop();

  // What the rounds removed so far.
  struct Counters {
    std::int64_t rounds = 0;
    std::int64_t reports = 0;
    std::int64_t sessions = 0;
    std::int64_t pagesFreed = 0;
  };
  Counters counters() const;

 private:
  // After each step the task waits kPace times as long as the step took,
  // so that it holds the writer for at most a fifth of its time.
  static constexpr int kPace = 4;

  void Loop();
  void Round();
  // Runs `step` between two commits, then waits its pace.
  void Between(const std::function<void(Database&)>& step);
  bool stopping() const;

  std::shared_ptr<ReportStore> store_;
  std::string path_;
  RetentionOptions options_;
  std::function<void(const std::string&)> log_;
  Pruner pruner_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<std::int64_t> floor_;
  Counters counters_;
  std::thread thread_;
  std::once_flag joined_;
};

}  // namespace usagelog
