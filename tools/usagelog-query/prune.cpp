/*
 * Deletes old reports, then the sessions they leave empty, then gives free pages back, in small
 * steps so that another process can keep writing the database. The order matters: a session counts
 * as empty once its reports are gone, and pages come free once rows are deleted. Failures while
 * opening leave as DatabaseError; errors from the later steps pass through unconverted.
 */
#include "prune.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include <usagelog/exitcodes.h>
#include <usagelog/timetext.h>

#include "pruner.h"
#include "reportstore.h"
#include "schema.h"
#include "sqlite.h"

namespace usagelog {
namespace {

constexpr int kBatchRows = 500;
constexpr int kVacuumPages = 32;

std::unique_ptr<Database> OpenForPruning(const std::string& path) {
  std::unique_ptr<Database> db;
  try {
    // Never created here: a mistyped path is an error, not a new file.
    db = std::make_unique<Database>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    // SQLite retries for up to 5000 ms when another connection holds the lock, instead of failing
    // at once.
    db->Exec("PRAGMA busy_timeout = 5000");
    CheckSchema(*db);
  } catch (const SchemaError& e) {
    throw DatabaseError(DatabaseError::Kind::NotADatabase, e.what());
  } catch (const SqliteError& e) {
    throw DatabaseError(DatabaseError::Kind::CannotOpen, "cannot open database '" + path + "' for pruning (" +
                                                             e.reason() + ")");
  }
  return db;
}

}  // namespace

int PruneBefore(const std::string& path, std::int64_t before, std::ostream& out) {
  const std::unique_ptr<Database> db = OpenForPruning(path);
  RetentionPolicy policy;
  policy.before = before;
  policy.batchRows = kBatchRows;
  Pruner pruner(policy);
  std::int64_t reports = 0;
  while (const std::optional<PruneStep> step = pruner.PlanStep(*db)) reports += pruner.ApplyStep(*db, *step);
  std::int64_t sessions = 0;
  const std::vector<std::int64_t> empty = pruner.EmptySessions(*db);
  // The ids go in slices of kBatchRows: 1200 empty sessions give chunks of 500, 500 and 200, where
  // std::min keeps the last one inside the vector.
  for (std::size_t at = 0; at < empty.size(); at += kBatchRows) {
    const std::vector<std::int64_t> chunk(empty.begin() + at, empty.begin() + std::min(empty.size(), at + kBatchRows));
    sessions += pruner.DeleteSessions(*db, chunk);
  }
  std::int64_t pages = 0;
  // Starting at 1 makes Vacuum run at least once; the loop ends with the first call that frees
  // nothing.
  for (std::int64_t freed = 1; freed > 0;) pages += freed = pruner.Vacuum(*db, kVacuumPages);
  out << "pruned " << reports << " report(s) received before " << FormatTime(before) << " and " << sessions
      << " session(s); ";
  if (HasIncrementalVacuum(*db)) {
    out << pages << " page(s) given back\n";
  } else {
    out << "later reports reuse the freed pages (the file shrinks once a server with --max-age or --max-size has "
           "converted it)\n";
  }
  return kExitOk;
}

}  // namespace usagelog
