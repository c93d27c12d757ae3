// What the programs do against careless surroundings and a wrong server:
// the database file's rules (no symbolic link followed, no directory others
// may write, the owner alone may read it, nothing left behind by a server
// that did not start), SIGHUP as a clean stop, a standard output that
// cannot be written, a batch line too large to send, and a server of
// another protocol, to which nothing is reported.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>

#include "raw_peer.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace std::chrono_literals;
using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

// Runs the real server, report and query programs in awkward surroundings and checks the exit
// code, the message and what is left on disk. A command that should end by itself goes through
// RunProgram, while ServerProcess holds a server that must stay up as others talk to it. Files and
// directories are prepared in a scratch directory before the program under test starts, since
// their modes and links are what it is judged on. The last test swaps the roles: a thread plays
// the server over a raw socket, and the real report tool is the one being watched.
std::vector<std::string> Server(std::vector<std::string> args) {
  args.insert(args.begin(), ServerPath());
  return args;
}

std::vector<std::string> Report(std::vector<std::string> args) {
  args.insert(args.begin(), ReportPath());
  return args;
}

// lstat looks at the name itself, so a dangling symbolic link counts as existing. Any failure of
// the call counts as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
// 0100600 becomes 0600. If lstat fails, the failure is recorded and the zeroed struct gives mode
// 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DatabaseFiles, ANewDatabaseAndItsSideFilesAreTheOwnersAlone) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  struct Case {
    std::vector<std::string> extra;
    mode_t mode;
  };
  const Case cases[] = {{{}, 0600}, {{"--group-readable"}, 0640}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode));
    // The mode is printed in decimal, so 0600 gives modes-384.db and 0640 gives modes-416.db.
    // Separate names make the server create a new file in each case.
    const std::string db = scratch.File("modes-" + std::to_string(c.mode) + ".db");
    ServerProcess server(scratch, db, c.extra);
    ASSERT_TRUE(server.serving()) << server.err();
    ASSERT_EQ(RunProgram(Report({"ui-action", "private"})).status.Describe(), "exit code 0");
    EXPECT_EQ(ModeOf(db), c.mode);
    // The side files are looked at while the server runs, because SQLite normally removes them
    // when the last connection closes.
    EXPECT_EQ(ModeOf(db + "-wal"), c.mode);
    EXPECT_EQ(ModeOf(db + "-shm"), c.mode);
    // Both cases use the same runtime directory, so this server must have ended before the next
    // one can serve there.
    EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  }
}

TEST(DatabaseFiles, UnsafePathsAreRefusedAndNothingIsFollowedOrMade) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string target = scratch.File("precious");
  WriteFile(target, "root-only data\n");
  const std::string open = scratch.File("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The mode given to mkdir is cut down by the umask, but chmod sets it exactly, so the write bits
  // for others need this second call.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string groupOpen = scratch.File("group-open");
  ASSERT_EQ(::mkdir(groupOpen.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(groupOpen.c_str(), 0770), 0);
  ASSERT_EQ(::symlink(target.c_str(), scratch.File("link.db").c_str()), 0);
  ASSERT_EQ(::symlink(scratch.File("nowhere").c_str(), scratch.File("dangling.db").c_str()), 0);
  // Here the link stands at the name SQLite would use for the write-ahead log of side.db, while
  // side.db itself does not exist. Checking the main path alone would miss it.
  ASSERT_EQ(::symlink(target.c_str(), scratch.File("side.db-wal").c_str()), 0);
  struct Case {
    std::string db;
    std::string expected;
  };
  const Case cases[] = {
      {scratch.File("link.db"), "is a symbolic link"},
      {scratch.File("dangling.db"), "is a symbolic link"},
      {scratch.File("side.db"), "side.db-wal' is a symbolic link"},
      {open + "/usage.db", "may be written by others"},
      {groupOpen + "/usage.db", "may be written by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    // The server is expected to refuse and exit by itself, so it is run like any command that
    // ends.
    const RunResult result = RunProgram(Server({"--db", c.db}));
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(kExitDatabase)) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
  }
  EXPECT_EQ(ReadFile(target), "root-only data\n") << "a symbolic link was followed";
  // Opening the dangling link for creation would have made its target, so a file at this name
  // would show that the link was followed.
  EXPECT_FALSE(Exists(scratch.File("nowhere")));
  // The refusal over the -wal link must come without leaving a new, empty main file behind.
  EXPECT_FALSE(Exists(scratch.File("side.db")));
  EXPECT_FALSE(Exists(open + "/usage.db"));
}

TEST(DatabaseFiles, AStickySharedDirectoryServesOnlyTheServersOwnFile) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string shared = scratch.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // The leading 1 is the sticky bit. Anyone may create files here, but one user cannot remove or
  // rename another's, which sets this directory apart from the 0777 one refused above.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  {
    ServerProcess server(scratch, shared + "/usage.db");
    ASSERT_TRUE(server.serving()) << server.err();
    EXPECT_EQ(ModeOf(shared + "/usage.db"), 0600u);
    EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  }
  // The checks above stand; only the other uid's half is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another uid: needs root to give it away";
  WriteFile(shared + "/theirs.db", "");
  // Giving a file to another uid takes root, hence the skip above. The number matters only in
  // being different from the server's own uid and in turning up in the message below.
  ASSERT_EQ(::chown((shared + "/theirs.db").c_str(), 4243, 4243), 0);
  const RunResult result = RunProgram(Server({"--db", shared + "/theirs.db"}));
  EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(kExitDatabase)) << result.err;
  EXPECT_NE(result.err.find("belongs to uid 4243"), std::string::npos) << result.err;
}

