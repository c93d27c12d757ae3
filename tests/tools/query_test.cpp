// usagelog-query as a real process on real databases: every filter and
// format on a database of known content, -n, errors, and --follow on a
// database a running server writes.
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>
#include <usagelog/jsonform.h>

#include "known_database.h"
#include "reportstore.h"
#include "sqlite.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// The ids of a JSON Lines listing, in order.
std::vector<std::int64_t> Ids(const std::string& jsonl) {
  std::vector<std::int64_t> ids;
  std::istringstream lines(jsonl);
  for (std::string line; std::getline(lines, line);) ids.push_back(Json::parse(line).at("id").get<std::int64_t>());
  return ids;
}

class QueryTool : public ::testing::Test {
 protected:
  void SetUp() override { WriteKnownDatabase(db_); }

  // On the known database unless the arguments name another.
  RunResult Query(std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--db") == args.end()) args.insert(args.begin(), {"--db", db_});
    args.insert(args.begin(), QueryPath());
    return RunProgram(args);
  }

  ScratchDir scratch_;
  const std::string db_ = scratch_.File("known.db");
};

TEST_F(QueryTool, EachFilterAndTheLastNSelectTheReportsInStoredOrder) {
  using IdList = std::vector<std::int64_t>;
  struct Case {
    std::vector<std::string> args;
    IdList expected;
  };
  const Case cases[] = {
      {{}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {{"--since", "2026-12-22T00:00:00Z"}, {10, 11, 12, 13, 14, 15}},
      {{"--since", "2026-12-21T10:00:02Z"}, {7, 8, 9, 10, 11, 12, 13, 14, 15}},  // at T: included
      {{"--until", "2026-12-20T08:00:03Z"}, {1, 2}},                               // at T: excluded
      {{"--since", "2026-12-21T11:00:00+01:00", "--until", "2026-12-21 10:00:03Z"}, {6, 7}},
      {{"--since", "2026-12-21", "--until", "2026-12-22"}, {6, 7, 8, 9}},  // TZ=UTC below
      {{"--client", "panel"}, {1, 2, 3, 4, 5, 10, 11, 12}},
      {{"--client", "scanner", "--kind", "settings"}, {7}},
      {{"--client", "\xff\xfe"}, {13, 14, 15}},
      {{"--client", "nobody"}, {}},
      {{"--kind", "ui-action"}, {2, 3, 10, 11}},
      {{"--kind", "notify-server"}, {9}},
      {{"--session", "3"}, {10, 11, 12}},
      {{"--session", "99"}, {}},
      {{"-n", "3"}, {13, 14, 15}},
      {{"-n", "0"}, {}},
      {{"-n", "100"}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {{"--client", "panel", "-n", "2"}, {11, 12}},
      {{"--kind", "ui-action", "--until", "2026-12-22", "-n", "1"}, {3}},
      {{"--since", "2030-01-01T00:00:00Z"}, {}},
  };
  ::setenv("TZ", "UTC", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", "jsonl"});
    const RunResult result = Query(args);
    ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
    EXPECT_EQ(Ids(result.out), c.expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(QueryTool, LocalTimesAndRelativeTimesCountInTheZoneInEffect) {
  // 2026-12-22 08:00 in a zone one hour east of UTC is 07:00Z.
  ::setenv("TZ", "CET-1", 1);
  EXPECT_EQ(Ids(Query({"--since", "2026-12-22 08:00", "--until", "2026-12-22T08:30:01", "-o", "jsonl"}).out),
            (std::vector<std::int64_t>{10, 11, 12}));
  // Every known report is years before "1d" ago.
  EXPECT_EQ(Query({"--since", "1d", "-o", "jsonl"}).out, "");
  EXPECT_EQ(Ids(Query({"--until", "today", "-n", "1", "-o", "jsonl"}).out), (std::vector<std::int64_t>{15}));
  ::setenv("TZ", "UTC", 1);
}

TEST_F(QueryTool, JsonLinesAreTheJsonFormOfEachReport) {
  const RunResult result = Query({"--session", "4"});  // not a terminal: jsonl is the default
  ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
  EXPECT_EQ(result.out,
            "{\"id\":13,\"session\":4,\"client\":{\"hex\":\"fffe\"},\"kind\":\"installation\","
            "\"received\":\"2026-12-22T08:00:01.000000Z\",\"value\":\"site,\\\"B\\\"\\n2\"}\n"
            "{\"id\":14,\"session\":4,\"client\":{\"hex\":\"fffe\"},\"kind\":\"workflow\","
            "\"received\":\"2026-12-22T08:00:02.000000Z\",\"value\":{\"hex\":\"c328\"}}\n"
            "{\"id\":15,\"session\":4,\"client\":{\"hex\":\"fffe\"},\"kind\":\"notify-last\","
            "\"received\":\"2026-12-22T08:00:03.000000Z\"}\n");
}

TEST_F(QueryTool, CsvQuotesCommasQuotesAndNewlinesAndShowsOtherBytesInHex) {
  const RunResult result = Query({"-o", "csv", "--since", "2026-12-21T10:00:02Z", "--until", "2026-12-22"});
  ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
  EXPECT_EQ(result.out,
            "id,session,client,kind,received,value,message_time,message_severity,message_source,message_code\r\n"
            "7,2,scanner,settings,2026-12-21T10:00:02.000000Z,\"[\"\"duplex=on\"\",\"\"a,b \\\"\"q\\\"\"\\nline2\"\"]\","
            ",,,\r\n"
            "8,2,scanner,accessories,2026-12-21T10:00:03.000000Z,\"[\"\"Finisher\"\",\"\"Scanner\"\"]\",,,,\r\n"
            "9,,,notify-server,2026-12-21T11:00:00.000000Z,,,,,\r\n");
  const RunResult odd = Query({"-o", "csv", "--session", "4", "-n", "3"});
  EXPECT_EQ(odd.out,
            "id,session,client,kind,received,value,message_time,message_severity,message_source,message_code\r\n"
            "13,4,\"{\"\"hex\"\":\"\"fffe\"\"}\",installation,2026-12-22T08:00:01.000000Z,\"site,\"\"B\"\"\n2\","
            ",,,\r\n"
            "14,4,\"{\"\"hex\"\":\"\"fffe\"\"}\",workflow,2026-12-22T08:00:02.000000Z,\"{\"\"hex\"\":\"\"c328\"\"}\","
            ",,,\r\n"
            "15,4,\"{\"\"hex\"\":\"\"fffe\"\"}\",notify-last,2026-12-22T08:00:03.000000Z,,,,,\r\n");
  const RunResult message = Query({"-o", "csv", "--kind", "message", "-n", "1"});
  EXPECT_NE(message.out.find("\r\n12,3,panel,message,2026-12-22T07:30:00.000000Z,staples low,"
                             "2026-12-22T07:29:00.000000Z,Warning,finisher,2107\r\n"),
            std::string::npos)
      << message.out;
}

TEST_F(QueryTool, TheTableShowsOneLineOfPrintableTextPerReport) {
  const RunResult result = Query({"-o", "table", "--since", "2026-12-22T07:30:00Z"});
  ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
  EXPECT_EQ(result.out,
            "      id  received                     client            kind           value\n"
            "      12  2026-12-22T07:30:00.000000Z  panel             message        Warning finisher #2107: "
            "staples low\n"
            "      13  2026-12-22T08:00:01.000000Z  \\xff\\xfe          installation   site,\"B\"\\n2\n"
            "      14  2026-12-22T08:00:02.000000Z  \\xff\\xfe          workflow       \\xc3(\n"
            "      15  2026-12-22T08:00:03.000000Z  \\xff\\xfe          notify-last    \n");
  EXPECT_NE(Query({"-o", "table", "--kind", "licenses"}).out.find("licenses       ColorPrinting, Stapling\n"),
            std::string::npos);
}

TEST_F(QueryTool, RefusesBadArgumentsAndDatabasesWithDistinctExitCodes) {
  WriteFile(scratch_.File("garbage.db"), std::string(4096, 'g'));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
  };
  const Case cases[] = {
      {{"--since", "yesterday-ish"}, kExitUsage, "--since: expected an ISO 8601 time"},
      {{"--until", "2026-13-01"}, kExitUsage, "got '2026-13-01'"},
      {{"--kind", "print"}, kExitUsage, "--kind: expected message, licenses, settings"},
      {{"-o", "xml"}, kExitUsage, "--output: expected jsonl, csv or table, got 'xml'"},
      {{"-n", "-1"}, kExitUsage, "--lines: expected an integer from 0 to"},
      {{"--follow", "--until", "now"}, kExitUsage, "--follow: expected no --until"},
      {{"--client", "x", "summary"}, kExitUsage, "--client: only the report listing takes it"},
      {{"--db", ""}, kExitUsage, "--db: expected a path"},
      {{"--db", scratch_.File("missing.db")}, kExitDatabase, "cannot open database"},
      {{"--db", scratch_.File("garbage.db")}, kExitDatabase, "is not a database"},
      {{"--db", scratch_.File("garbage.db"), "summary"}, kExitDatabase, "is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult result = Query(c.args);
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(c.code)) << result.err;
    EXPECT_EQ(result.err.rfind("usagelog-query: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(QueryTool, AFailedWriteOfStandardOutputIsAnErrorAndAGoneReaderAQuietEnd) {
  const RunResult full = RunProgram({"/bin/sh", "-c", "exec \"$0\" --db \"$1\" > /dev/full", QueryPath(), db_});
  EXPECT_EQ(full.status.Describe(), "exit code 1");
  EXPECT_NE(full.err.find("usagelog-query: cannot write standard output"), std::string::npos) << full.err;
  // A reader that stops early (head) ends the tool without a word, with 0.
  const RunResult head = RunProgram(
      {"/bin/bash", "-c", "\"$0\" --db \"$1\" -o csv | head -c 1; exit ${PIPESTATUS[0]}", QueryPath(), db_});
  EXPECT_EQ(head.status.Describe(), "exit code 0") << head.err;
  EXPECT_EQ(head.out, "i");
  EXPECT_EQ(head.err, "");
}

// --follow on a database a running server writes: the last N first, then
// each report as it is committed, until a signal.
TEST(QueryFollow, PrintsReportsCommittedAfterItStartedAndStopsOnASignal) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  const auto report = [](const std::string& client, const std::string& text) {
    return RunProgram({ReportPath(), "--client", client, "ui-action", text}).status.Describe();
  };
  ASSERT_EQ(report("panel", "before 1"), "exit code 0");
  ASSERT_EQ(report("panel", "before 2"), "exit code 0");
  std::string latest = "before 2";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string out = scratch.File("follow-" + std::to_string(signal) + ".out");
    Process follow({QueryPath(), "--db", db, "-f", "-n", "1", "--client", "panel", "-o", "csv"}, "/dev/null", out,
                   scratch.File("follow.err"));
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find(latest) != std::string::npos; })) << ReadFile(out);
    ASSERT_EQ(report("other", "not followed"), "exit code 0");
    const std::string after = "after " + std::to_string(signal);
    ASSERT_EQ(report("panel", after), "exit code 0");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find(after) != std::string::npos; })) << ReadFile(out);
    follow.Signal(signal);
    EXPECT_EQ(follow.Wait(std::chrono::seconds(10)).Describe(), "exit code 0");
    const std::string text = ReadFile(out);
    EXPECT_EQ(text.find("before 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("not followed"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("id,session,client,kind,received,value", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    EXPECT_EQ(ReadFile(scratch.File("follow.err")), "");
    latest = after;
  }
  // A reader that goes away stops it too, while it waits for reports.
  const RunResult head = RunProgram(
      {"/bin/bash", "-c", "\"$0\" --db \"$1\" -f -n 1 -o jsonl | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}",
       QueryPath(), db},
      "", std::chrono::seconds(20));
  EXPECT_EQ(head.status.Describe(), "exit code 0") << head.err;
  EXPECT_EQ(server.Stop().Describe(), "exit code 0");
}

}  // namespace

