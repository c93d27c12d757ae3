// Pruning on its own: which reports and sessions go, in what steps, the
// floor, the size bound, giving pages back, and the conversion of an older
// database. Real SQLite files, no sockets.
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pruner.h"
#include "reportstore.h"
#include "sqlite.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using usagelog::test::ScratchDir;

// The store and the pruner count time in microseconds; tests write small multiples of this to keep
// their cut-offs readable.
constexpr std::int64_t kSecond = 1000000;

Report UiAction(const std::string& text) {
  Report report;
  report.kind = ReportKind::UiAction;
  report.description = text;
  return report;
}

std::string Ids(Database& db, const std::string& table) {
  return db.QueryText("SELECT coalesce(group_concat(id, ','), '') FROM (SELECT id FROM " + table + " ORDER BY id)");
}

// Runs every step the pruner plans; returns the reports removed per step.
std::vector<std::int64_t> PruneAll(Pruner& pruner, Database& db) {
  std::vector<std::int64_t> steps;
  // The loop ends when the planner returns no step. Each step is applied before the next is
  // planned, because the plan depends on what is still in the database.
  while (const std::optional<PruneStep> step = pruner.PlanStep(db)) {
    steps.push_back(pruner.ApplyStep(db, *step));
    if (steps.size() > 1000) break;  // a pruner that never ends fails below
  }
  return steps;
}

std::int64_t FileSize(const std::string& path) {
  struct stat st;
  // Gives -1 when the file cannot be examined.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Pruner, RemovesTheOldestReportsInStepsAndNothingAtOrAboveTheFloor) {
  ScratchDir scratch;
  const std::string path = scratch.File("usage.db");
  {
    ReportStore store(path, SyncMode::Normal);
    const std::int64_t session = store.OpenSession("panel", 1 * kSecond);
    // Report n is received at second n, so ids and times run in parallel and the expected lists
    // can be read off directly.
    for (int second = 1; second <= 10; ++second) store.Add(session, UiAction("r"), second * kSecond);
  }
  struct Case {
    const char* name;
    std::optional<std::int64_t> floor;
    std::vector<std::int64_t> steps;
    const char* left;
  };
  const Case cases[] = {
      {"no floor", std::nullopt, {2, 2, 1}, "6,7,8,9,10"},
      {"floor below the cut-off", 3, {2}, "3,4,5,6,7,8,9,10"},
      {"floor at the first report", 1, {}, "1,2,3,4,5,6,7,8,9,10"},
  };
  // With a cut-off of 5.5 seconds and two rows a step, five old reports go as 2, 2 and 1. The
  // floor is a report id, not a time: at 3 only reports 1 and 2 may go, and at 1 there is no step
  // at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = scratch.File(std::string("copy-") + std::to_string(&c - cases) + ".db");
    {
      Database source(path, SQLITE_OPEN_READWRITE);
      // Gives each case its own copy, as pruning one would spoil the next.
      source.Exec("VACUUM INTO '" + copy + "'");
    }
    Database db(copy, SQLITE_OPEN_READWRITE);
    RetentionPolicy policy;
    policy.before = 5 * kSecond + 500000;  // 1..5 are older
    policy.floor = c.floor;
    policy.batchRows = 2;
    Pruner pruner(policy);
    EXPECT_EQ(PruneAll(pruner, db), c.steps);
    EXPECT_EQ(Ids(db, "reports"), c.left);
  }
}

