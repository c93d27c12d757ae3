#include "reportstore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include <ipc2/cpus.h>
#include <usagelog/jsonform.h>
#include <usagelog/listjson.h>
#include <usagelog/timetext.h>

#include "checkpointer.h"
#include "schema.h"
#include "sqlite.h"

namespace usagelog {

namespace ipc2 = vorn::proglibs::ipc2;

// One caller waiting for its operation. The writer wakes each waiter on
// its own, so the callers of a batch do not all queue on the store's mutex.
struct ReportStore::Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  // Set under `mutex`; read without it while the caller spins.
  std::atomic<bool> done{false};
  std::string error;       // empty when committed
  std::int64_t rowid = 0;  // the new session's id, for Open
};

// What a caller queues. The caller blocks until it is done, so pointers to
// its own values stay valid; everything the writer need not do itself
// (formatting, JSON) is done before queueing, on the caller's thread.
struct ReportStore::Operation {
  enum class Type { Open, Add, End } type;
  std::optional<std::int64_t> session;
  const std::string* client = nullptr;  // Open
  const Report* report = nullptr;       // Add
  std::string time;                     // registered, received or ended
  std::string list;                     // Add, a list kind: its JSON
  std::string messageTime;              // Add, a message
  Waiter* waiter = nullptr;
};

// A RunBetweenCommits call waiting for the writer.
struct ReportStore::Task {
  const std::function<void(Database&)>* run = nullptr;
  std::exception_ptr error;
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> done{false};
};

