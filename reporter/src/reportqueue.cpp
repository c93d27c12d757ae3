/*
 * Holds reports in sequence order between the callers that push them, the sender that takes the
 * front one and the spool writer that records what changed. A report goes through Push, then
 * TakeFront, then Delivered, Refused or NotDelivered; alongside, TakeSpoolWork hands out unwritten
 * reports and marks, and SpoolDone settles them. Both hand-overs are copies, so sending and
 * writing happen outside the mutex and the queue may change meanwhile. That is why results are
 * matched by sequence number or by count, not by position.
 */
#include "reportqueue.h"

#include <algorithm>
#include <utility>

namespace vorn::iface::ulogi::reporter {

ReportQueue::ReportQueue(std::size_t limitBytes, WhenQueueFull policy, std::chrono::milliseconds waitLimit)
    : limitBytes_(limitBytes), policy_(policy), waitLimit_(waitLimit) {}

ReportStatus ReportQueue::Push(Kind kind, std::shared_ptr<ipc2::ByteStream> value) {
  Entry entry;
  entry.kind = kind;
  entry.value = std::move(value);
  const std::size_t cost = Cost(entry);
  std::unique_lock<std::mutex> lock(mutex_);
  if (closed_) {
    ++counters_.refused;
    return ReportStatus::Closed;
  }
  // Checked before the policy, because no amount of dropping or waiting makes room for such a
  // report.
  if (cost > limitBytes_) {
    ++counters_.refused;
    return ReportStatus::TooLarge;
  }
  // With a limit of 1000, a 100-byte value costs 164: six fit (984) and a seventh would reach
  // 1148. DropOldest then removes one, which leaves 820 and brings the total back to 984.
  if (bytes_ + cost > limitBytes_) {
    if (policy_ == WhenQueueFull::DropOldest) {
      // The report being sent stays: the sender holds it. So the bound may
      // be passed by that one report.
      const std::size_t keep = inFlight_ ? 1 : 0;
      while (bytes_ + cost > limitBytes_ && entries_.size() > keep) {
        const auto oldest = entries_.begin() + static_cast<std::ptrdiff_t>(keep);
        if (oldest->spooled) droppedUnspooled_.push_back(oldest->sequence);
        bytes_ -= Cost(*oldest);
        entries_.erase(oldest);
        ++counters_.dropped;
      }
    } else {
      const Clock::time_point deadline = Clock::now() + waitLimit_;
      room_.wait_until(lock, deadline, [&] { return closed_ || bytes_ + cost <= limitBytes_; });
      // The wait also ends at the deadline, so the room is checked again. A closed queue is
      // reported as Closed even if room was found.
      if (closed_ || bytes_ + cost > limitBytes_) {
        ++counters_.refused;
        return closed_ ? ReportStatus::Closed : ReportStatus::QueueFull;
      }
    }
  }
  // Numbered only once accepted and under the lock, so refused reports use no number and queue
  // order equals sequence order.
  entry.sequence = nextSequence_++;
  bytes_ += cost;
  entries_.push_back(std::move(entry));
  ++counters_.queued;
  // A wake-up is a system call; the sender and the spool writer are woken
  // only when they sleep, not for every report while they are busy.
  if (senderWaiting_) work_.notify_one();
  if (spoolWaiting_) spool_.notify_one();
  return ReportStatus::Queued;
}

ReportStatus ReportQueue::Refuse(ReportStatus why) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.refused;
  // Closed wins over the caller's reason, as it does in Push.
  return closed_ ? ReportStatus::Closed : why;
}

void ReportQueue::Recover(std::vector<Entry> entries, std::uint64_t lastSequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Called before the first Push, so the recovered reports come first.
  for (Entry& entry : entries) {
    entry.spooled = true;
    bytes_ += Cost(entry);
    entries_.push_back(std::move(entry));
  }
  counters_.recovered += entries.size();
  nextSequence_ = lastSequence + 1;
  // What was read back is already on disk, so the settled mark starts level with the queue and
  // recovery alone gives the spool writer nothing to do. If nothing was pending and lastSequence
  // is 9, both the mark and the next number are 10.
  settledSpooled_ = entries_.empty() ? nextSequence_ : entries_.front().sequence;
  if (senderWaiting_) work_.notify_one();
}

// Wakes only callers waiting for room, who then get Closed; the sender goes on emptying the queue.
void ReportQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  room_.notify_all();
}

void ReportQueue::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  stopping_ = true;
  work_.notify_all();
  room_.notify_all();
  settled_.notify_all();
  spool_.notify_all();
}

bool ReportQueue::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool ReportQueue::WaitForWork() {
  std::unique_lock<std::mutex> lock(mutex_);
  senderWaiting_ = true;
  work_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
  senderWaiting_ = false;
  // Stopping takes precedence: the answer is false even when reports are still queued.
  return !stopping_;
}

bool ReportQueue::TakeFront(Entry* entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  senderWaiting_ = true;
  work_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
  senderWaiting_ = false;
  if (stopping_) return false;
  TakeFrontLocked(entry);
  return true;
}

void ReportQueue::TakeFrontLocked(Entry* entry) {
  Entry& front = entries_.front();
  // The first attempt finds 0 here, so only a second or later one counts as resent. The copy
  // shares the value's stream with the queued entry.
  if (front.attempts > 0) ++counters_.resent;
  ++front.attempts;
  *entry = front;
  inFlight_ = true;
}