namespace {

// Drops marks with `sql`, as in a database of an earlier server, checks the
// queries, then opens the database as a server does and checks them again.
template <class Check>
void CheckWithoutMarksAndMarkedOnOpen(const std::string& db, const char* sql, const Check& check) {
  {
    Database raw(db, SQLITE_OPEN_READWRITE);
    raw.Exec(sql);
  }
  check(std::string("without marks (") + sql + ")");
  ReportStore(db, SyncMode::Normal).Close();
  check("marked on open");
}

// --since starts its scan at the first report of the minute the time falls
// in (report_marks); a clock that went back must not hide a report.
TEST(QueryMarks, SinceFindsEveryReportWhenTheClockWentBackAndInDatabasesOfEarlierServers) {
  ScratchDir scratch;
  const std::string db = scratch.File("clock.db");
  {
    ReportStore store(db, SyncMode::Normal);
    const std::int64_t session = store.OpenSession("panel", At("2026-12-22T10:00:00Z"));
    for (const char* time : {"2026-12-22T10:01:00Z", "2026-12-22T10:05:10Z", "2026-12-22T10:03:20Z",  // back
                             "2026-12-22T10:05:50Z", "2026-12-22T10:07:00Z", "2026-12-22T09:00:00Z"}) {
      store.Add(session, Described(ReportKind::UiAction, time), At(time));
    }
    store.Close();
  }
  struct Case {
    const char* since;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2026-12-22T10:00:00Z", {1, 2, 3, 4, 5}},
      {"2026-12-22T10:03:00Z", {2, 3, 4, 5}},
      {"2026-12-22T10:03:30Z", {2, 4, 5}},
      {"2026-12-22T10:05:20Z", {4, 5}},
      {"2026-12-22T10:06:00Z", {5}},
      {"2026-12-22T10:08:00Z", {}},
      {"2026-12-22T08:00:00Z", {1, 2, 3, 4, 5, 6}},
  };
  const auto check = [&](const std::string& what) {
    for (const Case& c : cases) {
      SCOPED_TRACE(what + " --since " + c.since);
      const RunResult result = RunProgram({QueryPath(), "--db", db, "--since", c.since, "-o", "jsonl"});
      ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
      EXPECT_EQ(Ids(result.out), c.expected);
    }
  };
  check("marked as stored");
  // A database of an earlier server has no marks: the query scans it all,
  // and the next server to open it marks what is there.
  CheckWithoutMarksAndMarkedOnOpen(db, "DROP TABLE report_marks; DROP INDEX sessions_by_client", check);
  Database raw(db, SQLITE_OPEN_READONLY);
  EXPECT_EQ(raw.QueryInt("SELECT count(*) FROM report_marks"), 3);  // 10:01, 10:05, 10:07; none going back
}

}  // namespace

