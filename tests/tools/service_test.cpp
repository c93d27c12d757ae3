// The server as a service: its unit as systemd reads it, readiness and
// stopping told to a stand-in service manager, where its database goes
// when none is named, and pruning by age and size while it serves.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>

#include "pruner.h"
#include "sqlite.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// Runs the server as a service manager would and checks what can be seen from outside: exit codes,
// output lines, datagrams, files and their modes, and rows read through separate read-only
// connections. The server gets its environment when it is started, so the ScopedEnv and
// NotifySocket objects are built before the process in the tests that use them. The retention
// tests poll with WaitFor, because pruning happens inside the server at its own interval.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat looks at the path itself, so a symbolic link is not mistaken for its target. The mask
// drops the file type and keeps the permission, set-id and sticky bits. A path that cannot be read
// gives 0, which differs from the 0700 the tests ask for.
unsigned ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerifyWithoutAWord) {
  const std::string analyze = USAGELOG_SYSTEMD_ANALYZE;
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  const std::string unit = ReadFile(USAGELOG_TEST_UNIT_PATH);
  for (const char* line : {"Type=notify", "StateDirectory=usagelog", "RuntimeDirectory=usagelog",
                           "Environment=IPC2_RUNTIME_DIR=%t/usagelog", "Restart=on-failure", "NoNewPrivileges=yes",
                           "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes", "PrivateDevices=yes",
                           "RestrictAddressFamilies=AF_UNIX", "CapabilityBoundingSet=\n", "User=usagelog"}) {
    // The newline in front ties the match to the start of a line, so a setting that is commented
    // out does not count. CapabilityBoundingSet= has one behind it as well, because there the
    // value must be empty.
    EXPECT_NE(unit.find(std::string("\n") + line), std::string::npos) << line;
  }
  // Its clients' credentials must reach it unmapped.
  EXPECT_EQ(unit.find("\nPrivateUsers="), std::string::npos);
  // systemd-analyze ends with 0 on a setting it cannot read and only says
  // so; a word from it is a failure, as a broken copy shows.
  ScratchDir scratch;
  std::string broken = unit;
  // 20 is the length of "ProtectSystem=strict". Were the setting absent, find would give npos and
  // replace would throw.
  broken.replace(broken.find("ProtectSystem=strict"), 20, "ProtectSystem=sometimes");
  ASSERT_EQ(::mkdir(scratch.File("broken").c_str(), 0700), 0);
  WriteFile(scratch.File("broken/usagelog-server.service"), broken);
  struct Case {
    std::string path;
    bool clean;
  };
  for (const Case& c : {Case{USAGELOG_TEST_UNIT_PATH, true}, Case{scratch.File("broken/usagelog-server.service"), false}}) {
    SCOPED_TRACE(c.path);
    const RunResult result = RunProgram({analyze, "verify", "--man=no", c.path});
    if (c.clean) {
      EXPECT_EQ(result.status.Describe(), "exit code 0") << result.err;
      EXPECT_EQ(result.out + result.err, "");
    } else {
      EXPECT_NE(result.err.find("sometimes"), std::string::npos) << result.err;
    }
  }
}

