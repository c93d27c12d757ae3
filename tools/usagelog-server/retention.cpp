/*
 * Prunes on one background thread that alternates a round of work with a wait that a stop cuts
 * short. A round plans on its own read-only connection but sends each change through Between to
 * the store's writer: reports first, then the sessions they left empty, then free pages. The mutex
 * guards the stop flag, the floor and the counters, and the stop flag is looked at again before
 * each step.
 */
#include "retention.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <usagelog/timetext.h>

#include "reportstore.h"
#include "sqlite.h"

namespace usagelog {
namespace {

RetentionPolicy PolicyOf(const RetentionOptions& options) {
  RetentionPolicy policy;
  policy.maxBytes = options.maxBytes;
  policy.batchRows = options.batchRows;
  return policy;
}

}  // namespace

Retention::Retention(std::shared_ptr<ReportStore> store, const std::string& path, RetentionOptions options,
                     std::function<void(const std::string&)> log)
    : store_(std::move(store)), path_(path), options_(options), log_(std::move(log)), pruner_(PolicyOf(options)) {
  // Started in the body, once the initializers have run, because Loop uses the members at once.
  thread_ = std::thread([this] { Loop(); });
}

Retention::~Retention() { Stop(); }

// A round copies the floor when it starts, so a change made during a round counts from the next
// one.
void Retention::SetFloor(std::optional<std::int64_t> floor) {
  std::lock_guard<std::mutex> lock(mutex_);
  floor_ = floor;
}

void Retention::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Stop may run twice, by the owner and then the destructor; a second caller waits here until the
  // first has joined.
  std::call_once(joined_, [this] {
    if (thread_.joinable()) thread_.join();
  });
}

Retention::Counters Retention::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

bool Retention::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void Retention::Loop() {
  for (;;) {
    try {
      Round();
    } catch (const StoreError&) {
      return;  // the store is closing
    } catch (const std::exception& e) {
      // The next round tries again; serving goes on meanwhile.
      log_(std::string("pruning failed, trying again in the next round: ") + e.what());
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, options_.interval, [this] { return stopping_; })) return;
  }
}

void Retention::Between(const std::function<void(Database&)>& step) {
  const auto started = std::chrono::steady_clock::now();
  store_->RunBetweenCommits(step);
  // A long backlog (the first prune of a large database) takes its steps
  // at a pace that leaves the writer most of its time for commits.
  const auto took = std::chrono::steady_clock::now() - started;
  std::unique_lock<std::mutex> lock(mutex_);
  // A step of 10 ms is followed by a wait of 40 ms, so the writer is held for 10 of every 50 ms.
  // Stopping ends the wait early.
  wake_.wait_for(lock, took * kPace, [this] { return stopping_; });
}

void Retention::Round() {
  Database reader(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  reader.Exec("PRAGMA busy_timeout = 5000");
  Pruner& pruner = pruner_;
  std::optional<std::int64_t> floor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    floor = floor_;
  }
  if (options_.floorSource) {
    const std::optional<std::int64_t> asked = options_.floorSource();
    // With 900 from SetFloor and 700 from the source, 700 holds; a source without an answer leaves
    // 900.
    if (asked && (!floor || *asked < *floor)) floor = asked;
  }
  pruner.SetFloor(floor);
  // The cut-off time is fixed for the round.
  if (options_.maxAgeMicros) pruner.SetBefore(NowMicros() - *options_.maxAgeMicros);

  Counters round;
  while (!stopping()) {
    const std::optional<PruneStep> step = pruner.PlanStep(reader);
    if (!step) break;
    Between([&](Database& db) { round.reports += pruner.ApplyStep(db, *step); });
  }
  if (round.reports > 0 && !stopping()) {
    const std::vector<std::int64_t> sessions = pruner.EmptySessions(reader);
    // 1200 empty sessions with batchRows 500 go in chunks of 500, 500 and 200.
    for (std::size_t at = 0; at < sessions.size() && !stopping(); at += options_.batchRows) {
      const std::vector<std::int64_t> chunk(sessions.begin() + at,
                                            sessions.begin() + std::min(sessions.size(), at + options_.batchRows));
      Between([&](Database& db) { round.sessions += pruner.DeleteSessions(db, chunk); });
    }
  }
  // Starts at 1 only to enter the loop; the first step that frees no page ends it.
  for (std::int64_t freed = 1; freed > 0 && !stopping();) {
    Between([&](Database& db) { freed = pruner.Vacuum(db, options_.vacuumPages); });
    round.pagesFreed += freed;
  }
  {
    // Totals are added in one go at the end, so a round that throws is not counted.
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.rounds;
    counters_.reports += round.reports;
    counters_.sessions += round.sessions;
    counters_.pagesFreed += round.pagesFreed;
  }
  if (round.reports > 0 || round.sessions > 0) {
    const DatabaseSize size = SizeOf(reader);
    log_("pruned " + std::to_string(round.reports) + " report(s) and " + std::to_string(round.sessions) +
         " session(s); database now " + std::to_string(size.usedBytes) + " bytes in use, " +
         std::to_string(size.freeBytes) + " free");
  }
}

}  // namespace usagelog
