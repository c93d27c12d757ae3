// The reporter's spool: what a reporter could not deliver reaches the next
// one on the same spool (also after its process was killed), settled
// reports are not sent twice, the file stays bounded, and damaged,
// truncated, foreign or unknown-version spools, or paths that cannot be
// used, give a clear diagnostic and never a crash.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dus/dus.h>
#include <ulogi/reporter.h>
#include <ulogi/ulogi.h>

#include "child_process.h"
#include "recording_server.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using ulogi::test::CheckInOrder;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::RecordingServer;
using ulogi::test::TempRuntimeDir;
namespace u = vorn::iface::ulogi;

// Builds the options the tests here share. With retries 5 to 50 ms apart, a reporter made before
// or after its server starts connects well within the seconds the tests give Flush.
u::ReporterOptions Spooling(const std::string& client, const std::string& spool) {
  return u::ReporterOptions(client).spoolPath(spool).reconnectBackoff(5ms, 50ms).closeTimeout(5s);
}

// A recording server for the length of a scope. The member initializer makes the server before the
// constructor body hands it to Serve, and the destructor stops serving before the shared pointer
// lets go. Without a Served in scope a test has no server, which is how reports are made to stay
// in the spool.
struct Served {
  Served() { RecordingServer::Serve(server); }
  ~Served() { RecordingServer::Stop(); }
  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
};

// Gives the file's exact bytes, or an empty string when it cannot be opened.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the whole content. The stream closes on return, so the bytes are in the file before a
// reporter opens it.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The size in bytes, or -1 when stat fails, so a missing file differs from an empty one.
long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> FilesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // A name shorter than the prefix compares unequal, so it is left out without a length check.
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

// Keeps the texts of fatal entries with code 11505, the code the spool diagnostics are expected
// under. Other captured entries do not count towards "one diagnostic".
std::vector<std::string> FatalTexts(const dus::ScopedCapture& capture) {
  std::vector<std::string> texts;
  for (const dus::Entry& e : capture.entries()) {
    if (e.kind == dus::EntryKind::Fatal && e.code == 11505) texts.push_back(e.text);
  }
  return texts;
}

// Writes `count` reports "<prefix><i>" through a reporter with no server and
// closes it: they stay in the spool.
void SpoolWithoutServer(const std::string& spool, const std::string& prefix, long count) {
  u::Reporter reporter(Spooling("spooled", spool));
  for (long i = 0; i < count; ++i) {
    ASSERT_EQ(reporter.logUiAction(u::UiAction(prefix + std::to_string(i))), u::ReportStatus::Queued);
  }
  // No time is given for delivery, so Close returns false. The counters read afterwards must still
  // show every report spooled and none dropped, even though the last ones may have been only
  // queued when Close was called.
  EXPECT_FALSE(reporter.Close(0ms));
  const u::ReporterCounters c = reporter.Counters();
  EXPECT_EQ(c.spooled, static_cast<std::uint64_t>(count));
  EXPECT_EQ(c.dropped, 0u);
}

