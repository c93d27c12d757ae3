// Checkpointer: moves the write-ahead log's pages into the database file
// on a thread and connection of its own, so that no commit of the
// ReportStore's writer has to wait for a checkpoint (copying the log and
// flushing the file take far longer than a commit).
//
// The writer's connection has automatic checkpoints turned off and calls
// Due after each commit with the log's size in pages; from kPages on the
// checkpointer runs a passive checkpoint, which never blocks the writer.
// SQLite restarts the log at the writer's next transaction once a
// checkpoint has caught up, so the log stays small.
//
// Threading: Due may be called from any thread; the destructor stops and
// joins the thread. Owns its connection.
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

  // Opens its own connection to `path` with the given synchronous pragma
  // ("NORMAL" or "FULL"). Throws SqliteError.
  Checkpointer(const std::string& path, const char* synchronous);
  ~Checkpointer();

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // The writer committed; the log now holds `pages` pages.
  void Committed(int pages);

 private:
  void Loop();

  std::unique_ptr<Database> db_;
  std::mutex mutex_;
  std::condition_variable wanted_;
  bool due_ = false;
  int nextAt_ = kPages;  // log size that starts the next checkpoint
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace usagelog
