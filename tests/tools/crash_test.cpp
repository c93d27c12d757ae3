// What survives when processes die: the server killed with SIGKILL or
// stopped with SIGTERM under load, a client killed mid-session, a peer that
// sends garbage. Real processes, real sockets, real SQLite.
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reportreader.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;
using ulogi::test::TempRuntimeDir;

// Kills, stops or disturbs real server and client processes, then reads the database to see
// whether what was acknowledged is there. Several clients report at once, and the acked file of
// each is the record that the stored descriptions are compared with. Under load the order matters:
// the server must be serving before the clients start, all of them must have acknowledged reports
// before the signal, and the comparison waits until the processes have ended. Other tests kill a
// client, interrupt a long batch or send bytes that are no protocol, and then check that the
// server still does its work.
constexpr int kClients = 4;

// A usagelog_test_client process reporting "<prefix>-<i>" and writing every
// acknowledged i to its acked file.
class Client {
 public:
  // Members are initialized in the order they are declared, so acked_ has to stand before
  // process_, whose arguments use it. The output paths are declared after process_ and are still
  // unset when it starts, which is why their names are built afresh for it.
  Client(const ScratchDir& scratch, const std::string& name, long count, bool hold = false)
      : name_(name),
        acked_(scratch.File(name + ".acked")),
        process_(Argv(name, acked_, count, hold), "/dev/null", scratch.File(name + ".out"), scratch.File(name + ".err")),
        outPath_(scratch.File(name + ".out")),
        errPath_(scratch.File(name + ".err")) {}

  // The acknowledged indexes, in order.
  std::vector<long> Acked() const {
    // The file is read again on each call, so the list grows while the client is still running.
    std::vector<long> acked;
    std::istringstream lines(ReadFile(acked_));
    long i;
    while (lines >> i) acked.push_back(i);
    return acked;
  }
  // This must match what the client builds from its --prefix and the index: client k0 and index 7
  // give k0-7.
  std::string Description(long i) const { return name_ + "-" + std::to_string(i); }
  Process& process() { return process_; }
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  const std::string& name() const { return name_; }

 private:
  // It is static because it runs in the constructor's initializer list, before the object is
  // complete. The name serves both as the client's name and as its prefix, which ties a stored
  // report to the client that sent it.
  static std::vector<std::string> Argv(const std::string& name, const std::string& acked, long count, bool hold) {
    std::vector<std::string> argv{TestClientPath(), "--client", name,   "--prefix",
                                  name,             "--acked",  acked, "--count", std::to_string(count)};
    if (hold) argv.push_back("--hold");
    return argv;
  }
  std::string name_;
  std::string acked_;
  Process process_;
  std::string outPath_;
  std::string errPath_;
};

std::vector<std::unique_ptr<Client>> StartClients(const ScratchDir& scratch, const std::string& prefix) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    // Prefix k gives clients k0 to k3. The tests expect these clients to end with exit code 3 once
    // the server is gone, so a count of 0 must not let them finish on their own before that.
    clients.push_back(std::make_unique<Client>(scratch, prefix + std::to_string(c), 0));
  }
  return clients;
}

// Waits until every client has had some reports acknowledged, so the
// server is under load from all of them.
bool AllUnderWay(const std::vector<std::unique_ptr<Client>>& clients, std::size_t atLeast) {
  // Each poll reads the acked files again, and a single client below the floor keeps the wait
  // going. What counts is what the clients have recorded, not what the database holds.
  return WaitFor([&] {
    for (const auto& c : clients) {
      if (c->Acked().size() < atLeast) return false;
    }
    return true;
  });
}

// A set folds repeated descriptions into one, so a count of 1 shows that a report is stored but
// not that it is stored once.
std::set<std::string> StoredDescriptions(const std::string& db) {
  std::set<std::string> descriptions;
  for (const StoredReport& r : ReportReader(db).Reports()) descriptions.insert(r.report.description);
  return descriptions;
}