bool ReportQueue::DeliveredThenTake(std::uint64_t sequence, Entry* next) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (PopFrontLocked(sequence)) ++counters_.delivered;
  if (stopping_ || entries_.empty()) return false;
  TakeFrontLocked(next);
  return true;
}

// Abandon may have emptied the queue during the send, so a number that does not match removes
// nothing and the callers count nothing. The in-flight mark is cleared either way.
bool ReportQueue::PopFrontLocked(std::uint64_t sequence) {
  inFlight_ = false;
  if (entries_.empty() || entries_.front().sequence != sequence) return false;
  bytes_ -= Cost(entries_.front());
  entries_.pop_front();
  room_.notify_all();
  if (entries_.empty()) settled_.notify_all();
  if (spoolWaiting_) spool_.notify_one();
  return true;
}

void ReportQueue::Delivered(std::uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (PopFrontLocked(sequence)) ++counters_.delivered;
}

void ReportQueue::Refused(std::uint64_t sequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (PopFrontLocked(sequence)) ++counters_.refused;
}

// The report stays at the front, but DropOldest may now remove it.
void ReportQueue::NotDelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  inFlight_ = false;
}

bool ReportQueue::Pause(Clock::duration duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  work_.wait_for(lock, duration, [&] { return stopping_; });
  return !stopping_;
}

void ReportQueue::CountReconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.reconnects;
}

bool ReportQueue::WaitEmpty(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A stop ends the wait too, hence the second look at the queue: stopped with reports left gives
  // false.
  return settled_.wait_until(lock, deadline, [&] { return stopping_ || entries_.empty(); }) && entries_.empty();
}

// Looking at the last entry is enough, since unspooled reports sit at the back. The front's
// sequence tells what has left: if it is 5 and the mark last written is 3, a new mark is due.
bool ReportQueue::HasSpoolWorkLocked() const {
  const std::uint64_t settledBelow = entries_.empty() ? nextSequence_ : entries_.front().sequence;
  return (!entries_.empty() && !entries_.back().spooled) || !droppedUnspooled_.empty() ||
         settledBelow != settledSpooled_;
}

bool ReportQueue::WaitSpooled(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  spool_.notify_one();
  return settled_.wait_until(lock, deadline, [&] { return !spoolTaken_ && !HasSpoolWorkLocked(); });
}

SpoolWork ReportQueue::TakeSpoolWork(Clock::time_point deadline, bool everything) {
  std::unique_lock<std::mutex> lock(mutex_);
  spoolWaiting_ = true;
  spool_.wait_until(lock, deadline, [&] { return stopping_ || HasSpoolWorkLocked(); });
  spoolWaiting_ = false;
  SpoolWork work;
  // A rewrite is handed out even when nothing changed, because its purpose is a fresh file.
  if (!everything && !HasSpoolWorkLocked()) return work;
  // Unspooled reports are always the newest ones: they are written in order.
  auto first = entries_.end();
  if (everything) {
    first = entries_.begin();
  } else {
    while (first != entries_.begin() && !std::prev(first)->spooled) --first;
  }
  work.taken = true;
  work.append.assign(first, entries_.end());
  // A rewrite needs no drop marks, as the dropped reports are not in `append`. Their count is
  // still taken, so that SpoolDone clears them.
  if (!everything) work.dropped = droppedUnspooled_;
  work.droppedTaken = droppedUnspooled_.size();
  work.rewrite = everything;
  work.settledBelow = entries_.empty() ? nextSequence_ : entries_.front().sequence;
  work.pendingBytes = bytes_;
  spoolTaken_ = true;
  return work;
}

void ReportQueue::SpoolDone(const SpoolWork& work, bool ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  spoolTaken_ = false;
  if (ok) {
    if (!work.append.empty()) {
      const std::uint64_t first = work.append.front().sequence;
      const std::uint64_t last = work.append.back().sequence;
      // Walks back from the newest entry and stops below the written range. Reports pushed since
      // the take lie above `last` and stay unspooled; those that left the queue meanwhile are
      // simply not met.
      for (auto it = entries_.rbegin(); it != entries_.rend() && it->sequence >= first; ++it) {
        if (it->sequence <= last && !it->spooled) {
          it->spooled = true;
          ++counters_.spooled;
        }
      }
    }
    // Marks written now, or (in a rewrite) no longer needed: the new file
    // holds no report that was dropped before it was taken.
    droppedUnspooled_.erase(droppedUnspooled_.begin(),
                            droppedUnspooled_.begin() + static_cast<std::ptrdiff_t>(work.droppedTaken));
    settledSpooled_ = work.settledBelow;
  }
  settled_.notify_all();
}

bool ReportQueue::SpoolIdle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !spoolTaken_ && !HasSpoolWorkLocked();
}

std::size_t ReportQueue::Abandon(bool countDropped) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t left = entries_.size();
  if (countDropped) {
    counters_.dropped += left;
    entries_.clear();
    bytes_ = 0;
  }
  return left;
}

ReporterCounters ReportQueue::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReporterCounters counters = counters_;
  counters.pending = entries_.size();
  return counters;
}

}  // namespace vorn::iface::ulogi::reporter
