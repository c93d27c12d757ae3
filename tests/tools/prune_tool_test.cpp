// usagelog-query prune as a real process: what goes from a database of
// known content, what stays, refusals, and pruning beside a server that
// goes on serving.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>

#include "known_database.h"
#include "sqlite.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

std::string Column(const std::string& path, const std::string& table) {
  Database db(path, SQLITE_OPEN_READONLY);
  // SQLite's group_concat gives NULL when there are no rows, and coalesce turns that into an empty
  // string a test can compare. The inner query puts the ids in order before they are joined.
  return db.QueryText("SELECT coalesce(group_concat(id, ','), '') FROM (SELECT id FROM " + table + " ORDER BY id)");
}

// Each cut-off is checked three ways: the tool's own words, the report ids left and the session
// ids left. Moving it to 22 December removes reports 1 to 9, which empties sessions 1 and 2;
// report 9 had no session to empty.
TEST(QueryPrune, RemovesTheReportsBeforeTheTimeAndTheSessionsLeftEmptyButNotOpenOnes) {
  ScratchDir scratch;
  struct Case {
    const char* before;
    const char* reports;
    const char* sessions;
    const char* said;
  };
  const Case cases[] = {
      {"2026-12-20T00:00:00Z", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", "1,2,3,4", "pruned 0 report(s)"},
      {"2026-12-21T00:00:00Z", "6,7,8,9,10,11,12,13,14,15", "2,3,4", "pruned 5 report(s) received before "
                                                                      "2026-12-21T00:00:00.000000Z and 1 session(s)"},
      {"2026-12-22T00:00:00Z", "10,11,12,13,14,15", "3,4", "pruned 9 report(s)"},
      // Session 3 is still open: its reports go, it stays.
      {"2026-12-23T00:00:00Z", "", "3", "pruned 15 report(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    // The row's index makes a new file name for each case, since pruning changes the database and
    // the writer needs a path that does not exist yet.
    const std::string db = scratch.File(std::string("known-") + std::to_string(&c - cases) + ".db");
    WriteKnownDatabase(db);
    const RunResult result = RunProgram({QueryPath(), "prune", "--db", db, "--before", c.before});
    EXPECT_EQ(result.status.Describe(), "exit code 0") << result.err;
    EXPECT_NE(result.out.find(c.said), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(Column(db, "reports"), c.reports);
    EXPECT_EQ(Column(db, "sessions"), c.sessions);
  }
}

// Covers two kinds of refusal with different exit codes: arguments that make no sense and files
// that cannot be used. Afterwards the files are examined to show that a refusal had no side
// effects.
TEST(QueryPrune, RefusesWhatItCannotPruneWithoutTouchingIt) {
  ScratchDir scratch;
  WriteFile(scratch.File("other.db"), std::string(4096, 'g'));
  {
    // A real SQLite database that even has a reports table, but not the usage log's schema. The
    // block closes it before the tool opens the file.
    Database other(scratch.File("foreign.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    other.Exec("CREATE TABLE reports (id INTEGER PRIMARY KEY, received TEXT)");
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {{"prune", "--db", scratch.File("known.db")}, kExitUsage, "prune: expected --before"},
      {{"prune", "--db", scratch.File("known.db"), "--before", "soon"}, kExitUsage, "--before: expected an ISO 8601"},
      {{"prune", "--db", scratch.File("missing.db"), "--before", "1d"}, kExitDatabase, "cannot open database"},
      {{"prune", "--db", scratch.File("other.db"), "--before", "1d"}, kExitDatabase, "other.db"},
      {{"prune", "--db", scratch.File("foreign.db"), "--before", "1d"}, kExitDatabase, "is not a usage-log database"},
      {{"--kind", "message", "prune", "--before", "1d"}, kExitUsage, "--kind: only the report listing takes it"},
  };
  // Written after the table is built, which is fine because the rows hold only paths, but it must
  // precede the loop so that bad arguments meet a database that could be pruned.
  WriteKnownDatabase(scratch.File("known.db"));
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QueryPath());
    SCOPED_TRACE(c.expected);
    const RunResult result = RunProgram(args);
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(c.code)) << result.err;
    EXPECT_NE(result.err.find("usagelog-query: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(ReadFile(scratch.File("other.db")), std::string(4096, 'g'));
  // Opening for pruning must not create the file, as SQLite would if it were allowed to.
  EXPECT_NE(::access(scratch.File("missing.db").c_str(), F_OK), 0);
  EXPECT_EQ(Column(scratch.File("known.db"), "reports"), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15");
}

// Runs sender, server and pruner at the same time, so the number removed differs from run to run.
// The checks are therefore built on what must hold for any timing.
TEST(QueryPrune, PrunesBesideARunningServerThatGoesOnStoringAndLosesNothingNewer) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  const auto lines = [](const char* value, int count) {
    std::string batch;
    for (int i = 0; i < count; ++i) batch += std::string("{\"kind\":\"ui-action\",\"value\":\"") + value + "\"}\n";
    return batch;
  };
  // Waits for this batch to finish, so these 2000 reports are in place before the cut-off "now" is
  // taken and must be removed in full.
  ASSERT_EQ(RunProgram({ReportPath(), "--batch", "-"}, lines("before", 2000)).status.Describe(), "exit code 0");
  WriteFile(scratch.File("during.jsonl"), lines("during", 3000));
  // Started without waiting, so that storing and pruning can overlap. Its result is collected only
  // after the prune has returned.
  Process sending({ReportPath(), "--batch", scratch.File("during.jsonl")}, "/dev/null", scratch.File("send.out"),
                  scratch.File("send.err"));
  const RunResult pruned = RunProgram({QueryPath(), "prune", "--db", db, "--before", "now"});
  EXPECT_EQ(sending.Wait(std::chrono::seconds(60)).Describe(), "exit code 0") << ReadFile(scratch.File("send.err"));
  ASSERT_EQ(pruned.status.Describe(), "exit code 0") << pruned.err;
  long long removed = -1;
  ASSERT_EQ(std::sscanf(pruned.out.c_str(), "pruned %lld report(s)", &removed), 1) << pruned.out;
  // The count may exceed 2000, because reports from the second batch that arrived before the
  // cut-off go as well.
  EXPECT_GE(removed, 2000);
  ASSERT_EQ(RunProgram({ReportPath(), "ui-action", "after"}).status.Describe(), "exit code 0");
  // The server is stopped before the file is opened for counting, so the numbers can no longer
  // change.
  EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  Database after(db, SQLITE_OPEN_READONLY);
  const auto count = [&](const char* value) {
    // SQLite does not treat a blob as equal to text, so the cast lets the stored bytes be compared
    // with the literal.
    return after.QueryInt(std::string("SELECT count(*) FROM reports WHERE CAST(description AS TEXT) = '") + value + "'");
  };
  EXPECT_EQ(count("before"), 0);
  // Whatever was removed beyond the first 2000 came from this batch. If the tool reports 2100,
  // then 100 of these went and 2900 must remain; any other count means lost reports or a wrong
  // total.
  EXPECT_EQ(count("during"), 3000 - (removed - 2000));
  EXPECT_EQ(count("after"), 1);
}

}  // namespace