TEST(Pruner, RemovesOnlySessionsLeftWithoutReportsThatAreNeitherOpenNorNewer) {
  ScratchDir scratch;
  const std::string path = scratch.File("usage.db");
  {
    ReportStore store(path, SyncMode::Normal);
    const std::int64_t emptyEarly = store.OpenSession("never reported", 1 * kSecond);  // 1
    const std::int64_t closedOld = store.OpenSession("closed, all old", 1 * kSecond);  // 2
    const std::int64_t live = store.OpenSession("still connected", 1 * kSecond);       // 3
    const std::int64_t mixed = store.OpenSession("old and new", 1 * kSecond);          // 4
    store.Add(closedOld, UiAction("old"), 2 * kSecond);
    store.Add(live, UiAction("old"), 2 * kSecond);
    store.Add(mixed, UiAction("old"), 2 * kSecond);
    // A report without a session, which is pruned by time like the others but must not upset the
    // search for empty sessions.
    store.Add(std::nullopt, [] { Report r; r.kind = ReportKind::NotifyServer; return r; }(), 2 * kSecond);
    store.Add(mixed, UiAction("new"), 20 * kSecond);
    const std::int64_t emptyLate = store.OpenSession("registered later", 20 * kSecond);  // 5
    for (const std::int64_t s : {emptyEarly, closedOld, mixed, emptyLate}) store.EndSession(s, 21 * kSecond);
    // `live` stays open, as a client still holding it.
  }
  Database db(path, SQLITE_OPEN_READWRITE);
  RetentionPolicy policy;
  policy.before = 10 * kSecond;
  Pruner pruner(policy);
  // The four old reports fit in one step under the default batch size; only report 5, received at
  // second 20, remains.
  EXPECT_EQ(PruneAll(pruner, db), std::vector<std::int64_t>{4});
  EXPECT_EQ(Ids(db, "reports"), "5");
  // Session 3 has lost its report but is open, 4 still holds report 5, and 5 began after the
  // cut-off, so just 1 and 2 qualify.
  const std::vector<std::int64_t> empty = pruner.EmptySessions(db);
  EXPECT_EQ(empty, (std::vector<std::int64_t>{1, 2}));
  // A session that opened again meanwhile (it cannot, but the delete must
  // not rely on that) is kept.
  db.Exec("UPDATE sessions SET state = 'open' WHERE id = 1");
  // The list was made earlier, so the delete checks the state again: session 1 is now open, only
  // session 2 goes, and the count is 1.
  EXPECT_EQ(pruner.DeleteSessions(db, empty), 1);
  EXPECT_EQ(Ids(db, "sessions"), "1,3,4,5");
}