// Returns the first row of SQLite's own check, which is "ok" for a sound database. The starting
// text is returned when the open, the prepare or the step fails, so a failure cannot pass for
// "ok".
std::string IntegrityCheck(const std::string& db) {
  sqlite3* handle = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied into
      // result first.
      result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  // SQLite wants the handle closed even when the open failed, so this stands outside the if.
  sqlite3_close(handle);
  return result;
}

// Every acknowledged report of every client is stored; returns how many.
std::size_t ExpectEveryAcknowledgedReportStored(const std::vector<std::unique_ptr<Client>>& clients,
                                                const std::string& db) {
  const std::set<std::string> stored = StoredDescriptions(db);
  std::size_t acknowledged = 0;
  for (const auto& c : clients) {
    SCOPED_TRACE(c->name());
    const std::vector<long> acked = c->Acked();
    acknowledged += acked.size();
    std::size_t missing = 0;
    // Each report that is not stored adds 1, so a large loss shows as one failed check with a
    // count instead of thousands of lines.
    for (const long i : acked) missing += stored.count(c->Description(i)) == 0;
    EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged reports";
    // The acknowledged indexes must run 0, 1, 2 without a gap: if 6 followed 4, entry 5 would hold
    // 6 and fail.
    for (std::size_t k = 0; k < acked.size(); ++k) EXPECT_EQ(acked[k], static_cast<long>(k));
  }
  return acknowledged;
}

TEST(ServerCrash, AKilledServerLosesNoAcknowledgedReport) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  // Held by pointer so that a second server can take its place later in the test.
  auto server = std::make_unique<ServerProcess>(scratch, db);
  ASSERT_TRUE(server->serving()) << server->err();
  std::vector<std::unique_ptr<Client>> clients = StartClients(scratch, "k");
  ASSERT_TRUE(AllUnderWay(clients, 20));

  server->Signal(SIGKILL);
  // Waiting here makes sure the killed process is gone before another one opens the same database.
  EXPECT_EQ(server->Wait().signal, SIGKILL);
  for (const auto& c : clients) {
    SCOPED_TRACE(c->name());
    // Each client notices the loss on its next report and stops.
    EXPECT_EQ(c->process().Wait(std::chrono::seconds(30)).Describe(), "exit code 3") << c->err();
    EXPECT_NE(c->err().find("did not acknowledge"), std::string::npos) << c->err();
  }

  // Restarted on the same database: the killed run's sessions are closed
  // as abandoned, and the server serves again.
  server = std::make_unique<ServerProcess>(scratch, db);
  ASSERT_TRUE(server->serving()) << server->err();
  // The 4 in this text, like the one in 4u * 20u below, is kClients written out, so a change of
  // kClients has to be made in both places.
  EXPECT_NE(server->err().find("marked 4 session(s) left open by an earlier server as abandoned"), std::string::npos)
      << server->err();
  ASSERT_EQ(RunProgram({ReportPath(), "ui-action", "after restart"}).status.Describe(), "exit code 0");
  ASSERT_EQ(server->Stop().Describe(), "exit code 0") << server->err();

  EXPECT_EQ(IntegrityCheck(db), "ok");
  // Each of the 4 clients had at least 20 acknowledged reports before the kill, so fewer than 80
  // would mean that the comparison missed some.
  EXPECT_GE(ExpectEveryAcknowledgedReportStored(clients, db), 4u * 20u);
  EXPECT_EQ(StoredDescriptions(db).count("after restart"), 1u);
  std::map<std::string, int> states;
  // The four abandoned sessions come from the killed run, and the closed one from the single
  // report sent after the restart. A state that never occurs reads as 0, because the map creates
  // missing entries with that value.
  for (const SessionRow& s : ReportReader(db).Sessions()) ++states[s.state];
  EXPECT_EQ(states["abandoned"], kClients);
  EXPECT_EQ(states["closed"], 1);
  EXPECT_EQ(states["open"], 0);
}

