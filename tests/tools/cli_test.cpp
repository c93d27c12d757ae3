// The command lines of both programs, run as real processes: bad arguments,
// help, and every refusal with its exit code.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <thread>

#include <fstream>
#include <usagelog/exitcodes.h>

#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

// Puts the program's path in front, because RunProgram takes the whole command line with the
// program first.
std::vector<std::string> Report(std::vector<std::string> args) {
  args.insert(args.begin(), ReportPath());
  return args;
}

std::vector<std::string> Server(std::vector<std::string> args) {
  args.insert(args.begin(), ServerPath());
  return args;
}

// Gives the trace text for a failed case; a case without arguments gives an empty string.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

TEST(ReportTool, RejectsBadArgumentsNamingThemAndShowingTheUsage) {
  TempRuntimeDir runtime;  // no server: a usage error must not need one
  ScratchDir scratch;
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The first case has no arguments at all. 'Print' shows that a kind in the wrong letter case is
  // not accepted, and 99999999999 is a number too large for a 32-bit int, so it must be refused
  // and not cut down to some other licence. The missing.jsonl file is never created, which makes
  // the last case fail on opening.
  const Case cases[] = {
      {{}, "expected a report kind (message, licenses"},
      {{"print"}, "unknown report kind 'print'"},
      {{"--client", "ui", "Print"}, "unknown report kind 'Print'"},
      {{"licenses", "Stapling", "Laser"}, "licenses: 'Laser' is not a licence name or number"},
      {{"accessories", "Tray"}, "accessories: 'Tray' is not a module type name or number"},
      {{"licenses", "99999999999"}, "'99999999999' is not a licence name or number"},
      {{"message", "--code", "twelve", "jam"}, "message: --code: expected an integer, got 'twelve'"},
      {{"message", "--severity", "Loud", "jam"},
       "--severity: expected Debug, Info, Warning, Error, Critical or Fatal, got 'Loud'"},
      {{"message"}, "message: expected TEXT"},
      {{"ui-action"}, "ui-action: expected TEXT"},
      {{"ui-action", "Start", "Stop"}, "unexpected argument 'Stop'"},
      {{"notify-first", "now"}, "unexpected argument 'now'"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--batch", "-", "ui-action", "x"}, "--batch: expected no report kind beside it"},
      {{"--batch", scratch.File("missing.jsonl")}, "--batch: cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult result = RunProgram(Report(c.args));
    EXPECT_EQ(result.status.Describe(), "exit code 2");
    EXPECT_NE(result.err.find("usagelog-report: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    // The usage text is expected for every case but a lone --batch with its path: there the
    // command line is well formed and only the file is missing. The four-argument --batch case
    // still needs the usage. Testing the size first also keeps args[0] from being read in the case
    // with no arguments.
    if (c.args.size() < 2 || c.args[0] != "--batch" || c.args.size() > 2) {
      EXPECT_NE(result.err.find("Usage: usagelog-report"), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.out, "");
  }
}

// Asking for help must win over missing arguments: "message" alone is a usage error in the test
// above, while "message --help" has to end with code 0. ULOGI_TOOLS_VERSION must be a string
// literal, as it is joined to the program's name at compile time.
TEST(ReportTool, HelpAndVersionGoToStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"--help"}, "notify-server"},
      {{"licenses", "--help"}, "ColorPrinting"},
      {{"message", "--help"}, "--severity"},
      // The project's one version number, as CMake hands it to the programs.
      {{"--version"}, "usagelog-report " ULOGI_TOOLS_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult result = RunProgram(Report(c.args));
    EXPECT_EQ(result.status.Describe(), "exit code 0") << result.err;
    EXPECT_NE(result.out.find(c.expected), std::string::npos) << result.out;
  }
}

TEST(Programs, HelpShowsNoneOfTheCommandLineLibrarysOwnTexts) {
  std::vector<std::vector<std::string>> helps = {Server({"--help"}), Report({"--help"})};
  for (const char* command : {"--help", "summary", "prune"}) {
    helps.push_back({QueryPath(), command});
    // The general help is the command line itself, while a subcommand needs --help after it:
    // "summary" becomes "summary --help", and "--help" is not doubled.
    if (std::string(command) != "--help") helps.back().push_back("--help");
  }
  for (const char* kind : {"message", "licenses", "settings", "ui-action", "notify-server"}) {
    helps.push_back(Report({kind, "--help"}));
  }
  for (const auto& args : helps) {
    SCOPED_TRACE(Joined(args));
    const RunResult result = RunProgram(args);
    EXPECT_EQ(result.status.Describe(), "exit code 0") << result.err;
    // These are plain, case-sensitive substring checks on the whole output, so a help text that
    // uses one of them for its own purpose, such as an arrow, fails here as well.
    for (const char* internal : {"REQUIRED", "Excludes", "->", "value in {", "TEXT TEXT", " INT", "=normal",
                                 "=usagelog", "Positionals", "SUBCOMMAND", "Display program version"}) {
      EXPECT_EQ(result.out.find(internal), std::string::npos) << internal << " in\n" << result.out;
    }
  }
}

TEST(ReportTool, ExitsThreeWhenNoServerIsReachable) {
  TempRuntimeDir runtime;
  const std::vector<std::vector<std::string>> cases = {
      {"ui-action", "Start"}, {"notify-server"}, {"--batch", "-"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(Joined(args));
    // Every case gets the same input, though only the batch asks for it with "-". The line is a
    // valid report, so the batch has no bad line to stop at and the missing server alone decides
    // the exit code.
    const RunResult result = RunProgram(Report(args), "{\"kind\":\"notify-first\"}\n");
    EXPECT_EQ(result.status.Describe(), "exit code 3");
    EXPECT_NE(result.err.find("server not reachable"), std::string::npos) << result.err;
  }
}

// A pipe can be read once: its reports are sent, not used up by counting.
TEST(ReportTool, ABatchFromAPipeIsDeliveredWhole) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  ServerProcess server(scratch, scratch.File("usage.db"));
  ASSERT_TRUE(server.serving()) << server.err();
  const std::string fifo = scratch.File("batch.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread
  // while RunProgram runs the tool on this one. The stream closes when the lambda ends, which
  // gives the tool its end of file.
  std::thread writer([&] {
    std::ofstream out(fifo);
    out << "{\"kind\":\"ui-action\",\"value\":\"one\"}\n{\"kind\":\"ui-action\",\"value\":\"two\"}\n";
  });
  const RunResult result = RunProgram(Report({"--batch", fifo}));
  writer.join();
  EXPECT_EQ(result.status.Describe(), "exit code 0") << result.err;
  EXPECT_NE(result.out.find("2 of 2 report(s) delivered"), std::string::npos) << result.out;
}

TEST(ReportTool, ABadBatchLineStopsTheBatchWithOnlyTheLinesBeforeItStored) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  WriteFile(scratch.File("batch.jsonl"),
            "{\"kind\":\"ui-action\",\"value\":\"first\"}\n"
            "\n"
            "{\"kind\":\"licenses\",\"value\":[\"Stapling\"]}\n"
            "{\"kind\":\"licenses\",\"value\":[\"Laser\"]}\n"
            "{\"kind\":\"ui-action\",\"value\":\"never\"}\n");
  const RunResult result = RunProgram(Report({"--batch", scratch.File("batch.jsonl")}));
  EXPECT_EQ(result.status.Describe(), "exit code 2");
  EXPECT_NE(result.err.find("batch line 4: licenses element 1: expected a licence name"), std::string::npos)
      << result.err;
  // The server is stopped before the query, so the dump shows what a finished server left in the
  // database.
  ASSERT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  const RunResult dump = RunProgram({QueryPath(), "--db", db, "-o", "jsonl"});
  EXPECT_NE(dump.out.find("\"first\""), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("[\"Stapling\"]"), std::string::npos) << dump.out;
  EXPECT_EQ(dump.out.find("never"), std::string::npos) << dump.out;
  // One line per stored report: exactly two line ends rule out a duplicate or an extra report,
  // which the searches above would miss.
  EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 2) << dump.out;
}

TEST(Server, RefusesWhatItCannotServeWithDistinctExitCodes) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  WriteFile(scratch.File("garbage.db"), std::string(4096, 'g'));
  const std::string openDir = scratch.File("open-runtime");
  ASSERT_EQ(::mkdir(openDir.c_str(), 0700), 0);
  // The mode given to mkdir is reduced by the umask, so chmod is needed to be sure that others get
  // write permission.
  ASSERT_EQ(::chmod(openDir.c_str(), 0777), 0);  // others may write: the runtime refuses it
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string expected;
  };
  // The three bad databases are a file with the wrong content, a path in a directory that does not
  // exist, and such a path with a line break in it. The last must appear in the message with the
  // break written as a backslash and n. The --dump and --summary cases expect the refusal to name
  // usagelog-query, the program that does that work.
  const Case cases[] = {
      {{"--db", scratch.File("garbage.db")}, kExitDatabase, "is not a database"},
      {{"--db", scratch.File("missing/usage.db")}, kExitDatabase, "cannot open database"},
      {{"--db", scratch.File("new\nline/usage.db")}, kExitDatabase, "new\\nline/usage.db"},
      {{"--db", scratch.File("usage.db"), "--runtime-dir", openDir}, kExitRuntimeDir, openDir},
      {{"--sync", "sometimes"}, kExitUsage, "--sync: expected normal or full, got 'sometimes'"},
      {{"--dump"}, kExitUsage, "usagelog-query"},
      {{"--summary"}, kExitUsage, "usagelog-query --db PATH summary"},
      {{"--db", ""}, kExitUsage, "--db: expected a path"},
      {{"--port", "80"}, kExitUsage, "unknown option '--port'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const RunResult result = RunProgram(Server(c.args));
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(c.code)) << result.err;
    EXPECT_NE(result.err.find("usagelog-server: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    // One line, unless the usage follows a usage error.
    if (c.code != kExitUsage) {
      // The first line break must also be the last character, so "abc" and a line break passes
      // with 3 == 4 - 1. An unescaped break from the path would be found earlier and fail.
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    }
  }
}

// Each rival shares just one thing with the first server, the runtime directory or the database,
// so each refusal can be traced to that one conflict. Both end with exit code 4 and are told apart
// by their messages.
TEST(Server, ASecondServerIsRefusedAndTheFirstGoesOnServing) {
  TempRuntimeDir runtime;
  TempRuntimeDir otherRuntime;  // now IPC2_RUNTIME_DIR; the first is named explicitly below
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  // The directory is passed as an option because the variable now points at otherRuntime. The two
  // objects are destroyed in reverse order, which brings the variable back to its value before the
  // test.
  ServerProcess first(scratch, db, {"--runtime-dir", runtime.Path()});
  ASSERT_TRUE(first.serving()) << first.err();

  const RunResult sameEndpoint = RunProgram(Server({"--db", scratch.File("other.db"), "--runtime-dir", runtime.Path()}));
  EXPECT_EQ(sameEndpoint.status.Describe(), "exit code 4") << sameEndpoint.err;
  EXPECT_NE(sameEndpoint.err.find("another usage-log server already serves"), std::string::npos) << sameEndpoint.err;

  const RunResult sameDatabase = RunProgram(Server({"--db", db, "--runtime-dir", otherRuntime.Path()}));
  EXPECT_EQ(sameDatabase.status.Describe(), "exit code 4") << sameDatabase.err;
  EXPECT_NE(sameDatabase.err.find("in use by another usage-log server"), std::string::npos) << sameDatabase.err;

  // Sent after both refusals, this shows that neither attempt disturbed the first server.
  const RunResult report = RunProgram(Report({"--runtime-dir", runtime.Path(), "ui-action", "still there"}));
  EXPECT_EQ(report.status.Describe(), "exit code 0") << report.err;
  EXPECT_EQ(first.Stop().Describe(), "exit code 0") << first.err();
  // An accepted report is not yet proof of storage, so the text is also looked up in the first
  // server's database once that server has stopped.
  const RunResult dump = RunProgram({QueryPath(), "--db", db, "-o", "jsonl"});
  EXPECT_NE(dump.out.find("still there"), std::string::npos) << dump.out;
}

}  // namespace
