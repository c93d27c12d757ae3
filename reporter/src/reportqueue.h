// ReportQueue: the reports a Reporter holds until they are delivered, and
// the waits of the threads around them.
//
// Callers push; the sender takes the oldest report, sends it and says how
// it went; the spool writer takes what it has not written yet and the
// marks of what was settled. Reports leave the queue only at its front
// (delivered, or refused by the runtime) or by the DropOldest policy, which
// never drops the report being sent. Sequence numbers grow by one per
// report and go on from those found in the spool.
//
// The bound counts each report's encoded bytes plus a fixed overhead, so
// many tiny reports are bounded too.
//
// Threading: every member may be called from any thread; one mutex guards
// everything, held only for short steps (never during a send or a write).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <ulogi/reporter.h>

#include "reportkinds.h"

namespace vorn::iface::ulogi::reporter {

using Clock = std::chrono::steady_clock;

// One report as it waits in the queue. `value` is written once, before the
// entry is queued, and only read afterwards (through Data and Written).
struct Entry {
  std::uint64_t sequence = 0;
  Kind kind = Kind::NotifyFirst;
  std::shared_ptr<ipc2::ByteStream> value;
  unsigned attempts = 0;
  bool spooled = false;

  const unsigned char* Bytes() const { return value ? value->Data() : nullptr; }
  unsigned Size() const { return value ? value->Written() : 0; }
};

// What the spool writer has to do: reports to append, reports dropped
// since its last turn, and the sequence below which everything is settled.
struct SpoolWork {
  bool taken = false;  // false: nothing to do
  std::vector<Entry> append;
  std::vector<std::uint64_t> dropped;
  // How many drop marks the queue held when the work was taken; they are
  // settled once the work is done.
  std::size_t droppedTaken = 0;
  // `append` holds every queued report: the spool is to be rewritten.
  bool rewrite = false;
  std::uint64_t settledBelow = 0;
  // The bytes (as the bound counts them) of every report still queued.
  std::size_t pendingBytes = 0;
};

class ReportQueue {
 public:
  // Bytes a report counts against the bound besides its value.
  static constexpr std::size_t kEntryOverhead = 64;

  ReportQueue(std::size_t limitBytes, WhenQueueFull policy, std::chrono::milliseconds waitLimit);

  // Largest value a report may have to fit the queue at all.
  std::size_t LimitBytes() const { return limitBytes_; }

  // Caller: queues a report under the policy.
  ReportStatus Push(Kind kind, std::shared_ptr<ipc2::ByteStream> value);
  // Caller: a report refused before it was queued, counted.
  ReportStatus Refuse(ReportStatus why);
  // Start: queues reports read from the spool, ahead of any new one, and
  // continues the numbering after `lastSequence`. Not bounded: they were
  // accepted before.
  void Recover(std::vector<Entry> entries, std::uint64_t lastSequence);
  // Close: refuses every later Push.
  void Close();
  // Stops the threads' waits for good.
  void Stop();
  bool Stopping() const;

  // Sender: waits until a report is there (true) or the queue is stopped
  // (false).
  bool WaitForWork();
  // Sender: as WaitForWork, then copies the oldest report to *entry and
  // counts its attempt.
  bool TakeFront(Entry* entry);
  // Sender: the report taken last was delivered / refused by the runtime
  // (it leaves the queue either way, unless Abandon took it meanwhile) /
  // not delivered (it stays first).
  void Delivered(std::uint64_t sequence);
  // Sender: Delivered, then at once (under the same lock) TakeFront of the
  // next report, if one is there; false when none is.
  bool DeliveredThenTake(std::uint64_t sequence, Entry* next);
  void Refused(std::uint64_t sequence);
  void NotDelivered();
  // Sender, spool writer: sleeps `duration` unless the queue is stopped
  // first; false when stopped.
  bool Pause(Clock::duration duration);
  void CountReconnect();

  // Flush: waits until nothing is queued (true) or `deadline` passes.
  bool WaitEmpty(Clock::time_point deadline);
  // Flush: waits until the spool holds every queued report and every mark
  // (true) or `deadline` passes.
  bool WaitSpooled(Clock::time_point deadline);

  // Spool writer: waits up to `deadline` for work (or for Stop); returns
  // what to write, with every queued report when `everything` is set (to
  // rewrite the spool). Empty work when there is none.
  SpoolWork TakeSpoolWork(Clock::time_point deadline, bool everything);
  // Spool writer: the work taken last is on disk (`ok`), or must be taken
  // again on the next turn.
  void SpoolDone(const SpoolWork& work, bool ok);
  // True when the spool writer has nothing left to write.
  bool SpoolIdle() const;

  // Close: what is still queued leaves the queue, counted as dropped when
  // `countDropped` (no spool keeps it).
  std::size_t Abandon(bool countDropped);

  ReporterCounters Counters() const;

 private:
  static std::size_t Cost(const Entry& entry) { return entry.Size() + kEntryOverhead; }
  bool HasSpoolWorkLocked() const;
  void TakeFrontLocked(Entry* entry);
  // Removes the front report if it is `sequence`; false when it was not.
  bool PopFrontLocked(std::uint64_t sequence);

  const std::size_t limitBytes_;
  const WhenQueueFull policy_;
  const std::chrono::milliseconds waitLimit_;

  mutable std::mutex mutex_;
  std::condition_variable work_;     // the sender: a report, or stop
  std::condition_variable room_;     // waiting callers: room
  std::condition_variable settled_;  // Flush: empty, or spooled
  std::condition_variable spool_;    // the spool writer: work, or stop
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t nextSequence_ = 1;
  bool inFlight_ = false;
  bool senderWaiting_ = false;
  bool spoolWaiting_ = false;
  bool spoolTaken_ = false;  // the spool writer holds work not yet done
  bool closed_ = false;
  bool stopping_ = false;
  // Settled marks not yet on disk.
  std::vector<std::uint64_t> droppedUnspooled_;
  std::uint64_t settledSpooled_ = 1;  // settledBelow as last written
  bool spoolDirty_ = false;           // a mark changed since it was last written
  ReporterCounters counters_;
};

}  // namespace vorn::iface::ulogi::reporter