namespace {

// --client X -n N reads only the minutes X reported in (client_marks); it
// must give what a full scan gives, for clients that report often, rarely
// and across a clock that went back, also in a database marked on open.
TEST(QueryMarks, TheLastReportsOfAClientAreThoseAFullScanFinds) {
  ScratchDir scratch;
  const std::string db = scratch.File("clients.db");
  const std::vector<std::string> clients = {"often", "rarely", "\xff"};
  std::map<std::string, std::vector<std::int64_t>> expected;  // ids per client, in order
  std::map<std::int64_t, std::int64_t> received;               // id -> received time
  {
    ReportStore store(db, SyncMode::Normal);
    std::vector<std::int64_t> sessions;
    for (const std::string& client : clients) sessions.push_back(store.OpenSession(client, At("2026-12-22T10:00:00Z")));
    // Two more sessions of "often", one of them ended half way.
    sessions.push_back(store.OpenSession("often", At("2026-12-22T10:00:00Z")));
    std::int64_t time = At("2026-12-22T10:00:00Z");
    std::int64_t id = 0;
    for (int i = 0; i < 600; ++i) {
      time += (i == 300 ? -25 * 60 : 7) * 1000000LL;  // 7 s a report; at 300 the clock goes back 25 minutes
      const std::size_t who = i % 97 == 0 ? 1 : i % 5 == 0 ? 2 : i % 2 == 0 ? 0 : 3;
      store.Add(sessions[who], Described(ReportKind::UiAction, "r" + std::to_string(i)), time);
      expected[clients[who == 3 ? 0 : who]].push_back(++id);
      received[id] = time;
    }
    store.Add(std::nullopt, Notification(ReportKind::NotifyServer), time);
    store.Close();
  }
  const auto check = [&](const std::string& what) {
    for (const std::string& client : clients) {
      for (const std::int64_t n : {1, 2, 7, 60, 1000}) {
        SCOPED_TRACE(what + ": --client " + client + " -n " + std::to_string(n));
        const RunResult result =
            RunProgram({QueryPath(), "--db", db, "--client", client, "-n", std::to_string(n), "-o", "jsonl"});
        ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
        const std::vector<std::int64_t>& all = expected[client];
        const std::vector<std::int64_t> last(all.end() - std::min<std::int64_t>(n, all.size()), all.end());
        EXPECT_EQ(Ids(result.out), last);
      }
      const RunResult since = RunProgram({QueryPath(), "--db", db, "--client", client, "--since",
                                          "2026-12-22T10:30:00Z", "-n", "3", "-o", "jsonl"});
      EXPECT_EQ(since.status.Describe(), "exit code 0");
      // The client's last three received at or after 10:30, the clock's
      // step back included.
      std::vector<std::int64_t> lastSince;
      for (const std::int64_t id : expected[client]) {
        if (received[id] >= At("2026-12-22T10:30:00Z")) lastSince.push_back(id);
      }
      if (lastSince.size() > 3) lastSince.erase(lastSince.begin(), lastSince.end() - 3);
      EXPECT_EQ(Ids(since.out), lastSince);
    }
  };
  check("marked as stored");
  {
    // An earlier server writes on: reports without marks, in a later minute.
    Database raw(db, SQLITE_OPEN_READWRITE);
    raw.Exec("INSERT INTO reports (id, session, kind, received, description) VALUES "
             "(602, 2, 'ui-action', '2026-12-22T11:30:00.000000Z', 'late'), "
             "(603, 1, 'ui-action', '2026-12-22T11:31:00.000000Z', 'late')");
    expected["rarely"].push_back(602);
    expected["often"].push_back(603);
    received[602] = At("2026-12-22T11:30:00Z");
    received[603] = At("2026-12-22T11:31:00Z");
  }
  ReportStore(db, SyncMode::Normal).Close();
  check("caught up on open");
  CheckWithoutMarksAndMarkedOnOpen(db, "DROP TABLE client_marks", check);
}

}  // namespace
