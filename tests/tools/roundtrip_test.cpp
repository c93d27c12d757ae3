// Reports from the example and from the report tool, through a real server
// process into SQLite, and back out through usagelog-query.
#include <climits>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/bytes.h>
#include <usagelog/jsonform.h>
#include <usagelog/timetext.h>

#include "reportreader.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

// Runs the server, the report tool, the example and the query tool as separate processes and
// checks that what goes in comes out of the SQLite file unchanged. A test starts a server on a
// file in a scratch directory and asserts serving() before it runs a client. Expected reports come
// from the small builders below and are compared by position, so the order in which clients run is
// part of the check. Three tests stop the server before they read its file; the summary test
// queries it while the server runs.
Report Make(ReportKind kind) {
  Report report;
  report.kind = kind;
  return report;
}
Report Described(ReportKind kind, std::string description) {
  Report report = Make(kind);
  report.description = std::move(description);
  return report;
}
Report Strings(ReportKind kind, std::vector<std::string> strings) {
  Report report = Make(kind);
  report.strings = std::move(strings);
  return report;
}
Report Numbers(ReportKind kind, std::vector<int> numbers) {
  Report report = Make(kind);
  report.numbers = std::move(numbers);
  return report;
}
Report Message(logmonitor::Severity severity, std::string source, int code, std::string text) {
  Report report = Make(ReportKind::Message);
  report.message.severity = severity;
  report.message.source = std::move(source);
  report.message.code = code;
  report.message.text = std::move(text);
  return report;
}

// Puts the report tool's path in front, since RunProgram takes the program as the first element:
// {"workflow", "x"} becomes {ReportPath(), "workflow", "x"}.
std::vector<std::string> ReportArgs(std::vector<std::string> args) {
  args.insert(args.begin(), ReportPath());
  return args;
}

// Reports as stored, without the times a message carries (the tool stamps
// the current time; the caller checks it separately).
std::vector<Report> WithoutMessageTimes(std::vector<StoredReport> stored) {
  std::vector<Report> reports;
  for (StoredReport& s : stored) {
    // Message() sets no time, so the expected reports keep the default one; zero here is what lets
    // == match them.
    s.report.message.time.microseconds = 0;
    reports.push_back(s.report);
  }
  return reports;
}

// Wraps the report in an otherwise default StoredReport to reuse the JSON conversion, then keeps
// the value part, so that a failed comparison prints the content without an id, client or times
// around it.
std::string Describe(const Report& report) {
  StoredReport stored;
  stored.report = report;
  return JsonText(StoredReportToJson(stored)["value"]);
}