TEST(ServerCrash, SigtermUnderLoadExitsZeroWithNothingAcknowledgedMissing) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  std::vector<std::unique_ptr<Client>> clients = StartClients(scratch, "t");
  ASSERT_TRUE(AllUnderWay(clients, 20));

  const ExitStatus stopped = server.Stop();
  EXPECT_EQ(stopped.Describe(), "exit code 0") << server.err();
  for (const auto& c : clients) {
    SCOPED_TRACE(c->name());
    // The clients are still reporting when the server stops, so they end with the code for a lost
    // server even though the stop was a clean one.
    EXPECT_EQ(c->process().Wait(std::chrono::seconds(30)).Describe(), "exit code 3") << c->err();
  }
  EXPECT_EQ(IntegrityCheck(db), "ok");
  // The count it returns is not needed here; the checks are made inside the call.
  ExpectEveryAcknowledgedReportStored(clients, db);
  // A clean stop ends every session itself.
  for (const SessionRow& s : ReportReader(db).Sessions()) {
    SCOPED_TRACE(s.client);
    EXPECT_EQ(s.state, "closed");
    EXPECT_TRUE(s.ended.has_value());
  }
}

TEST(ServerCrash, AClientKilledMidSessionLeavesItClosedAndOthersServed) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();

  Client victim(scratch, "victim", 5, /*hold=*/true);
  // The client prints "held" and stays connected. Waiting for that word puts the kill after its
  // five reports, which are looked for at the end.
  ASSERT_TRUE(WaitFor([&] { return victim.out().find("held") != std::string::npos; })) << victim.err();
  victim.process().Signal(SIGKILL);
  EXPECT_EQ(victim.process().Wait(std::chrono::seconds(10)).signal, SIGKILL);

  // The server notices the dropped connection and ends the session.
  const bool ended = WaitFor([&] {
    for (const SessionRow& s : ReportReader(db).Sessions()) {
      // The first row of this client decides. It must be closed and carry an end time, and until
      // then the poll goes on while the server keeps running.
      if (s.client == "victim") return s.state == "closed" && s.ended.has_value();
    }
    return false;
  });
  EXPECT_TRUE(ended);

  // Without hold this client finishes by itself, so exit code 0 shows that the server still takes
  // reports after the other client's death.
  Client survivor(scratch, "survivor", 50);
  EXPECT_EQ(survivor.process().Wait(std::chrono::seconds(30)).Describe(), "exit code 0") << survivor.err();
  ASSERT_EQ(server.Stop().Describe(), "exit code 0") << server.err();

  const std::set<std::string> stored = StoredDescriptions(db);
  for (long i = 0; i < 5; ++i) EXPECT_EQ(stored.count(victim.Description(i)), 1u) << i;
  for (long i = 0; i < 50; ++i) EXPECT_EQ(stored.count(survivor.Description(i)), 1u) << i;
}

// Connects to the server's socket as a peer that speaks no protocol.
void SendRaw(const std::string& socketPath, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed ASSERT leaves this function but not the test that called it.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than the array, so that the zeroed address still ends it with a null
  // byte.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  // The server may hang up before the bytes are sent. MSG_NOSIGNAL turns that into an error from
  // send instead of a SIGPIPE, which would end the test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ::close(fd);
}