struct ReportStore::Statements {
  explicit Statements(Database& db)
      : openSession(db, "INSERT INTO sessions (client, registered, state) VALUES (?1, ?2, 'open')"),
        addReport(db,
                  "INSERT INTO reports (session, kind, received, description, list, message_time, "
                  "message_severity, message_source, message_code, message_text) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
        notifyFirst(db, "UPDATE sessions SET notify_first = coalesce(notify_first, ?2) WHERE id = ?1"),
        notifyLast(db, "UPDATE sessions SET notify_last = ?2 WHERE id = ?1"),
        endSession(db, "UPDATE sessions SET ended = ?2, state = 'closed' WHERE id = ?1 AND state = 'open'"),
        addMark(db, "INSERT OR IGNORE INTO report_marks (minute, first_id) VALUES (?1, ?2)"),
        addClientMark(db, "INSERT OR IGNORE INTO client_marks (client, minute, first_id) VALUES (?1, ?2, ?3)"),
        sessionClient(db, "SELECT client FROM sessions WHERE id = ?1"),
        begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT") {}

  Statement openSession, addReport, notifyFirst, notifyLast, endSession, addMark, addClientMark, sessionClient, begin,
      commit;
};

namespace {

// A failure while opening, as the operator should read it.
DatabaseError OpenFailure(const std::string& path, const SqliteError& e) {
  switch (e.code()) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return DatabaseError(DatabaseError::Kind::NotADatabase,
                           "database '" + path + "' is not a database (" + e.reason() + ")");
    case SQLITE_CANTOPEN:
      return DatabaseError(DatabaseError::Kind::CannotOpen,
                           "cannot open database '" + path + "' (" + e.reason() + ")");
    default:
      return DatabaseError(DatabaseError::Kind::CannotOpen,
                           "database '" + path + "' is not writable (" + e.reason() + ")");
  }
}

// Runs a one-shot statement, resetting it whatever happens.
void RunOnce(Statement& statement) {
  try {
    statement.Step();
  } catch (...) {
    statement.Reset();
    throw;
  }
  statement.Reset();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until `ready` or `budget` has passed; true when ready.
template <class Ready>
bool SpinUntil(Ready ready, std::chrono::nanoseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    CpuRelax();
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Done under the waiter's lock: once it is released the caller may return
// and its Waiter be gone.
template <class Waiter>
void Wake(Waiter& waiter) {
  std::lock_guard<std::mutex> lock(waiter.mutex);
  waiter.done.store(true, std::memory_order_release);
  waiter.wake.notify_one();
}

}  // namespace

ReportStore::ReportStore(const std::string& path, SyncMode sync) {
  try {
    db_ = std::make_unique<Database>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    if (sqlite3_db_readonly(db_->handle(), "main") == 1) {
      throw DatabaseError(DatabaseError::Kind::CannotOpen,
                          "database '" + path + "' is not writable (the file or its directory is read-only)");
    }
    db_->Exec("PRAGMA busy_timeout = 5000");
    // Before anything is written: a database of another program is left
    // exactly as it is.
    CheckSchemaOrEmpty(*db_);
    // A new database gives pages freed by pruning back to the file system
    // (set before its first table).
    if (db_->QueryInt("SELECT count(*) FROM sqlite_schema") == 0) db_->Exec("PRAGMA auto_vacuum = INCREMENTAL");
    const std::string mode = db_->QueryText("PRAGMA journal_mode = WAL");
    if (mode != "wal") {
      throw DatabaseError(DatabaseError::Kind::CannotOpen,
                          "database '" + path + "' cannot use write-ahead logging (journal mode '" + mode + "')");
    }
  } catch (const SchemaError& e) {
    throw DatabaseError(DatabaseError::Kind::NotADatabase, e.what());
  } catch (const SqliteError& e) {
    throw OpenFailure(path, e);
  }

  // The file exists now (WAL mode was written into it).
  do {
    lockFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  } while (lockFd_ < 0 && errno == EINTR);
  if (lockFd_ < 0) {
    throw DatabaseError(DatabaseError::Kind::CannotOpen,
                        "cannot open database '" + path + "' for locking: " + std::strerror(errno));
  }
  int rc;
  do {
    rc = ::flock(lockFd_, LOCK_EX | LOCK_NB);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int error = errno;
    ::close(lockFd_);
    lockFd_ = -1;
    if (error == EWOULDBLOCK) {
      throw DatabaseError(DatabaseError::Kind::InUse, "database '" + path + "' is in use by another usage-log server");
    }
    throw DatabaseError(DatabaseError::Kind::CannotOpen,
                        "cannot lock database '" + path + "': " + std::strerror(error));
  }

  try {
    db_->Exec(sync == SyncMode::Full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    PrepareSchema(*db_);
    abandoned_ = CloseAbandonedSessions(*db_);
    statements_ = std::make_unique<Statements>(*db_);
    markedMinute_ = db_->QueryText("SELECT coalesce(max(minute), '') FROM report_marks");
    // Checkpoints run beside the writer, not inside its commits.
    db_->Exec("PRAGMA wal_autocheckpoint = 0");
    checkpointer_ = std::make_unique<Checkpointer>(path, sync == SyncMode::Full ? "FULL" : "NORMAL");
    sqlite3_wal_hook(db_->handle(), &ReportStore::WalHook, this);
  } catch (const SchemaError& e) {
    ::close(lockFd_);
    throw DatabaseError(DatabaseError::Kind::NotADatabase, e.what());
  } catch (const SqliteError& e) {
    ::close(lockFd_);
    throw OpenFailure(path, e);
  }
  // What this process may use (affinity, cgroup quota), not what the machine has.
  const unsigned cores = ipc2::UsableCpuCount();
  if (cores >= kSpinCores) maxSpinningCallers_ = cores / 2;
  writer_ = std::thread([this] { WriterLoop(); });
}

int ReportStore::WalHook(void* store, sqlite3*, const char*, int pages) {
  static_cast<ReportStore*>(store)->checkpointer_->Committed(pages);
  return SQLITE_OK;
}

ReportStore::~ReportStore() {
  Close();
  statements_.reset();
  // The writer's connection closes last, and so checkpoints what is left
  // and removes the log.
  checkpointer_.reset();
  db_.reset();
  // Only after SQLite has closed the file: closing another descriptor of
  // it earlier would drop SQLite's own POSIX locks.
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ReportStore::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    pending_.store(true, std::memory_order_release);
  }
  queued_.notify_one();
  std::call_once(joined_, [this] {
    if (writer_.joinable()) writer_.join();
  });
}

ReportStore::Counters ReportStore::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Counters counters = counters_;
  counters.queued = queue_.size();
  counters.closing = closing_;
  return counters;
}

std::int64_t ReportStore::OpenSession(const std::string& client, std::int64_t registered) {
  Waiter waiter;
  Operation operation{Operation::Type::Open, std::nullopt, &client, nullptr, FormatTime(registered), {}, {}, &waiter};
  Submit(std::move(operation));
  return waiter.rowid;
}

void ReportStore::Add(std::optional<std::int64_t> session, const Report& report, std::int64_t received) {
  Waiter waiter;
  Operation operation{Operation::Type::Add, session, nullptr, &report, FormatTime(received), {}, {}, &waiter};
  switch (KindShape(report.kind)) {
    case ValueShape::Strings:
      operation.list = StringListJson(report.strings);
      break;
    case ValueShape::Numbers:
      operation.list = NumberListJson(report.kind, report.numbers);
      break;
    case ValueShape::Message:
      operation.messageTime = FormatTime(report.message.time.microseconds);
      break;
    case ValueShape::None:
    case ValueShape::Description:
      break;
  }
  Submit(std::move(operation));
}

void ReportStore::AddList(std::int64_t session, ReportKind kind, std::string listJson, std::int64_t received) {
  Waiter waiter;
  Report report;
  report.kind = kind;
  Operation operation{Operation::Type::Add, session, nullptr, &report, FormatTime(received), std::move(listJson), {},
                      &waiter};
  Submit(std::move(operation));
}

void ReportStore::EndSession(std::int64_t session, std::int64_t ended) {
  Waiter waiter;
  Submit(Operation{Operation::Type::End, session, nullptr, nullptr, FormatTime(ended), {}, {}, &waiter});
}

void ReportStore::RunBetweenCommits(const std::function<void(Database&)>& task) {
  Task waiting;
  waiting.run = &task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) throw StoreError("the report store is closed");
    tasks_.push_back(&waiting);
    pending_.store(true, std::memory_order_release);
    if (writerAsleep_) queued_.notify_one();
  }
  {
    std::unique_lock<std::mutex> lock(waiting.mutex);
    waiting.wake.wait(lock, [&waiting] { return waiting.done.load(std::memory_order_relaxed); });
  }
  if (waiting.error) std::rethrow_exception(waiting.error);
}

