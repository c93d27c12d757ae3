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
    pages_ = pages;
    if (pages < kPages) {
      // The log restarted (or is still small).
      nextAt_ = kPages;
      forceAt_ = kMostPages;
      passDone_ = false;
    }
    // Once per kPages: a log that cannot restart yet (a reader holds an
    // old snapshot, say) is not checkpointed again after every commit. No
    // pass while one runs or waits for the store's catch-up: it would only
    // hold the checkpoint lock the catch-up needs.
    if (pages < nextAt_ || due_ || running_ || passDone_) return;
    nextAt_ = pages + kPages;
    due_ = true;
  }
  wanted_.notify_one();
}

bool Checkpointer::CatchUpDue() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pages_ < kPages) return false;
  if (passDone_) {
    passDone_ = false;
    return true;
  }
  if (pages_ < forceAt_) return false;
  // The thread fell behind. The store checkpoints itself, after the pass
  // that may be running (it holds the checkpoint lock), instead of one
  // still to start.
  forceAt_ = pages_ + kPages;
  due_ = false;
  finished_.wait(lock, [this] { return !running_; });
  passDone_ = false;
  return true;
}

void Checkpointer::Loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wanted_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      running_ = true;
    }
    // Each round leaves what was committed while it ran (flushing the log
    // takes milliseconds); a few rounds leave the store's catch-up little
    // to copy and flush.
    int rc = SQLITE_OK;
    for (int round = 0; round < kRounds && rc == SQLITE_OK; ++round) {
      int checkpointed = 0;
      rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, &checkpointed);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || pages_ - checkpointed <= kCatchUpPages) break;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      passDone_ = rc == SQLITE_OK && pages_ >= kPages;  // not when the log restarted meanwhile
    }
    finished_.notify_all();
    // A busy checkpoint is simply tried again after a later commit; the
    // log only grows meanwhile.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "usagelog-server: checkpoint of '%s' failed: %s\n", db_->path().c_str(),
                   sqlite3_errmsg(db_->handle()));
    }
  }
}

}  // namespace usagelog