// A batch whose server is killed midway: restarted, the batch goes on and
// every report is stored, in order (one may be stored twice: the one whose
// acknowledgement the kill took); not restarted, the batch gives up after
// --wait and says how many were delivered.
TEST(ServerCrash, ABatchRidesOutAKilledServerOrGivesUpAfterItsWait) {
  // The kill has to land while the batch is still sending, so this must stay far above what the
  // server can store between its first report and the signal.
  constexpr long kReports = 20000;
  struct Case {
    const char* name;
    bool restart;
    const char* status;
    const char* message;
  };
  for (const Case& c : {Case{"restarted", true, "exit code 0", ""},
                        Case{"not restarted", false, "exit code 3", "the server took no report for 1 s"}}) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir runtime;
    ScratchDir scratch;
    const std::string db = scratch.File("usage.db");
    std::string lines;
    for (long i = 0; i < kReports; ++i) lines += "{\"kind\":\"ui-action\",\"value\":\"b" + std::to_string(i) + "\"}\n";
    WriteFile(scratch.File("batch.jsonl"), lines);
    auto server = std::make_unique<ServerProcess>(scratch, db);
    ASSERT_TRUE(server->serving()) << server->err();
    Process batch({ReportPath(), "--client", "batch", "--wait", "1s", "--batch", scratch.File("batch.jsonl")},
                  "/dev/null", scratch.File("batch.out"), scratch.File("batch.err"));
    // One stored report proves that the batch has begun; killing the server earlier would test a
    // failed start instead.
    ASSERT_TRUE(WaitFor([&] { return !ReportReader(db).Reports().empty(); }));
    server->Signal(SIGKILL);
    EXPECT_EQ(server->Wait().signal, SIGKILL);
    // The old server object goes before a new one is made. Without a restart the pointer stays
    // null, which skips the Stop below.
    server.reset();
    if (c.restart) server = std::make_unique<ServerProcess>(scratch, db);
    const ExitStatus status = batch.Wait(std::chrono::seconds(120));
    const std::string err = ReadFile(scratch.File("batch.err"));
    const std::string out = ReadFile(scratch.File("batch.out"));
    EXPECT_EQ(status.Describe(), c.status) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (server) {
      EXPECT_EQ(server->Stop().Describe(), "exit code 0") << server->err();
    }

    // Stored in order: a number below the next one due may only start a
    // run again from an earlier report.
    long high = 0, expected = 0, twice = 0;
    // After b0, b1, b2 both high and expected are 3. A second b2 is below high, so twice becomes 1
    // and expected is 3 again, and b3 then carries on. Had b4 come instead, it would be above
    // expected and fail as a gap.
    for (const StoredReport& r : ReportReader(db).Reports()) {
      const long n = std::stol(r.report.description.substr(1));
      ASSERT_LE(n, expected) << "report b" << n << " stored before b" << expected;
      if (n < high) {
        ++twice;
      } else {
        high = n + 1;
      }
      expected = n + 1;
    }
    if (c.restart) {
      EXPECT_EQ(high, kReports);
      // Going back by two reports would count both of them as repeats, so this also limits how far
      // the batch may step back after the restart.
      EXPECT_LE(twice, 1);
      EXPECT_NE(out.find(std::to_string(kReports) + " of " + std::to_string(kReports) + " report(s) delivered"),
                std::string::npos)
          << out;
    } else {
      // If all the reports were stored, the kill came too late and the case has not tested giving
      // up.
      EXPECT_LT(high, kReports);
      EXPECT_NE(out.find("report(s) delivered"), std::string::npos) << out;
    }
  }
}

TEST(ServerCrash, APeerSendingGarbageLeavesTheServerServing) {
  TempRuntimeDir runtime;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ServerProcess server(scratch, db);
  ASSERT_TRUE(server.serving()) << server.err();
  const std::string socketPath = runtime.File("ULOGI.sock");
  // The explicit lengths keep zero bytes in the strings; built from a bare literal, a string would
  // end at the first one.
  const std::vector<std::string> garbage = {
      "", std::string(64, '\0'), std::string("\xff\xff\xff\xff\x01", 5), std::string("\x05\x00\x00\x00\x09zzzzz", 9),
      std::string(4096, '\x7f')};
  for (const std::string& bytes : garbage) SendRaw(socketPath, bytes);
  // An ordinary report sent after all the garbage shows that the server is not just alive but
  // still storing.
  const RunResult report = RunProgram({ReportPath(), "ui-action", "after garbage"});
  EXPECT_EQ(report.status.Describe(), "exit code 0") << report.err;
  ASSERT_EQ(server.Stop().Describe(), "exit code 0") << server.err();
  EXPECT_EQ(StoredDescriptions(db).count("after garbage"), 1u);
}

}  // namespace