void ReportStore::RunTask(Task& task) {
  try {
    (*task.run)(*db_);
  } catch (...) {
    db_->Rollback();
    task.error = std::current_exception();
  }
  Wake(task);
}

void ReportStore::Submit(Operation operation) {
  Waiter& waiter = *operation.waiter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) throw StoreError("the report store is closed");
    queue_.push_back(std::move(operation));
    pending_.store(true, std::memory_order_release);
    if (writerAsleep_) queued_.notify_one();
  }
  Await(waiter);
  if (!waiter.error.empty()) throw StoreError(waiter.error);
}

void ReportStore::Await(Waiter& waiter) {
  // A caller waits for the commit running now and then its own: spin for
  // a few commit times, if that is short.
  const std::chrono::nanoseconds budget(4 * commitNanos_.load(std::memory_order_relaxed));
  if (budget <= kCallerSpin && maxSpinningCallers_ > 0) {
    const bool room = spinningCallers_.fetch_add(1, std::memory_order_relaxed) < maxSpinningCallers_;
    const bool done = room && SpinUntil([&waiter] { return waiter.done.load(std::memory_order_acquire); }, budget);
    spinningCallers_.fetch_sub(1, std::memory_order_relaxed);
    if (done) {
      // Until the writer has left the waiter's lock, the waiter must stay.
      std::lock_guard<std::mutex> lock(waiter.mutex);
      return;
    }
  }
  std::unique_lock<std::mutex> lock(waiter.mutex);
  waiter.wake.wait(lock, [&waiter] { return waiter.done.load(std::memory_order_relaxed); });
}

void ReportStore::WriterLoop() {
  std::vector<Operation> batch;
  for (;;) {
    Task* task = nullptr;
    // The callers just answered are about to send their next reports.
    if (maxSpinningCallers_ > 0) {
      SpinUntil([this] { return pending_.load(std::memory_order_acquire); }, kWriterSpin);
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (queue_.empty() && tasks_.empty() && !closing_) {
        writerAsleep_ = true;
        queued_.wait(lock, [this] { return !queue_.empty() || !tasks_.empty() || closing_; });
        writerAsleep_ = false;
      }
      if (closing_) {
        // Tasks are the server's own upkeep: none runs once closing began.
        for (Task* closed : tasks_) {
          closed->error = std::make_exception_ptr(StoreError("the report store is closed"));
          Wake(*closed);
        }
        tasks_.clear();
      }
      if (queue_.empty() && tasks_.empty()) return;
      batch.swap(queue_);
      // One task per round, so that commits and upkeep take turns.
      if (!tasks_.empty()) {
        task = tasks_.front();
        tasks_.pop_front();
      }
      pending_.store(closing_ || !tasks_.empty(), std::memory_order_relaxed);
      counters_.writing = batch.size();
    }
    if (!batch.empty()) CommitBatch(batch);
    batch.clear();
    if (task != nullptr) RunTask(*task);
  }
}