TEST(ServerAndTools, EveryKindFromTheReportToolIsStoredExactlyAsSent) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();

  using logmonitor::Severity;
  struct Case {
    std::vector<std::string> args;
    Report expected;
  };
  // Order counts: row i of the database is compared with cases[i]. Known names become their
  // numbers and plain numbers pass through, so "ColorPrinting", "3", "-7", "MobilePrinting" gives
  // 0, 3, -7, 7. A list kind without arguments must give an empty list, while an empty argument
  // must stay an element of its own.
  const std::vector<Case> cases = {
      {{"notify-first"}, Make(ReportKind::NotifyFirst)},
      {{"ui-action", "touch: Start"}, Described(ReportKind::UiAction, "touch: Start")},
      {{"installation", ""}, Described(ReportKind::Installation, "")},
      {{"workflow", "job 7 \xE2\x9C\x93 \xFF"}, Described(ReportKind::Workflow, "job 7 \xE2\x9C\x93 \xFF")},
      {{"settings", "duplex=on", "", "tray1=A4"}, Strings(ReportKind::Settings, {"duplex=on", "", "tray1=A4"})},
      {{"settings"}, Strings(ReportKind::Settings, {})},
      {{"product", "PX-9000", "a, b"}, Strings(ReportKind::Product, {"PX-9000", "a, b"})},
      {{"product"}, Strings(ReportKind::Product, {})},
      {{"licenses", "ColorPrinting", "3", "-7", "MobilePrinting"}, Numbers(ReportKind::Licenses, {0, 3, -7, 7})},
      {{"licenses"}, Numbers(ReportKind::Licenses, {})},
      {{"accessories", "Finisher", "1000"}, Numbers(ReportKind::Accessories, {3, 1000})},
      {{"accessories"}, Numbers(ReportKind::Accessories, {})},
      {{"message", "paper low"}, Message(Severity::Info, "", 0, "paper low")},
      {{"message", "--severity", "Critical", "--source", "fuser", "--code", "-2147483648", "overheated"},
       Message(Severity::Critical, "fuser", INT_MIN, "overheated")},
      {{"notify-last"}, Make(ReportKind::NotifyLast)},
      {{"notify-server"}, Make(ReportKind::NotifyServer)},
  };
  const std::int64_t before = NowMicros();
  for (const Case& c : cases) {
    std::vector<std::string> args{"--client", "cli-" + c.args[0]};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = RunProgram(ReportArgs(args));
    // A failed run ends the test here, since one missing row would shift the rows after it against
    // their cases.
    ASSERT_EQ(result.status.Describe(), "exit code 0") << c.args[0] << ": " << result.err;
  }
  // Hard values from a batch: every byte, bytes that are not UTF-8, enum
  // values outside the enumerators, the time range's ends.
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  // Raw bytes travel as {"hex":...}, because JSON text cannot carry them as they are. Expected
  // strings with a NUL inside are built with an explicit length: without it, "\xFF\0\xFE" would
  // end at the NUL and come out one byte long instead of three. An empty string and an empty hex
  // value must both give an empty element.
  const std::vector<std::pair<std::string, Report>> batch = {
      {R"({"kind":"ui-action","value":{"hex":")" + HexEncode(everyByte) + R"("}})",
       Described(ReportKind::UiAction, everyByte)},
      {R"({"kind":"settings","value":[{"hex":"ff00fe"},"",{"hex":""}]})",
       Strings(ReportKind::Settings, {std::string("\xFF\0\xFE", 3), "", ""})},
      {R"({"kind":"licenses","value":[-2147483648,2147483647]})", Numbers(ReportKind::Licenses, {INT_MIN, INT_MAX})},
      {R"({"kind":"message","value":{"time":"-290308-12-21T19:59:05.224192Z","severity":"Debug",)"
       R"("source":{"hex":"00"},"code":5,"text":{"hex":"0a0d1b"}}})",
       Message(Severity::Debug, std::string("\0", 1), 5, "\n\r\x1b")},
  };
  std::string lines;
  for (const auto& b : batch) lines += b.first + "\n";
  const RunResult batchRun = RunProgram(ReportArgs({"--client", "batch", "--batch", "-"}), lines);
  ASSERT_EQ(batchRun.status.Describe(), "exit code 0") << batchRun.err;
  ASSERT_EQ(server.Stop().Describe(), "exit code 0") << server.err();

  ReportReader reader(db);
  const std::vector<StoredReport> stored = reader.Reports();
  // The 16 single runs and 4 batch lines make 20 rows, and the batch begins at index 16. This must
  // hold before the loops index into the vectors.
  ASSERT_EQ(stored.size(), cases.size() + batch.size());
  const std::vector<Report> values = WithoutMessageTimes(stored);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args[0]);
    EXPECT_EQ(values[i], cases[i].expected) << Describe(values[i]);
    // A notify-server report belongs to no session, so it is stored without a client even though
    // the run was given --client.
    if (cases[i].expected.kind == ReportKind::NotifyServer) {
      EXPECT_FALSE(stored[i].client.has_value());
    } else {
      EXPECT_EQ(stored[i].client, "cli-" + cases[i].args[0]);
    }
    if (cases[i].expected.kind == ReportKind::Message) {
      EXPECT_GE(stored[i].report.message.time.microseconds, before);
      EXPECT_LE(stored[i].report.message.time.microseconds, stored[i].received);
    }
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(batch[i].first.substr(0, 40));
    const StoredReport& s = stored[cases.size() + i];
    if (batch[i].second.kind == ReportKind::Message) {
      // The time in the batch line is the smallest int64 count of microseconds,
      // -9223372036854775808: 775808 microseconds before a full second is .224192 after the
      // previous one. Message() takes no time, so the expected value is completed on a copy.
      EXPECT_EQ(s.report, [&] {
        Report r = batch[i].second;
        r.message.time.microseconds = std::numeric_limits<std::int64_t>::min();
        return r;
      }());
    } else {
      EXPECT_EQ(s.report, batch[i].second) << Describe(s.report);
    }
    EXPECT_EQ(s.client, std::string("batch"));
    EXPECT_EQ(s.session, stored[cases.size()].session);  // one session for the whole batch
  }
  for (const SessionRow& session : reader.Sessions()) {
    SCOPED_TRACE(session.client);
    EXPECT_EQ(session.state, "closed");
    EXPECT_TRUE(session.ended.has_value());
  }
}

TEST(ServerAndTools, TheExampleReportsEveryKindAsAControllerWould) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  const RunResult example = RunProgram({ExamplePath()});
  ASSERT_EQ(example.status.Describe(), "exit code 0") << example.err;
  ASSERT_EQ(server.Stop().Describe(), "exit code 0") << server.err();

  using logmonitor::Severity;
  const std::vector<Report> expected = {
      Make(ReportKind::NotifyFirst),
      Strings(ReportKind::Product, {"model PX-9000", "firmware 4.2.1"}),
      Described(ReportKind::Installation, "installed 2026-03-01 by service"),
      Numbers(ReportKind::Accessories, {1, 3}),
      Numbers(ReportKind::Licenses, {0, 1}),
      Strings(ReportKind::Settings, {"duplex=on", "tray1=A4"}),
      Described(ReportKind::Workflow, "print job 42: 12 pages, stapled"),
      Described(ReportKind::UiAction, "touch: Start"),
      Message(Severity::Warning, "finisher", 2107, "staple cartridge nearly empty"),
      Make(ReportKind::NotifyLast),
      Make(ReportKind::NotifyServer),
  };
  ReportReader reader(db);
  EXPECT_EQ(WithoutMessageTimes(reader.Reports()), expected);
  const std::vector<SessionRow> sessions = reader.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].client, "report-usage-example");
  EXPECT_EQ(sessions[0].state, "closed");
  EXPECT_TRUE(sessions[0].notifyFirst && sessions[0].notifyLast && sessions[0].ended);
  EXPECT_LE(*sessions[0].notifyFirst, *sessions[0].notifyLast);
  EXPECT_LE(*sessions[0].notifyLast, *sessions[0].ended);
}