TEST(DatabaseFiles, AServerThatDoesNotStartLeavesNoNewDatabase) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string openRuntime = scratch.File("open-runtime");
  ASSERT_EQ(::mkdir(openRuntime.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(openRuntime.c_str(), 0777), 0);
  // This server holds the endpoint throughout the test. The first case names a runtime directory
  // of its own and fails on that directory; the second uses the shared one and runs into this
  // server.
  ServerProcess first(scratch, scratch.File("first.db"));
  ASSERT_TRUE(first.serving()) << first.err();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"the runtime directory is refused", {"--db", scratch.File("a.db"), "--runtime-dir", openRuntime},
       kExitRuntimeDir},
      {"another server serves the endpoint", {"--db", scratch.File("b.db")}, kExitAlreadyServing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult result = RunProgram(Server(c.args));
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(c.code)) << result.err;
    // The path is taken by position, so the arguments of each case have to begin with --db and the
    // path.
    const std::string& db = c.args[1];
    // The names that SQLite uses beside a database are looked for too: -wal and -shm for the
    // write-ahead log, and -journal for a rollback journal.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(Exists(db + suffix)) << db + suffix;
  }
  EXPECT_EQ(first.Stop().Describe(), "exit code 0");
  EXPECT_TRUE(Exists(scratch.File("first.db"))) << "a database that served stays";
}

TEST(Server, SighupStopsItCleanly) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  ServerProcess server(scratch, scratch.File("usage.db"));
  ASSERT_TRUE(server.serving()) << server.err();
  ASSERT_EQ(RunProgram(Report({"ui-action", "before the hangup"})).status.Describe(), "exit code 0");
  server.Signal(SIGHUP);
  // Left alone, SIGHUP would end the process by signal, so an exit code of 0 shows that the server
  // caught it and shut down in order.
  EXPECT_EQ(server.Wait().Describe(), "exit code 0") << server.err();
  EXPECT_NE(server.out().find("usagelog-server: stopped"), std::string::npos) << server.out();
  EXPECT_FALSE(Exists(runtime.File("ULOGI.sock"))) << "the socket file is removed";
}

TEST(Programs, AStandardOutputThatCannotBeWrittenIsAnError) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  {
    // The queries need a database with something in it, and the server that fills it is stopped
    // before they run.
    ServerProcess server(scratch, db);
    ASSERT_TRUE(server.serving()) << server.err();
    ASSERT_EQ(RunProgram(Report({"ui-action", "something to dump"})).status.Describe(), "exit code 0");
    ASSERT_EQ(server.Stop().Describe(), "exit code 0");
  }
  const auto query = [](std::vector<std::string> args) {
    args.insert(args.begin(), QueryPath());
    return args;
  };
  const std::vector<std::vector<std::string>> cases = {
      query({"--db", db, "-o", "jsonl"}), query({"--db", db, "summary"}), query({"--version"}),
      query({"--help"}),                  Server({"--version"}),         Server({"--help"}),
      Report({"--version"}),              Report({"--help"}),            Report({"licenses", "--help"}),
  };
  for (const auto& args : cases) {
    std::string name;
    // Each word is cut to what follows its last slash, to keep the trace short. A word without a
    // slash stays whole, because npos + 1 wraps round to 0.
    for (const auto& a : args) name += " " + a.substr(a.find_last_of('/') + 1);
    SCOPED_TRACE(name);
    const std::string errPath = scratch.File("err.txt");
    // On Linux /dev/full opens normally and then fails every write as if the disk were full. With
    // buffered output the error may not show until the flush, so a program has to check that as
    // well before it reports success.
    Process process(args, "/dev/null", "/dev/full", errPath);
    EXPECT_EQ(process.Wait(30s).Describe(), "exit code " + std::to_string(kExitFailure));
    EXPECT_NE(ReadFile(errPath).find("cannot write standard output"), std::string::npos) << ReadFile(errPath);
  }
}

