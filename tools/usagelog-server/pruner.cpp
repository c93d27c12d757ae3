#include "pruner.h"

#include <limits>
#include <string>

#include <usagelog/timetext.h>

#include "sqlite.h"

namespace usagelog {
namespace {

// The most sessions one pass of EmptySessions returns; the rest wait for
// the next one, so a round's memory stays bounded.
constexpr int kSessionsPerPass = 100000;

// About what a report row takes in the file: its values and a row's
// overhead (id, kind, time, record header).
constexpr const char* kRowBytes =
    "coalesce(length(description), 0) + coalesce(length(list), 0) + coalesce(length(message_source), 0) + "
    "coalesce(length(message_text), 0) + 64";

std::int64_t FloorOf(const RetentionPolicy& policy) {
  return policy.floor.value_or(std::numeric_limits<std::int64_t>::max());
}

// Runs `body` in one write transaction.
template <class Body>
void InWriteTransaction(Database& db, Body body) {
  db.Exec("BEGIN IMMEDIATE");
  try {
    body();
    db.Exec("COMMIT");
  } catch (...) {
    db.Rollback();
    throw;
  }
}

}  // namespace

DatabaseSize SizeOf(Database& db) {
  const std::int64_t pageSize = db.QueryInt("PRAGMA page_size");
  const std::int64_t pages = db.QueryInt("PRAGMA page_count");
  const std::int64_t freePages = db.QueryInt("PRAGMA freelist_count");
  return {(pages - freePages) * pageSize, freePages * pageSize};
}

bool HasIncrementalVacuum(Database& db) { return db.QueryInt("PRAGMA auto_vacuum") == 2; }

void EnableIncrementalVacuum(Database& db) {
  db.Exec("PRAGMA auto_vacuum = INCREMENTAL");
  db.Exec("VACUUM");
}

Pruner::Pruner(RetentionPolicy policy) : policy_(policy) {}

std::optional<PruneStep> Pruner::PlanStep(Database& db) {
  // Over the size: the bytes a step frees. A row takes more of the file
  // than its values (pages are not full), so a step frees half of what
  // is over lowBytes by its values' count and the next one measures again:
  // the size comes down to lowBytes without overshooting far below it.
  std::int64_t excess = 0;
  if (policy_.maxBytes) {
    const std::int64_t used = SizeOf(db).usedBytes;
    const std::int64_t low = policy_.lowBytes.value_or(*policy_.maxBytes / 10 * 9);
    if (used > *policy_.maxBytes) shrinking_ = true;
    if (used <= low) shrinking_ = false;
    if (shrinking_) excess = (used - low) / 2;
  }
  if (!shrinking_ && !policy_.before) return std::nullopt;
  const std::string before = policy_.before ? FormatTime(*policy_.before) : std::string();
  Statement oldest(db,
                   "SELECT id, received, session, " + std::string(kRowBytes) +
                       " FROM reports WHERE id < ?1 ORDER BY id LIMIT ?2");
  oldest.BindInt(1, FloorOf(policy_));
  oldest.BindInt(2, policy_.batchRows);
  PruneStep step;
  std::int64_t bytes = 0;
  while (oldest.Step()) {
    // Times in the database are text that sorts in time order.
    const bool old = policy_.before && oldest.Bytes(1) < before;
    if (!old && (!shrinking_ || bytes >= excess)) break;
    const std::int64_t id = oldest.Int(0);
    if (step.reports == 0) step.first = id;
    step.last = id;
    ++step.reports;
    bytes += oldest.Int(3);
    if (!oldest.IsNull(2) && oldest.Int(2) > step.lastSession) step.lastSession = oldest.Int(2);
  }
  if (step.reports == 0) return std::nullopt;
  return step;
}

std::int64_t Pruner::ApplyStep(Database& db, const PruneStep& step) {
  std::int64_t removed = 0;
  InWriteTransaction(db, [&] {
    Statement remove(db, "DELETE FROM reports WHERE id BETWEEN ?1 AND ?2 AND id < ?3");
    remove.BindInt(1, step.first);
    remove.BindInt(2, step.last);
    remove.BindInt(3, FloorOf(policy_));
    remove.Step();
    removed = db.Changes();
  });
  if (step.lastSession > prunedSessionsUpTo_) prunedSessionsUpTo_ = step.lastSession;
  return removed;
}

std::vector<std::int64_t> Pruner::EmptySessions(Database& db) {
  std::vector<std::int64_t> sessions;
  if (prunedSessionsUpTo_ == 0) return sessions;
  // One pass over the reports (the subquery is built once), not one per
  // session.
  Statement empty(db,
                  "SELECT id FROM sessions WHERE state <> 'open' AND id <= ?1 AND id NOT IN "
                  "(SELECT session FROM reports WHERE session IS NOT NULL AND session <= ?1) ORDER BY id LIMIT ?2");
  empty.BindInt(1, prunedSessionsUpTo_);
  empty.BindInt(2, kSessionsPerPass);
  while (empty.Step()) sessions.push_back(empty.Int(0));
  return sessions;
}

std::int64_t Pruner::DeleteSessions(Database& db, const std::vector<std::int64_t>& sessions) {
  std::int64_t removed = 0;
  InWriteTransaction(db, [&] {
    // A session that is not open gets no more reports, so one found empty
    // stays empty.
    Statement remove(db, "DELETE FROM sessions WHERE id = ?1 AND state <> 'open'");
    for (const std::int64_t id : sessions) {
      remove.BindInt(1, id);
      remove.Step();
      removed += db.Changes();
      remove.Reset();
    }
  });
  return removed;
}

std::int64_t Pruner::Vacuum(Database& db, int pages) {
  if (!HasIncrementalVacuum(db)) return 0;
  const std::int64_t before = db.QueryInt("PRAGMA freelist_count");
  if (before == 0) return 0;
  db.Exec("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")");
  return before - db.QueryInt("PRAGMA freelist_count");
}

}  // namespace usagelog