// A stand-in service manager: a datagram socket NOTIFY_SOCKET names for
// as long as it lives, and what the server sends to it.
class NotifySocket {
 public:
  // `name`: a path, or "@name" in the abstract namespace.
  explicit NotifySocket(const std::string& name) : env_("NOTIFY_SOCKET", name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    // Linux marks an abstract address by a NUL as its first byte; the @ is how NOTIFY_SOCKET
    // writes it.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length stops right after the name. In the abstract namespace each byte counts, so
    // passing sizeof address would add trailing zeros to the name, and a sender using the short
    // name would not find it. The result is kept for bound(), as a constructor cannot return it.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram, or "" when none came within `timeout`.
  std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd in{fd_, POLLIN, 0};
    if (::poll(&in, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[4096];
    // One recv takes one datagram, so two notifications are not run together even if both are
    // waiting.
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  ScopedEnv env_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManager, IsToldReadyOnceServingAndStoppingWhenItStops) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  // These are the two forms NOTIFY_SOCKET may take. Abstract names are shared by the whole network
  // namespace, so the process id keeps parallel runs apart.
  const std::vector<std::string> names = {scratch.File("notify.sock"), "@usagelog-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << std::strerror(errno);
    ServerProcess server(scratch, scratch.File("usage.db"));
    ASSERT_TRUE(server.serving()) << server.err();
    const std::string ready = manager.Next();
    // With position 0, rfind can match at the start or nowhere, so this asks for a prefix and
    // leaves the database path after it open.
    EXPECT_EQ(ready.rfind("READY=1\nSTATUS=serving, database '", 0), 0u) << ready;
    EXPECT_EQ(RunProgram({ReportPath(), "ui-action", "served"}).status.Describe(), "exit code 0");
    server.Signal(SIGTERM);
    const std::string stopping = manager.Next();
    EXPECT_EQ(stopping.rfind("STOPPING=1\nSTATUS=stopping", 0), 0u) << stopping;
    EXPECT_EQ(server.Wait().Describe(), "exit code 0") << server.err();
    // The process has ended, so a third message would already be waiting and a short timeout is
    // enough.
    EXPECT_EQ(manager.Next(std::chrono::milliseconds(100)), "");
    EXPECT_EQ(server.err().find("service manager"), std::string::npos) << server.err();
  }
}

TEST(ServiceManager, OneThatCannotBeReachedIsSaidOnALineAndServingGoesOn) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  ScopedEnv manager("NOTIFY_SOCKET", scratch.File("nobody-listens.sock"));
  ServerProcess server(scratch, scratch.File("usage.db"));
  ASSERT_TRUE(server.serving()) << server.err();
  EXPECT_EQ(RunProgram({ReportPath(), "ui-action", "served"}).status.Describe(), "exit code 0");
  EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  EXPECT_NE(server.err().find("usagelog-server: cannot tell the service manager through '"), std::string::npos)
      << server.err();
}

TEST(DefaultDatabase, GoesToTheStateDirectoryElseThePerUserLocation) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  ASSERT_EQ(::mkdir(scratch.File("state").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string stateDirectory, xdgStateHome, home;
    std::string expected;
    std::string madeDirectory;  // made by the server, mode 0700
  };
  // STATE_DIRECTORY may list several directories separated by colons; the first is used, and it
  // wins although the other two variables are set as well. A relative XDG_STATE_HOME is passed
  // over in favour of HOME. The test creates none of xdg, home and home2, so the server has to
  // make the path, and the last case checks a directory higher up in it.
  const Case cases[] = {
      {"service manager", scratch.File("state") + ":" + scratch.File("other"), scratch.File("xdg"),
       scratch.File("home"), scratch.File("state/usage.db"), ""},
      {"XDG_STATE_HOME", "", scratch.File("xdg"), scratch.File("home"), scratch.File("xdg/usagelog/usage.db"),
       scratch.File("xdg/usagelog")},
      {"relative XDG_STATE_HOME", "", "relative/state", scratch.File("home"),
       scratch.File("home/.local/state/usagelog/usage.db"), scratch.File("home/.local/state/usagelog")},
      {"HOME", "", "", scratch.File("home2"), scratch.File("home2/.local/state/usagelog/usage.db"),
       scratch.File("home2/.local")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv state("STATE_DIRECTORY", c.stateDirectory);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdgStateHome);
    ScopedEnv home("HOME", c.home);
    {
      ServerProcess server(scratch, "");
      ASSERT_TRUE(server.serving()) << server.err();
      EXPECT_NE(server.out().find("database '" + c.expected + "'"), std::string::npos) << server.out();
      const RunResult report = RunProgram({ReportPath(), "ui-action", "stored by default"});
      EXPECT_EQ(report.status.Describe(), "exit code 0") << report.err;
      EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
    }
    EXPECT_TRUE(IsFile(c.expected));
    if (!c.madeDirectory.empty()) {
      EXPECT_EQ(ModeOf(c.madeDirectory), 0700u);
    }
    // No --db here: under the same variables the query tool must arrive at the same file by
    // itself.
    const RunResult dump = RunProgram({QueryPath()});
    EXPECT_NE(dump.out.find("stored by default"), std::string::npos) << dump.out << dump.err;
  }
}

TEST(DefaultDatabase, AnUnsafeOrMissingLocationIsRefused) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  ASSERT_EQ(::mkdir(scratch.File("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(scratch.File("elsewhere").c_str(), scratch.File("linked").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch.File("open").c_str(), 0700), 0);
  // chmod is needed because the umask could take the write bits from a mode given to mkdir.
  ASSERT_EQ(::chmod(scratch.File("open").c_str(), 0777), 0);
  struct Case {
    std::string stateDirectory, home;
    std::string expected;
  };
  const Case cases[] = {
      {scratch.File("linked"), "", "is a symbolic link"},
      {scratch.File("open"), "", "is writable by others"},
      {"", "", "no default database location"},
      {"", "relative", "no default database location"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stateDirectory + " " + c.home);
    ScopedEnv state("STATE_DIRECTORY", c.stateDirectory);
    // Emptied so that a value from the environment of the test run cannot supply a location.
    ScopedEnv xdg("XDG_STATE_HOME", "");
    ScopedEnv home("HOME", c.home);
    const RunResult result = RunProgram({ServerPath()});
    EXPECT_EQ(result.status.Describe(), "exit code " + std::to_string(kExitDatabase)) << result.err;
    EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
    // The first newline must be the last character, so the complaint is exactly one line. An empty
    // text would pass too, with npos on both sides, but the check above fails it.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
  EXPECT_FALSE(IsFile(scratch.File("elsewhere/usage.db")));
}

// What the database holds now, read beside the running server.
std::string Descriptions(const std::string& path) {
  Database db(path, SQLITE_OPEN_READONLY);
  // Descriptions are stored as blobs, hence the cast. The inner query sets the order of the rows,
  // and coalesce turns the NULL that an empty table gives into ''. The result reads "old,new"
  // before pruning and "new" after it.
  return db.QueryText(
      "SELECT coalesce(group_concat(CAST(description AS TEXT), ','), '') FROM (SELECT description FROM reports "
      "ORDER BY id)");
}

TEST(Retention, PrunesReportsPastTheAgeAndTheirSessionsWhileServing) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  // Sent about 3 s apart, "old" runs out at about 6 s and "new" at about 9 s. That leaves some 3
  // s, with rounds 1 s apart, in which the state waited for below can be seen.
  ServerProcess server(scratch, db, {"--max-age", "6s", "--prune-interval", "1s"});
  ASSERT_TRUE(server.serving()) << server.err();
  ASSERT_EQ(RunProgram({ReportPath(), "--client", "early", "ui-action", "old"}).status.Describe(), "exit code 0");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(RunProgram({ReportPath(), "--client", "late", "ui-action", "new"}).status.Describe(), "exit code 0");
  // "new" is 3 s younger: it is still there when "old" and its session
  // have gone and the round has said so.
  const auto pruned = [&] {
    Database reading(db, SQLITE_OPEN_READONLY);
    return reading.QueryText("SELECT group_concat(client) FROM sessions") == "late" &&
           server.err().find("usagelog-server: pruned 1 report(s) and 1 session(s)") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return Descriptions(db) == "new" && pruned(); }, std::chrono::seconds(20)))
      << Descriptions(db) << "\n" << server.err();
  EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  Database after(db, SQLITE_OPEN_READONLY);
  EXPECT_EQ(after.QueryText("SELECT group_concat(client) FROM sessions"), "late");
}

TEST(Retention, KeepsTheDatabaseUnderTheSizeAndItsFileShrinks) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  constexpr std::int64_t kMaxBytes = 100 * 1024;
  constexpr int kReports = 400;
  std::string batch;
  for (int i = 0; i < kReports; ++i) {
    batch += "{\"kind\":\"ui-action\",\"value\":\"" + std::to_string(i) + std::string(1000, '.') + "\"}\n";
  }
  ServerProcess server(scratch, db, {"--max-size", "100K", "--prune-interval", "1s"});
  ASSERT_TRUE(server.serving()) << server.err();
  const RunResult sent = RunProgram({ReportPath(), "--batch", "-"}, batch);
  ASSERT_EQ(sent.status.Describe(), "exit code 0") << sent.err;
  EXPECT_TRUE(WaitFor(
      [&] {
        Database reading(db, SQLITE_OPEN_READONLY);
        // Deleting rows by itself moves pages to SQLite's free list. Asking for no free bytes
        // makes sure they were also given back, without which the file would keep its size.
        return SizeOf(reading).usedBytes <= kMaxBytes && SizeOf(reading).freeBytes == 0;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  EXPECT_NE(server.err().find("usagelog-server: pruned "), std::string::npos) << server.err();
  Database after(db, SQLITE_OPEN_READONLY);
  // The newest reports stayed, in one run up to the last one sent.
  EXPECT_EQ(after.QueryText("SELECT substr(CAST(description AS TEXT), 1, 3) FROM reports ORDER BY id DESC LIMIT 1"),
            std::to_string(kReports - 1));
  // This holds only if no id is missing in between: ids 321 to 400 give 400 - 321 + 1 = 80 for 80
  // rows.
  EXPECT_EQ(after.QueryInt("SELECT max(id) - min(id) + 1 = count(*) FROM reports"), 1);
  EXPECT_GT(after.QueryInt("SELECT count(*) FROM reports"), 20);
  struct stat st;
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_LE(st.st_size, kMaxBytes + 4096);
}

}  // namespace