TEST(ReportTool, ABatchLineTooLargeToSendIsNamedWithTheReportsSentBeforeIt) {
  TempRuntimeDir runtime;
  // The limit is set before either program starts, because a process receives its environment at
  // the start.
  ulogi::test::ScopedEnv limit("IPC2_MAX_MESSAGE_BYTES", "4096");
  ScratchDir scratch;
  ServerProcess server(scratch, scratch.File("usage.db"));
  ASSERT_TRUE(server.serving()) << server.err();
  WriteFile(scratch.File("batch.jsonl"), "{\"kind\":\"ui-action\",\"value\":\"small\"}\n"
                                         "{\"kind\":\"ui-action\",\"value\":\"small too\"}\n"
                                         "{\"kind\":\"ui-action\",\"value\":\"" +
                                             std::string(5000, 'x') + "\"}\n"
                                             "{\"kind\":\"ui-action\",\"value\":\"never\"}\n");
  const RunResult result = RunProgram(Report({"--batch", scratch.File("batch.jsonl")}));
  EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(kExitUsage)) << result.err;
  EXPECT_NE(result.err.find("batch line 3: the report cannot be sent"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("2 report(s) before it were sent, none after"), std::string::npos) << result.err;
  EXPECT_EQ(server.Stop().Describe(), "exit code 0");
}

// --- A server of another protocol -------------------------------------------------

using ulogi::test::Bytes;
using ulogi::test::FrameType;

// The order of the two fields is part of the reply: a 32-bit 0 first, then the version.
Bytes BootstrapReply(const std::string& version) {
  Bytes payload;
  ulogi::test::PutI32(payload, 0);
  ulogi::test::PutString(payload, version);
  return ulogi::test::Frame(FrameType::Reply, payload);
}

// Plays a server with the welcome's checksum and the version given: answers
// every bootstrap request, and counts every other request but a release.
void PlayServer(ulogi::test::RawListener& listener, const std::string& checksum, const std::string& version,
                std::atomic<int>& reports) {
  ulogi::test::RawSocket socket = listener.Accept(20s);
  // The first frame is answered with the welcome whatever it contains, so the checksum reaches the
  // tool before the version does.
  if (socket.ReadFrame(20s).kind != ulogi::test::ReadFrameResult::Frame) return;
  if (!socket.Send(ulogi::test::Frame(FrameType::Welcome, ulogi::test::WelcomePayload(checksum)))) return;
  for (;;) {
    // The loop ends when the tool hangs up, or when 20 seconds bring no frame, so the thread can
    // be joined even if the tool misbehaves.
    const ulogi::test::ReadFrameResult request = socket.ReadFrame(20s);
    // The length is checked before the bytes are indexed. A shorter frame ends the session and is
    // not counted.
    if (request.kind != ulogi::test::ReadFrameResult::Frame || request.payload.size() < 9) return;
    // The method number is two bytes, low byte first: 4 and 0 give 4, while 4 and 1 give 260.
    const int method = request.payload[5] | request.payload[6] << 8;
    if (method == 0) {
      if (!socket.Send(BootstrapReply(version))) return;
      continue;
    }
    // Method 0 has been answered above, and 1 and 4 are left out, so a call to any other method
    // raises the counter that must stay at 0.
    if (method != 1 && method != 4) ++reports;
    // An empty reply goes out even for a counted request, so a tool that did report would not hang
    // and the test would fail on the count.
    if (!socket.Send(ulogi::test::Frame(FrameType::Reply, {}))) return;
  }
}

TEST(ReportTool, RefusesAServerOfAnotherProtocolAndReportsNothingToIt) {
  // This has to be the checksum the report tool expects. With another value the second case would
  // be refused at the checksum, like the first, and the version would never be compared.
  const std::string checksum = "4911415029904A9B3E233655853B8384";
  struct Case {
    const char* name;
    std::string checksum;
    std::string version;
    std::string expected;
  };
  const Case cases[] = {
      {"another checksum", "00000000000000000000000000000000", "1.0.0", "protocol checksum is '0000"},
      {"another interface version", checksum, "2.0.0", "another interface version: '2.0.0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir runtime;
    // The listener exists before the thread and the tool start, so the tool finds an endpoint to
    // connect to.
    ulogi::test::RawListener listener(ulogi::test::EndpointIn(runtime.Path()));
    std::atomic<int> reports{0};
    // The thread uses the locals of this loop by reference, so it must be joined before they go
    // out of scope. No ASSERT may return in between, because destroying a joinable std::thread
    // ends the process.
    std::thread server([&] { PlayServer(listener, c.checksum, c.version, reports); });
    const RunResult result = RunProgram(Report({"ui-action", "must not arrive"}));
    server.join();
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(kExitUnreachable)) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was reported to it"), std::string::npos) << result.err;
    // The join above has ended the thread, so this is the final count and no late report can slip
    // past it.
    EXPECT_EQ(reports.load(), 0);
  }
}

}  // namespace
