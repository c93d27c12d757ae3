// ReportStore: the usage-log server's database, written by one thread with
// group commit.
//
// The sessions' calls arrive on the runtime's connection threads. Each call
// queues its operation and blocks until the writer thread has committed
// the transaction holding it; the writer takes everything queued since its
// last commit as one batch, so concurrent sessions share one commit and
// throughput grows with their number. Whatever queues while a commit runs
// goes into the next one. The writer never waits for operations still to
// come: a lone caller's is committed at once, and waiting for more callers
// costs more than it saves (with eight callers, waiting up to 100 µs for
// the rest of them made batches twice as large and throughput half). A
// call that returned is therefore on disk: with SyncMode::Normal (WAL, synchronous=NORMAL) it
// survives the server process being killed, with SyncMode::Full
// (synchronous=FULL, an fsync per commit) also a power loss.
//
// The hand-offs between a caller and the writer are where a report's time
// would go (waking a sleeping thread takes longer than a commit on some
// machines), so where the process may use kSpinCores or more CPUs (its
// affinity and cgroup quota, ipc2::UsableCpuCount) both sides spin a
// moment before they sleep: the writer after each commit, for the next
// report (kWriterSpin), and a caller while its commit is expected to end
// (a few commit times, and only while commits are short; never more than
// kCallerSpin), at most half the cores' worth of callers at once.
//
// Checkpoints (moving the log into the database file) run on a
// Checkpointer of their own, never inside a commit.
//
// Opening takes an exclusive lock on the database file (flock, beside
// SQLite's own locks) for as long as the store lives, so that two servers
// never write one database; sessions a killed server left open are then
// marked 'abandoned'.
//
// Threading: every operation may be called from any thread. Close (also
// run by the destructor) commits everything queued and stops the writer;
// later operations throw StoreError.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <usagelog/report.h>

struct sqlite3;

namespace usagelog {

class Checkpointer;
class Database;

enum class SyncMode { Normal, Full };

// The database could not be opened for serving.
class DatabaseError : public std::runtime_error {
 public:
  // CannotOpen: missing, unreadable, or not writable when serving.
  enum class Kind { CannotOpen, NotADatabase, InUse };
  DatabaseError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// An operation was not stored: its commit failed, or the store is closed.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReportStore {
 public:
  // Opens or creates the database at `path` and starts the writer. Throws
  // DatabaseError.
  ReportStore(const std::string& path, SyncMode sync);
  ~ReportStore();

  ReportStore(const ReportStore&) = delete;
  ReportStore& operator=(const ReportStore&) = delete;

  // Each of these blocks until its change is committed, and throws
  // StoreError when it was not. Times are microseconds since the epoch.

  // A new 'open' session; returns its id.
  std::int64_t OpenSession(const std::string& client, std::int64_t registered);
  // One report row. `session` is empty only for notify-server.
  // notify-first also sets the session's notify_first (the first time
  // only), notify-last its notify_last.
  void Add(std::optional<std::int64_t> session, const Report& report, std::int64_t received);
  // One report of a list kind (settings, product, licenses, accessories)
  // given as the list's JSON text (<usagelog/listjson.h>), so that a large
  // list is not copied into a Report first.
  void AddList(std::int64_t session, ReportKind kind, std::string listJson, std::int64_t received);
  // Marks the session 'closed' at `ended`.
  void EndSession(std::int64_t session, std::int64_t ended);

  // Runs `task` on the writer thread with its connection, between two
  // group commits and outside any transaction, and blocks until it has
  // run; rethrows what it threw. For short work of the server's own (a
  // prune step, a vacuum step), which every commit due meanwhile waits
  // for. Throws StoreError once the store is closing (a task queued then
  // does not run).
  void RunBetweenCommits(const std::function<void(Database&)>& task);

  // Commits what is queued and stops the writer. Idempotent.
  void Close();

  // Sessions found open, and marked abandoned, when the store was opened.
  std::int64_t abandonedAtOpen() const { return abandoned_; }
  struct Counters {
    std::uint64_t batches = 0;     // transactions committed
    std::uint64_t operations = 0;  // operations committed in them
    std::size_t queued = 0;        // waiting for the writer
    std::size_t writing = 0;       // in the batch the writer works on now
    bool closing = false;          // Close was called
  };
  Counters counters() const;

 private:
  // Spinning pays only where a spinning thread does not take the core the
  // thread it waits for needs.
  static constexpr unsigned kSpinCores = 4;
  // How long the writer looks for the next report before it sleeps: about
  // a client's round trip, from the answer to its next report.
  static constexpr std::chrono::microseconds kWriterSpin{100};
  // The longest a caller spins for its commit; it sleeps at once while
  // commits take longer than a quarter of it (an fsync each, say).
  static constexpr std::chrono::microseconds kCallerSpin{200};

  struct Waiter;
  struct Operation;
  struct Statements;
  struct Task;

  static int WalHook(void* store, sqlite3* db, const char* name, int pages);
  void Submit(Operation operation);
  // Blocks until `waiter`'s operation is done.
  void Await(Waiter& waiter);
  void WriterLoop();
  // Commits `batch`, on the writer thread, and wakes its callers.
  void CommitBatch(std::vector<Operation>& batch);
  enum class CommitResult { Committed, OperationRefused, Failed };
  // Runs [first, last) in one transaction; on failure rolls back and gives
  // each of them the error. OperationRefused: the failure concerned the
  // values of an operation, so the others may be stored without it.
  CommitResult Commit(std::vector<Operation>::iterator first, std::vector<Operation>::iterator last);
  void Execute(const Operation& operation);
  void RunTask(Task& task);

  std::unique_ptr<Database> db_;
  std::unique_ptr<Statements> statements_;
  std::unique_ptr<Checkpointer> checkpointer_;
  int lockFd_ = -1;
  // Adds the client mark of a report of `session` if its client has none
  // for the latest mark's minute (schema.cpp).
  void MarkClient(std::int64_t session, std::int64_t reportId);

  // The writer's alone: the latest minute in report_marks; the clients of
  // the open sessions, each client's latest minute in client_marks, and
  // what the transaction under way changed of those (undone by a rollback).
  std::string markedMinute_;
  std::unordered_map<std::int64_t, std::string> sessionClients_;
  std::unordered_map<std::string, std::string> clientMinutes_;
  std::vector<std::pair<std::string, std::string>> clientUndo_;
  std::int64_t abandoned_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // the sleeping writer waits for work
  std::vector<Operation> queue_;
  std::deque<Task*> tasks_;  // RunBetweenCommits, in order
  bool writerAsleep_ = false;
  bool closing_ = false;
  Counters counters_;
  // Set with queue_ (or closing_) under mutex_, cleared by the writer as it
  // takes the queue; read without the lock while the writer spins.
  std::atomic<bool> pending_{false};
  // An average of the last commits' durations, in nanoseconds.
  std::atomic<std::int64_t> commitNanos_{0};
  std::atomic<unsigned> spinningCallers_{0};
  unsigned maxSpinningCallers_ = 0;  // 0: nobody spins
  std::thread writer_;
  std::once_flag joined_;
};

}  // namespace usagelog