TEST(Pruner, KeepsThePagesInUseUnderTheSizeAndGivesFreedPagesBack) {
  ScratchDir scratch;
  const std::string path = scratch.File("usage.db");
  constexpr int kReports = 400;
  {
    ReportStore store(path, SyncMode::Normal);
    const std::int64_t session = store.OpenSession("panel", kSecond);
    for (int i = 1; i <= kReports; ++i) store.Add(session, UiAction(std::string(1000, 'x')), i * kSecond);
  }
  Database db(path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(HasIncrementalVacuum(db));
  const std::int64_t before = SizeOf(db).usedBytes;
  // Confirms that the content dominates the size; in a nearly empty file, half of it could not be
  // reached by removing reports.
  ASSERT_GT(before, 400 * 1000);
  RetentionPolicy policy;
  policy.maxBytes = before / 2;
  policy.batchRows = 50;
  Pruner pruner(policy);
  EXPECT_FALSE(PruneAll(pruner, db).empty());
  const DatabaseSize pruned = SizeOf(db);
  // Pruning goes past the bound to a lower mark, so that the next few reports do not trigger it
  // again. For a bound of 300000 bytes the result must lie above 210000 and at or below 270000.
  EXPECT_LE(pruned.usedBytes, *policy.maxBytes / 10 * 9);
  EXPECT_GT(pruned.usedBytes, *policy.maxBytes / 10 * 7);  // not much more than needed went
  // Deleting rows only moves pages to SQLite's free list; the file keeps them until the vacuum
  // below.
  EXPECT_GT(pruned.freeBytes, 0);
  // The newest stayed, and whatever went was a prefix.
  EXPECT_EQ(db.QueryInt("SELECT max(id) FROM reports"), kReports);
  // Ids without a gap satisfy this sum: 241 to 400 gives 400 - 241 + 1 = 160 rows. SQL yields 1
  // for a true comparison.
  EXPECT_EQ(db.QueryInt("SELECT max(id) - min(id) + 1 = count(*) FROM reports"), 1);
  // Under the low mark nothing more goes until the size passes the bound again.
  EXPECT_FALSE(pruner.PlanStep(db).has_value());

  std::int64_t given = 0;
  // The starting 1 merely lets the loop begin. Each pass stores the number of pages given back,
  // adds it to the total, and stops once a call frees nothing.
  for (std::int64_t freed = 1; freed > 0;) given += freed = pruner.Vacuum(db, 8);
  EXPECT_EQ(given * db.QueryInt("PRAGMA page_size"), pruned.freeBytes);
  EXPECT_EQ(SizeOf(db).freeBytes, 0);
  // In WAL mode the shortened database reaches the main file only at a checkpoint, so its size on
  // disk is measured after one.
  db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  EXPECT_LE(FileSize(path), pruned.usedBytes + 4096);
}

TEST(Pruner, ConvertsAnOlderDatabaseToGivePagesBackKeepingItsRows) {
  ScratchDir scratch;
  const std::string path = scratch.File("usage.db");
  {
    ReportStore store(path, SyncMode::Normal);
    store.Add(store.OpenSession("panel", kSecond), UiAction("kept"), kSecond);
  }
  Database db(path, SQLITE_OPEN_READWRITE);
  // As a database made before pruning existed.
  db.Exec("PRAGMA auto_vacuum = NONE");
  // SQLite applies the changed auto_vacuum setting to an existing database only when the file is
  // rebuilt.
  db.Exec("VACUUM");
  ASSERT_FALSE(HasIncrementalVacuum(db));
  Pruner pruner(RetentionPolicy{});
  // Without incremental vacuum there is nothing to give back, and the call must report 0 instead
  // of failing.
  EXPECT_EQ(pruner.Vacuum(db, 8), 0);
  EnableIncrementalVacuum(db);
  EXPECT_TRUE(HasIncrementalVacuum(db));
  EXPECT_EQ(db.QueryText("SELECT CAST(description AS TEXT) FROM reports"), "kept");
  // The conversion rebuilds the file but must leave the schema version alone.
  EXPECT_EQ(db.QueryInt("PRAGMA user_version"), 1);
}

TEST(ReportStore, RunsTasksBetweenCommitsAndRefusesThemOnceClosed) {
  ScratchDir scratch;
  ReportStore store(scratch.File("usage.db"), SyncMode::Normal);
  const std::int64_t session = store.OpenSession("panel", kSecond);
  store.Add(session, UiAction("one"), kSecond);
  std::int64_t seen = 0;
  // The task runs on the store's own connection and must already see the report added just before
  // it.
  store.RunBetweenCommits([&](Database& db) { seen = db.QueryInt("SELECT count(*) FROM reports"); });
  EXPECT_EQ(seen, 1);
  // A failing task leaves no transaction open and the store serving.
  EXPECT_THROW(store.RunBetweenCommits([](Database& db) {
    // The task fails with its transaction open and a delete pending. The store has to roll that
    // back: otherwise report "one" would be lost, and the final count of 2 would not hold.
    db.Exec("BEGIN IMMEDIATE");
    db.Exec("DELETE FROM reports");
    db.Exec("SELECT no_such_function()");
  }),
               SqliteError);
  store.Add(session, UiAction("two"), 2 * kSecond);
  store.Close();
  // After Close a task is refused with StoreError, a different type from the SqliteError that a
  // failing statement raises.
  EXPECT_THROW(store.RunBetweenCommits([](Database&) {}), StoreError);
  Database db(scratch.File("usage.db"), SQLITE_OPEN_READONLY);
  EXPECT_EQ(db.QueryInt("SELECT count(*) FROM reports"), 2);
}

}  // namespace