TEST(ServerAndTools, ADumpReplayedThroughTheReportToolGivesTheSameReports) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string first = scratch.File("first.db");
  const std::string second = scratch.File("second.db");
  {
    // The block ends this server before the second one starts in the same runtime directory.
    ServerProcess server(scratch, first);
    ASSERT_TRUE(server.serving()) << server.err();
    ASSERT_EQ(RunProgram({ExamplePath()}).status.Describe(), "exit code 0");
    // FE cannot occur in UTF-8 and 01 is a control character, so the dump has to carry this
    // description in a form that the batch reader turns back into the same two bytes.
    ASSERT_EQ(RunProgram(ReportArgs({"workflow", "\x01\xFE"})).status.Describe(), "exit code 0");
    ASSERT_EQ(server.Stop().Describe(), "exit code 0");
  }
  const RunResult dump = RunProgram({QueryPath(), "--db", first, "-o", "jsonl"});
  ASSERT_EQ(dump.status.Describe(), "exit code 0") << dump.err;
  {
    ServerProcess server(scratch, second);
    ASSERT_TRUE(server.serving()) << server.err();
    const RunResult replay = RunProgram(ReportArgs({"--batch", "-"}), dump.out);
    ASSERT_EQ(replay.status.Describe(), "exit code 0") << replay.err;
    ASSERT_EQ(server.Stop().Describe(), "exit code 0");
  }
  std::vector<Report> original, replayed;
  // Only the reports are compared, as the replay has its own clients and receiving times. Message
  // times are left in here: they come from the dump, not from the clock, and must survive the
  // trip.
  for (const StoredReport& s : ReportReader(first).Reports()) original.push_back(s.report);
  for (const StoredReport& s : ReportReader(second).Reports()) replayed.push_back(s.report);
  EXPECT_EQ(replayed, original);
  // Eleven reports from the example and the one workflow report.
  EXPECT_EQ(original.size(), 12u);

  // The dump is one JSON object per line, in the documented shape.
  std::istringstream lines(dump.out);
  std::string line;
  std::getline(lines, line);
  const Json object = Json::parse(line);
  EXPECT_EQ(object["id"], 1);
  EXPECT_EQ(object["kind"], "notify-first");
  EXPECT_EQ(object["client"], "report-usage-example");
  std::int64_t received;
  EXPECT_TRUE(ParseTime(object["received"].get<std::string>(), &received));
}

TEST(ServerAndTools, TheSummaryCountsKindsClientsAndSessions) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  ASSERT_EQ(RunProgram({ExamplePath()}).status.Describe(), "exit code 0");
  // The name holds an escape character, which the summary must show as the four visible characters
  // \x1b. In the C++ literal the hex escape ends at the bracket, because that is not a hex digit.
  ASSERT_EQ(RunProgram(ReportArgs({"--client", "panel\x1b[2J", "ui-action", "x"})).status.Describe(), "exit code 0");
  ASSERT_EQ(RunProgram(ReportArgs({"--client", "panel\x1b[2J", "ui-action", "y"})).status.Describe(), "exit code 0");
  // While the server still runs: the summary reads a live database.
  const RunResult summary = RunProgram({QueryPath(), "--db", db, "summary"});
  ASSERT_EQ(summary.status.Describe(), "exit code 0") << summary.err;
  // One ui-action comes from the example and two from the panel runs. The total below is 11 from
  // the example plus those 2.
  EXPECT_NE(summary.out.find("  ui-action           3\n"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("  all                13\n"), std::string::npos) << summary.out;
  // The columns are sessions, then reports: each panel run is a session of its own under the same
  // name.
  EXPECT_NE(summary.out.find("  panel\\x1b[2J                2       2\n"), std::string::npos) << summary.out;
  // Ten, not eleven: the example's notify-server report has no client to be counted under.
  EXPECT_NE(summary.out.find("  report-usage-example        1      10\n"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find("sessions: 3 (open 0, closed 3, abandoned 0)"), std::string::npos) << summary.out;
  EXPECT_EQ(server.Stop().Describe(), "exit code 0");
}

}  // namespace