TEST(Spool, KeepsWhatWasNotDeliveredForTheNextReporterWhichSendsItFirst) {
  TempRuntimeDir dir;
  const std::string spool = dir.File("reports.spool");
  SpoolWithoutServer(spool, "s", 300);
  struct stat st {};
  ASSERT_EQ(::stat(spool.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "other users must not read the spool";

  Served served;
  {
    // The inner scope ends this reporter before the third one is made, since a spool still in use
    // is refused. It has the 300 spooled reports, s0 to s299, counted as recovered before any new
    // one is added.
    u::Reporter reporter(Spooling("spooled", spool));
    EXPECT_EQ(reporter.Counters().recovered, 300u);
    for (long i = 300; i < 400; ++i) reporter.logUiAction(u::UiAction("s" + std::to_string(i)));
    ASSERT_TRUE(reporter.Flush(10s));
  }
  long duplicates = 0;
  // The new reports went on at s300, so one unbroken run s0 to s399 shows that the recovered ones
  // were sent first.
  EXPECT_EQ(CheckInOrder(served.server->Texts("spooled"), "s", 400, &duplicates), "");
  EXPECT_EQ(duplicates, 0);

  // Everything was settled: a third reporter has nothing to send.
  u::Reporter third(Spooling("spooled", spool));
  EXPECT_EQ(third.Counters().recovered, 0u);
}

TEST(Spool, StaysBoundedWhileReportsFlowThrough) {
  TempRuntimeDir dir;
  const std::string spool = dir.File("flow.spool");
  Served served;
  // Waiting for room instead of dropping lets the final count be exactly the number of reports
  // made.
  u::Reporter reporter(Spooling("flow", spool).whenQueueFull(u::WhenQueueFull::Wait, 10s));
  const std::string text(200, 'f');
  constexpr long kReports = 15000;  // about 3.5 MiB through the spool
  for (long i = 0; i < kReports; ++i) reporter.logUiAction(u::UiAction(text + std::to_string(i)));
  ASSERT_TRUE(reporter.Flush(30s));
  EXPECT_TRUE(reporter.Close(5s));
  // The bound is 3 * 2^19 = 1572864 bytes. The 200-character texts alone come to 15000 * 200 =
  // 3000000 bytes, so a spool that only ever grew while taking them in would go well past it.
  EXPECT_LT(FileSize(spool), 3L << 19) << "the spool should be rewritten once it holds mostly settled reports";
  // A report delivered before the writer came to it is never written.
  EXPECT_GT(reporter.Counters().spooled, 0u);
  EXPECT_LE(reporter.Counters().spooled, static_cast<std::uint64_t>(kReports));
  EXPECT_EQ(served.server->Texts("flow").size(), static_cast<std::size_t>(kReports));
}

// Spools spoiled in every way a file can be: each gives one clear
// diagnostic, keeps what can be trusted, and the reporter goes on.
TEST(Spool, DamagedTruncatedForeignOrNewerSpoolsAreReportedAndSetAside) {
  // The layout the reporter writes for "d0" .. "d9": a 16-byte header and
  // records of 8 + 9 + 6 bytes.
  constexpr std::size_t kHeader = 16;
  constexpr std::size_t kRecord = 23;
  struct Case {
    const char* name;
    std::string (*spoil)(std::string);
    long recovered;
    const char* diagnostic;  // part of the one diagnostic, or empty for none
    bool setAside;
  };
  // The expected count is the number of whole records before the damage. A file that merely stops
  // early is not set aside, while a wrong checksum, an impossible length, an unknown version or a
  // foreign header sets it aside. An empty file is treated as new and gives no diagnostic.
  const Case cases[] = {
      {"whole", [](std::string b) { return b; }, 10, "", false},
      {"cut in its last record", [](std::string b) { return b.substr(0, b.size() - 3); }, 9,
       "ends inside a record", false},
      {"cut in a record header", [](std::string b) { return b.substr(0, kHeader + 2 * kRecord + 5); }, 2,
       "ends inside a record", false},
      {"a flipped byte in record 5",
       [](std::string b) {
         // Record 5 starts at 16 + 4 * 23 = 108. Byte 20 of it lies past the 8 + 9 bytes in front,
         // so the flip hits the last 6 bytes and leaves the length intact. The 4 records before it
         // are still recovered.
         b[kHeader + 4 * kRecord + 20] ^= 0x40;
         return b;
       },
       4, "checksum does not match", true},
      {"a length past the end",
       [](std::string b) {
         // Byte 3 is the high byte of the little-endian length of the fourth record, so the length
         // becomes more than 2 thousand million. That looks like a file that ends too soon, and
         // the 3 records before it are kept.
         b[kHeader + 3 * kRecord + 3] = '\x7f';
         return b;
       },
       3, "ends inside a record", false},
      {"a length below a record body",
       [](std::string b) {
         // The low byte of the first length goes from 9 + 6 = 15 to 2. With no usable length the
         // next record cannot be found, so nothing is recovered.
         b[kHeader] = 2;
         return b;
       },
       0, "less than a record body", true},
      {"format version 2",
       [](std::string b) {
         b[8] = 2;
         return b;
       },
       0, "spool format version 2", true},
      {"another program's file", [](std::string) { return std::string("PNG\r\n\x1a\n and more bytes than a header"); },
       0, "does not start with a spool header", true},
      {"empty", [](std::string) { return std::string(); }, 0, "", false},
      {"a header cut short", [](std::string b) { return b.substr(0, 7); }, 0, "fewer than a spool header", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    const std::string spool = dir.File("d.spool");
    // The spool is filled by a client named "spooled" but read by one named "d". The server is
    // asked for the texts of "d", so recovered reports go out under the name of the reporter that
    // sends them.
    SpoolWithoutServer(spool, "d", 10);
    const std::string original = ReadAll(spool);
    // Guards the offsets above: if the layout changes, this fails at 16 + 10 * 23 = 246 bytes
    // instead of the cases spoiling the wrong bytes.
    ASSERT_EQ(original.size(), kHeader + 10 * kRecord);
    const std::string spoiled = c.spoil(original);
    WriteAll(spool, spoiled);

    // Made before the reporter, because the spool is read while the reporter is constructed. It is
    // held by pointer so that it can end before the second capture below begins.
    auto capture = std::make_unique<dus::ScopedCapture>();
    Served served;
    {
      u::Reporter reporter(Spooling("d", spool));
      EXPECT_EQ(reporter.Counters().recovered, static_cast<std::uint64_t>(c.recovered));
      reporter.logUiAction(u::UiAction("after"));
      ASSERT_TRUE(reporter.Flush(10s));
    }
    std::vector<std::string> texts = served.server->Texts("d");
    // The recovered reports and "after": a damaged spool must not stop new reports.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(c.recovered + 1));
    EXPECT_EQ(texts.back(), "after");
    texts.pop_back();
    long duplicates = 0;
    EXPECT_EQ(CheckInOrder(texts, "d", c.recovered, &duplicates), "");

    const std::vector<std::string> diagnostics = FatalTexts(*capture);
    capture.reset();
    if (*c.diagnostic == '\0') {
      // The streamed message is evaluated only when the check fails, so front() is not called on
      // an empty vector.
      EXPECT_TRUE(diagnostics.empty()) << diagnostics.front();
    } else {
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_NE(diagnostics[0].find(c.diagnostic), std::string::npos) << diagnostics[0];
      EXPECT_NE(diagnostics[0].find(spool), std::string::npos) << diagnostics[0];
    }
    const std::vector<std::string> aside = FilesStartingWith(dir.Path(), "d.spool.damaged-");
    ASSERT_EQ(aside.size(), c.setAside ? 1u : 0u);
    if (c.setAside) {
      EXPECT_EQ(ReadAll(dir.File(aside[0])), spoiled) << "the file set aside is kept as it was";
    }

    // The spool written afresh reads clean.
    dus::ScopedCapture again;
    // Opens the spool once more after the reporter above has ended. Nothing is left to recover, as
    // Flush settled everything, and no second diagnostic appears.
    u::Reporter next(Spooling("d", spool));
    EXPECT_EQ(next.Counters().recovered, 0u);
    EXPECT_TRUE(FatalTexts(again).empty());
  }
}

TEST(Spool, APathThatCannotBeUsedIsAClearError) {
  TempRuntimeDir dir;
  const std::string directory = dir.File("a-directory");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  // The link's target does not exist, so opening through the link with permission to create would
  // make "elsewhere". The last check of the test looks for that.
  const std::string link = dir.File("a-link");
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), link.c_str()), 0);
  const std::string held = dir.File("held.spool");
  // Stays alive through all the cases, which keeps its spool in use for the last of the fixed
  // ones.
  u::Reporter holder(Spooling("holder", held));
  const std::string pipe = dir.File("a-pipe");
  // Opening a FIFO can block until its other end is opened, so this case also needs the
  // constructor to return at all.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string theirs = dir.File("theirs.spool");

  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a missing directory", dir.File("missing/reports.spool"), "No such file or directory"},
      {"a directory", directory, "not a regular file"},
      {"a pipe", pipe, "not a regular file"},
      {"a symbolic link", link, "Too many levels of symbolic links"},
      {"a spool in use", held, "another reporter uses this spool"},
  };
  // Only root may give a file to another uid, so the case is added only then.
  if (::geteuid() == 0) {
    std::ofstream(theirs).close();
    ASSERT_EQ(::chown(theirs.c_str(), 4243, 4243), 0);
    cases.push_back({"a file of another uid", theirs, "belongs to uid 4243"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      u::Reporter reporter(Spooling("bad", c.path));
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << "the reporter was made";
    } catch (const u::ReporterError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("cannot use the spool '" + c.path + "'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
  struct stat st {};
  EXPECT_NE(::lstat(dir.File("elsewhere").c_str(), &st), 0) << "nothing is made through the link";
}

// The client process is killed while the server is away: a new reporter on
// its spool delivers every report the old one had spooled.
TEST(Spool, ReportsOfAKilledClientReachTheServerThroughTheNextReporter) {
  TempRuntimeDir dir;
  const std::string spool = dir.File("killed.spool");
  constexpr long kReports = 2000;
  ChildProcess child([&](const ChildContext& context) {
    u::Reporter reporter(Spooling("killed", spool));
    for (long i = 0; i < kReports; ++i) reporter.logUiAction(u::UiAction("k" + std::to_string(i)));
    // Reports are queued first and written to the spool later, so the child waits until all are
    // counted as spooled, for at most 1000 * 10 ms = 10 s. That is within the 20 s the parent
    // waits for Ready.
    for (int i = 0; i < 1000 && reporter.Counters().spooled < static_cast<std::uint64_t>(kReports); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    context.Ready();
    // Keeps the reporter alive so that the kill strikes before its destructor can close it in
    // order.
    std::this_thread::sleep_for(60s);
    return 1;
  });
  ASSERT_TRUE(child.WaitReady(20s));
  child.Kill(SIGKILL);
  // Also makes sure the old process is gone before its spool is opened again, as a spool in use is
  // refused.
  EXPECT_EQ(child.Wait(10s).signal, SIGKILL);

  Served served;
  u::Reporter reporter(Spooling("killed", spool));
  EXPECT_EQ(reporter.Counters().recovered, static_cast<std::uint64_t>(kReports));
  ASSERT_TRUE(reporter.Flush(20s));
  long duplicates = 0;
  EXPECT_EQ(CheckInOrder(served.server->Texts("killed"), "k", kReports, &duplicates), "");
  EXPECT_EQ(duplicates, 0);
}

}  // namespace