void ReportStore::CommitBatch(std::vector<Operation>& batch) {
  const auto started = std::chrono::steady_clock::now();
  if (checkpointer_->CatchUpDue()) {
    // Only the pages committed since the checkpointer's pass: with them the
    // log is checkpointed to its end, and this transaction restarts it. A
    // failure here is the checkpointer's to report; the commit goes on.
    sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  std::size_t committed = 0;
  const CommitResult result = Commit(batch.begin(), batch.end());
  if (result == CommitResult::Committed) {
    committed = batch.size();
  } else if (result == CommitResult::OperationRefused && batch.size() > 1) {
    // One operation the database refuses must not take the others of its
    // batch with it: try each in a transaction of its own.
    for (auto it = batch.begin(); it != batch.end(); ++it) {
      committed += Commit(it, it + 1) == CommitResult::Committed;
    }
  }
  const std::int64_t took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  const std::int64_t average = commitNanos_.load(std::memory_order_relaxed);
  commitNanos_.store(average + (took - average) / 8, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (committed > 0) {
      counters_.batches += committed == batch.size() ? 1 : committed;
      counters_.operations += committed;
    }
    counters_.writing = 0;
  }
  for (const Operation& operation : batch) Wake(*operation.waiter);
}

ReportStore::CommitResult ReportStore::Commit(std::vector<Operation>::iterator first,
                                              std::vector<Operation>::iterator last) {
  CommitResult result = CommitResult::Failed;
  std::string error;
  const std::string markedBefore = markedMinute_;
  clientUndo_.clear();
  try {
    RunOnce(statements_->begin);
    for (auto it = first; it != last; ++it) Execute(*it);
    RunOnce(statements_->commit);
    result = CommitResult::Committed;
  } catch (const SqliteError& e) {
    // These concern the values of one operation; anything else (a full
    // disk, a lock held too long) would fail every operation alike.
    const int code = e.code();
    if (code == SQLITE_CONSTRAINT || code == SQLITE_TOOBIG || code == SQLITE_MISMATCH || code == SQLITE_RANGE) {
      result = CommitResult::OperationRefused;
    }
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (result != CommitResult::Committed) {
    db_->Rollback();
    markedMinute_ = markedBefore;  // its marks went with the transaction
    for (auto undo = clientUndo_.rbegin(); undo != clientUndo_.rend(); ++undo) clientMinutes_[undo->first] = undo->second;
  }
  for (auto it = first; it != last; ++it) {
    it->waiter->error = result == CommitResult::Committed ? std::string() : "report not stored: " + error;
  }
  return result;
}

void ReportStore::Execute(const Operation& operation) {
  switch (operation.type) {
    case Operation::Type::Open: {
      Statement& s = statements_->openSession;
      s.BindBytes(1, *operation.client);
      s.BindText(2, operation.time);
      RunOnce(s);
      operation.waiter->rowid = db_->LastInsertId();
      sessionClients_[operation.waiter->rowid] = *operation.client;
      return;
    }
    case Operation::Type::End: {
      Statement& s = statements_->endSession;
      s.BindInt(1, *operation.session);
      s.BindText(2, operation.time);
      RunOnce(s);
      sessionClients_.erase(*operation.session);
      return;
    }
    case Operation::Type::Add:
      break;
  }
  const Report& report = *operation.report;
  Statement& s = statements_->addReport;
  if (operation.session) {
    s.BindInt(1, *operation.session);
  } else {
    s.BindNull(1);
  }
  s.BindText(2, KindName(report.kind));
  s.BindText(3, operation.time);
  switch (KindShape(report.kind)) {
    case ValueShape::Description:
      // The caller waits until the statement is reset: no copy is needed.
      s.BindBlobInPlace(4, report.description);
      break;
    case ValueShape::Strings:
    case ValueShape::Numbers:
      s.BindTextInPlace(5, operation.list);
      break;
    case ValueShape::Message:
      s.BindText(6, operation.messageTime);
      s.BindText(7, logmonitor::SeverityText(report.message.severity));
      s.BindBytesInPlace(8, report.message.source);
      s.BindInt(9, report.message.code);
      s.BindBytesInPlace(10, report.message.text);
      break;
    case ValueShape::None:
      break;
  }
  RunOnce(s);
  const std::string minute = MarkMinute(operation.time);
  if (minute > markedMinute_) {
    Statement& mark = statements_->addMark;
    mark.BindText(1, minute);
    mark.BindInt(2, db_->LastInsertId());
    RunOnce(mark);
    markedMinute_ = minute;
  }
  if (operation.session) MarkClient(*operation.session, db_->LastInsertId());
  if (operation.session && (report.kind == ReportKind::NotifyFirst || report.kind == ReportKind::NotifyLast)) {
    Statement& update = report.kind == ReportKind::NotifyFirst ? statements_->notifyFirst : statements_->notifyLast;
    update.BindInt(1, *operation.session);
    update.BindText(2, operation.time);
    RunOnce(update);
  }
}

void ReportStore::MarkClient(std::int64_t session, std::int64_t reportId) {
  auto client = sessionClients_.find(session);
  if (client == sessionClients_.end()) {
    // A session of an earlier run of the store (only tests report to one).
    Statement& lookup = statements_->sessionClient;
    lookup.BindInt(1, session);
    const bool found = lookup.Step();
    const std::string name = found ? lookup.Bytes(0) : std::string();
    lookup.Reset();
    if (!found) return;
    client = sessionClients_.emplace(session, name).first;
  }
  std::string& minute = clientMinutes_[client->second];
  if (minute == markedMinute_) return;
  clientUndo_.emplace_back(client->second, minute);
  Statement& mark = statements_->addClientMark;
  mark.BindBytes(1, client->second);
  mark.BindText(2, markedMinute_);
  mark.BindInt(3, reportId);
  RunOnce(mark);
  minute = markedMinute_;
}

}  // namespace usagelog
