// Pruner: removes the oldest reports of a usage-log database, and the
// sessions left without reports, in small steps. Shared by the server's
// retention task (between its group commits) and by `usagelog-query prune`.
//
// Reports go strictly oldest first, in the order stored (by id): a step
// removes a prefix of at most `batchRows` reports in one short write
// transaction, so a writer beside it waits at most one such step. What is
// old is decided by the policy:
//   - before: reports received before this time;
//   - maxBytes: the oldest reports while the database's pages in use pass
//     maxBytes, until they are below lowBytes (so pruning does not start
//     again with every new report);
//   - floor: reports with this id or above are never removed, whatever the
//     rest of the policy says (for a shipper that has sent reports up to
//     there; none by default).
// A session goes once it has no report left, is not 'open' (a live client
// still holds it) and is not newer than the newest session whose reports
// were pruned, so that a young session with no reports yet stays.
//
// Freed pages are reused by later reports in any case; in a database with
// auto_vacuum=INCREMENTAL, Vacuum also gives them back to the file system,
// a few pages per step. EnableIncrementalVacuum converts an older database
// (one full VACUUM).
//
// Planning reads (PlanStep, EmptySessions) run on any connection and take
// no write lock; ApplyStep, DeleteSessions and Vacuum write. Not
// thread-safe: one thread uses a Pruner and its connections at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace usagelog {

class Database;

struct RetentionPolicy {
  std::optional<std::int64_t> before;    // microseconds since the epoch
  std::optional<std::int64_t> maxBytes;  // pages in use, in bytes
  std::optional<std::int64_t> lowBytes;  // default: 90% of maxBytes
  std::optional<std::int64_t> floor;     // never remove id >= floor
  int batchRows = 500;

  bool empty() const { return !before && !maxBytes; }
};

// One step: remove the reports with ids in [first, last].
struct PruneStep {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t reports = 0;       // how many there are
  std::int64_t lastSession = 0;   // the newest session among them (0: none)
};

// The database's size: pages in use and free, in bytes.
struct DatabaseSize {
  std::int64_t usedBytes = 0;
  std::int64_t freeBytes = 0;
};
DatabaseSize SizeOf(Database& db);

// Whether the database returns freed pages to the file system (auto_vacuum
// INCREMENTAL); and the conversion of one that does not, a VACUUM that
// rewrites the whole file (it takes a while on a large database and needs
// as much free disk space again). Call outside a transaction.
bool HasIncrementalVacuum(Database& db);
void EnableIncrementalVacuum(Database& db);

class Pruner {
 public:
  explicit Pruner(RetentionPolicy policy);

  const RetentionPolicy& policy() const { return policy_; }
  void SetFloor(std::optional<std::int64_t> floor) { policy_.floor = floor; }
  void SetBefore(std::optional<std::int64_t> before) { policy_.before = before; }

  // The next step by the policy, read from `db`; nothing when nothing is
  // due.
  std::optional<PruneStep> PlanStep(Database& db);
  // Runs `step` in one write transaction on `db`; returns the reports
  // removed (fewer than planned only if some went meanwhile). Records the
  // step's sessions for EmptySessions.
  std::int64_t ApplyStep(Database& db, const PruneStep& step);

  // The sessions that may go now (see above), read from `db`: one pass
  // over the reports, without a write lock.
  std::vector<std::int64_t> EmptySessions(Database& db);
  // Deletes those of `sessions` that are still not 'open', in one write
  // transaction; returns how many went.
  std::int64_t DeleteSessions(Database& db, const std::vector<std::int64_t>& sessions);

  // One incremental-vacuum step of at most `pages` pages, in its own write
  // transaction; returns the pages given back (0 when there are none, or
  // the database does not vacuum incrementally).
  std::int64_t Vacuum(Database& db, int pages);

 private:
  RetentionPolicy policy_;
  // The newest session whose reports were pruned so far.
  std::int64_t prunedSessionsUpTo_ = 0;
  // Set once the size passed maxBytes, until it is below lowBytes.
  bool shrinking_ = false;
};

}  // namespace usagelog
