#include "checkpointer.h"

#include <sqlite3.h>

#include <cstdio>

#include "sqlite.h"

namespace usagelog {

Checkpointer::Checkpointer(const std::string& path, const char* synchronous)
    : db_(std::make_unique<Database>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX)) {
  db_->Exec("PRAGMA busy_timeout = 5000");
  db_->Exec(std::string("PRAGMA synchronous = ") + synchronous);
  db_->Exec("PRAGMA wal_autocheckpoint = 0");
  thread_ = std::thread([this] { Loop(); });
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wanted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::Committed(int pages) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once per kPages of log: a log that has not restarted yet (a reader
    // holds an old snapshot, say) is not checkpointed again after every
    // commit.
    if (pages < kPages) nextAt_ = kPages;
    if (pages < nextAt_ || due_) return;
    nextAt_ = pages + kPages;
    due_ = true;
  }
  wanted_.notify_one();
}

void Checkpointer::Loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wanted_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
    }
    const int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // A busy checkpoint is simply tried again after a later commit; the
    // log only grows meanwhile.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "usagelog-server: checkpoint of '%s' failed: %s\n", db_->path().c_str(),
                   sqlite3_errmsg(db_->handle()));
    }
  }
}

}  // namespace usagelog
