// Checkpointer: moves the write-ahead log's pages into the database file
// on a thread and connection of its own, so that commits do not wait for
// the bulk of a checkpoint (copying the log and flushing the file take far
// longer than a commit).
//
// The store's connection has automatic checkpoints turned off and reports
// the log's size in pages after each commit (Committed); from kPages on
// the thread runs a passive checkpoint, which never blocks a commit. The
// log restarts from its beginning, and so stops growing, only when a
// transaction begins on a log that is checkpointed to its end, and a busy
// writer always adds pages while the thread works. So the thread repeats
// its checkpoint while many pages came in during the last one, and after
// the pass the store checkpoints the few committed meanwhile on its own
// connection, just before its next transaction (CatchUpDue); and should the
// thread fall behind (no CPU for it), the store checkpoints itself from
// kMostPages on. Either way the log stays near kPages however steadily
// reports arrive.
//
// Threading: Committed and CatchUpDue may be called from any thread; the
// destructor stops and joins the thread. Owns its connection.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace usagelog {

class Database;

class Checkpointer {
 public:
  // The log size, in pages, from which a checkpoint is started (SQLite's
  // own default for automatic checkpoints).
  static constexpr int kPages = 1000;
  // The log size from which the store checkpoints itself, once per kPages.
  static constexpr int kMostPages = 4 * kPages;
  // A pass runs up to kRounds checkpoints, until no more than kCatchUpPages
  // were committed while the last one ran: what the store's catch-up has
  // to copy and flush while its commit waits.
  static constexpr int kRounds = 4;
  static constexpr int kCatchUpPages = 64;

  // Opens its own connection to `path` with the given synchronous pragma
  // ("NORMAL" or "FULL"). Throws SqliteError.
  Checkpointer(const std::string& path, const char* synchronous);
  ~Checkpointer();

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The store committed; the log now holds `pages` pages.
  void Committed(int pages);
  // True when the store should run a passive checkpoint on its own
  // connection before its next transaction, so that the log restarts:
  // once per finished pass, and once per kPages beyond kMostPages (then
  // after waiting for a pass that is running, so the log never grows far
  // beyond kMostPages).
  bool CatchUpDue();

 private:
  void Loop();

  std::unique_ptr<Database> db_;
  std::mutex mutex_;
  std::condition_variable wanted_;    // the thread waits for a pass to be due
  std::condition_variable finished_;  // a forced catch-up waits for a running pass
  bool due_ = false;
  bool running_ = false;
  int pages_ = 0;               // the log's size after the last commit
  int nextAt_ = kPages;         // log size that starts the next pass
  bool passDone_ = false;       // a pass finished since the log last restarted
  int forceAt_ = kMostPages;    // log size that makes the store checkpoint itself
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace usagelog
