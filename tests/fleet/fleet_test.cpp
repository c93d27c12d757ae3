// The fleet end to end on a local three-node NATS cluster and PostgreSQL
// (scripts/fleet): two controllers' reports reach the central database
// exactly once and in order; nothing is lost or stored twice when a NATS
// node, the whole stream, the shipper, the collector or PostgreSQL goes
// away for a while; messages that are not reports are set aside. Skipped
// where nats-server or PostgreSQL is not installed.
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>
#include <usagelog/fleetmessage.h>
#include <usagelog/natsclient.h>

#include "fleet_harness.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;

// Bounds the waits for the central database and the runs of ship and collect that should end by
// themselves. It is a limit and not a delay: a wait returns as soon as its condition holds.
constexpr auto kCatchUp = std::chrono::seconds(120);

// Gives each test a back end of its own, since GoogleTest builds a new fixture object and runs
// SetUp for every test. Counts over whole tables therefore see only the rows of the test that
// asks.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like a failed ASSERT on the start below, keeps GoogleTest from running the test
    // body, so the bodies can use fleet_ without checking it.
    if (auto why = FleetUnavailable()) GTEST_SKIP() << *why;
    fleet_ = std::make_unique<FleetBackEnd>();
    ASSERT_TRUE(fleet_->started()) << fleet_->log();
  }

  // Gives -1 when the query fails, for example while PostgreSQL is stopped, so a caller that polls
  // sees a failure as a count too small and not as an empty table.
  std::int64_t CentralReports(const std::string& controller) {
    return CentralCount(*fleet_, "SELECT count(*) FROM reports WHERE controller = $1", {controller});
  }
  bool CentralReaches(const Controller& controller, std::size_t count) {
    // The cast keeps the comparison signed. Compared as std::size_t, the -1 of a failed query
    // would turn into a huge number and end the wait at once. The test is >= and not ==, so that a
    // surplus row ends the wait too and then shows up in the comparison of contents.
    return WaitFor([&] { return CentralReports(controller.id()) >= static_cast<std::int64_t>(count); }, kCatchUp);
  }
  // Every report the controller stored is in the central table once, with
  // the same content, and nothing else is.
  void ExpectCentralCopy(const Controller& controller) {
    // Read once, before the wait, so everything the caller wants checked must have been reported
    // by then. Nothing may be reported to this controller while the check runs, or the copies
    // could differ.
    const std::vector<std::string> stored = controller.StoredJson();
    // A failed ASSERT leaves only this helper. The calling test carries on with its next
    // statement, now marked as failed.
    ASSERT_TRUE(CentralReaches(controller, stored.size()))
        << controller.id() << ": " << CentralReports(controller.id()) << " of " << stored.size();
    // One comparison of whole vectors covers number, content and order: both sides come in order,
    // so a missing, doubled or altered report makes them unequal.
    EXPECT_EQ(CentralJson(*fleet_, controller.id()), stored);
  }

  // Declared before fleet_ and so destroyed after it: the back end is stopped while the scratch
  // directory still exists. Controllers and processes are locals of the test body and are gone
  // before either.
  ScratchDir scratch_;
  std::unique_ptr<FleetBackEnd> fleet_;
};

TEST_F(Fleet, TwoControllersReachTheCentralDatabaseOnceEachAndInOrder) {
  Controller a(scratch_, "ctl-a");
  Controller b(scratch_, "ctl-b");
  ASSERT_TRUE(a.serving() && b.serving());
  // These reports are stored before any shipper runs, so they go out as a backlog. The second pair
  // of Report calls arrives while shippers and collectors are running, which exercises following a
  // database that grows.
  ASSERT_TRUE(a.Report(MixedReports(0, 300)));
  ASSERT_TRUE(b.Report(MixedReports(1000, 200)));
  FleetProcess shipA(scratch_, "ship-a", ShipArgv(*fleet_, a));
  FleetProcess shipB(scratch_, "ship-b", ShipArgv(*fleet_, b));
  // Two collectors share the durable consumer.
  FleetProcess collect1(scratch_, "collect-1", CollectArgv(*fleet_, {"--batch", "64"}));
  FleetProcess collect2(scratch_, "collect-2", CollectArgv(*fleet_, {"--batch", "64"}));
  ASSERT_TRUE(a.Report(MixedReports(300, 150)));
  ASSERT_TRUE(b.Report(MixedReports(1200, 50)));
  ExpectCentralCopy(a);
  ExpectCentralCopy(b);
  // The stream kept each controller's order.
  EXPECT_EQ(CentralCount(*fleet_,
                         "SELECT count(*) FROM (SELECT stream_seq, lag(stream_seq) OVER "
                         "(PARTITION BY controller ORDER BY id) AS before FROM reports) t WHERE before > stream_seq"),
            0);
  // One row for each of ctl-a and ctl-b, although two collectors wrote on behalf of both.
  EXPECT_EQ(CentralCount(*fleet_, "SELECT count(*) FROM controllers"), 2);
  EXPECT_EQ(CentralCount(*fleet_, "SELECT count(*) FROM rejected"), 0);
  // Stopping comes after the copies were checked, so nothing is still on its way. A requested stop
  // has to end each program with exit code 0, not by a signal.
  for (FleetProcess* p : {&shipA, &shipB, &collect1, &collect2}) {
    const ExitStatus status = p->Stop();
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << p->err();
  }
  // Read after the shipper has ended, so the cursor no longer moves. It stands at 450 for the 300
  // reports of the backlog plus the 150 sent later.
  EXPECT_NE(ReadFile(a.db() + ".ship-cursor").find("shipped 450"), std::string::npos);
}

// A fault that begins while reports are being shipped and ends a while
// later; the test stores reports before, during and after it.
struct Fault {
  // Serves as the test's name suffix as well as its printed form.
  const char* name;
  // Both steps return whether they worked, and the test asserts on it, so a fault that did not
  // take place cannot pass for one that was survived.
  std::function<bool(FleetBackEnd&, FleetProcess& ship, FleetProcess& collect)> begin;
  std::function<bool(FleetBackEnd&, FleetProcess& ship, FleetProcess& collect)> end;
};

// Losing node 1 leaves two of three nodes, still a majority, while the second entry takes down all
// three. Every end step undoes exactly what its begin step did, because the test goes on to need
// the whole chain again.
const Fault kFaults[] = {
    {"NatsNodeKilled", [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.KillNats(1); },
     [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.StartNats(1); }},
    {"StreamUnreachable",
     [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.KillNats(1) && f.KillNats(2) && f.KillNats(3); },
     [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.StartNats(1) && f.StartNats(2) && f.StartNats(3); }},
    {"ShipKilled",
     [](FleetBackEnd&, FleetProcess& ship, FleetProcess&) {
       // Kill returns nothing, so the step reports success itself. The object stays usable, and
       // Restart later runs the same arguments again.
       ship.Kill();
       return true;
     },
     [](FleetBackEnd&, FleetProcess& ship, FleetProcess&) {
       ship.Restart();
       return true;
     }},
    {"CollectKilledMidBatch",
     [](FleetBackEnd&, FleetProcess&, FleetProcess& collect) {
       collect.Kill();
       return true;
     },
     [](FleetBackEnd&, FleetProcess&, FleetProcess& collect) {
       collect.Restart();
       return true;
     }},
    {"PostgresStopped", [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.StopPostgres(); },
     [](FleetBackEnd& f, FleetProcess&, FleetProcess&) { return f.StartPostgres(); }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Fault.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

// Takes SetUp and the helpers from Fleet and adds only GetParam. Fleet already derives from
// ::testing::Test, so the parameter interface is mixed in rather than TestWithParam, which would
// bring in a second Test base.
class FleetFault : public Fleet, public ::testing::WithParamInterface<Fault> {};

TEST_P(FleetFault, LosesNothingAndStoresNothingTwice) {
  const Fault& fault = GetParam();
  Controller c(scratch_, "ctl-f");
  ASSERT_TRUE(c.serving());
  ASSERT_TRUE(c.Report(MixedReports(0, 1500)));
  // The window of 100, and the batch of 50 below, are small against 1500 reports, which leaves
  // room for the fault to strike while reports are still moving.
  FleetProcess ship(scratch_, "ship", ShipArgv(*fleet_, c, {"--window", "100"}));
  FleetProcess collect(scratch_, "collect", CollectArgv(*fleet_, {"--batch", "50"}));
  // Under way: some, not all, collected.
  ASSERT_TRUE(WaitFor([&] { return CentralReports(c.id()) > 0; }, kCatchUp)) << ship.err() << collect.err();
  ASSERT_TRUE(fault.begin(*fleet_, ship, collect));
  // Must succeed during every fault: none of them touches the controller's own server, which
  // stores reports whether or not they can be shipped.
  ASSERT_TRUE(c.Report(MixedReports(1500, 300)));
  // A plain delay, since there is no condition to wait for: it gives the programs still running
  // time to meet the fault before it is lifted.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(fault.end(*fleet_, ship, collect));
  ASSERT_TRUE(c.Report(MixedReports(1800, 200)));
  ExpectCentralCopy(c);
  // Counts the rows of all controllers, 1500 + 300 + 200, whereas the check above reads only those
  // of ctl-f. A report stored under another controller's name would show here.
  EXPECT_EQ(CentralCount(*fleet_, "SELECT count(*) FROM reports"), 2000);
  EXPECT_EQ(CentralCount(*fleet_, "SELECT count(*) FROM rejected"), 0);
  // After the two kill faults this stops the restarted process, so the exit code and the error
  // output belong to the second run.
  for (FleetProcess* p : {&ship, &collect}) {
    const ExitStatus status = p->Stop();
    EXPECT_TRUE(status.exited && status.code == 0) << status.Describe() << "\n" << p->err();
  }
}

// The generator's result becomes part of the test name, which GoogleTest wants unique and without
// spaces or punctuation. New entries in kFaults need names of that form.
INSTANTIATE_TEST_SUITE_P(Faults, FleetFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST_F(Fleet, MessagesThatAreNotReportsAreSetAsideAndCollectionGoesOn) {
  Controller c(scratch_, "ctl-b");
  ASSERT_TRUE(c.serving());
  ASSERT_TRUE(c.Report(MixedReports(0, 20)));
  // Runs before the hand-made messages are published, so the real report 1 comes first in the
  // stream. The later copies of it are then the ones judged as a duplicate and as a conflict.
  const RunResult shipped = RunProgram(ShipArgv(*fleet_, c, {"--once"}), "", kCatchUp);
  ASSERT_TRUE(shipped.status.exited && shipped.status.code == 0) << shipped.err;

  NatsSettings settings;
  settings.servers = fleet_->urls();
  settings.user = fleet_->user();
  settings.passwordFile = fleet_->passwordFile();
  {
    NatsClient client(settings, "fleet-test", nullptr);
    // Lacks the opening brace and the controller, which each case puts in front, so the same body
    // can carry a number or a name that differs from its subject.
    const std::string good = R"("id":99,"session":null,"client":null,"kind":"notify-server","received":"2026-12-22T17:32:06Z"})";
    // Report 1 of ctl-b again, as it is (a duplicate, dropped quietly), and
    // another report under its key (another controller with this id).
    const std::string first = c.StoredJson().at(0);
    // Six messages, of which five are to be rejected: the fifth repeats report 1 unchanged. There
    // substr(1) drops the opening brace of the stored JSON to put the controller first. The
    // garbage is built with an explicit length of 9, since a plain C string would end at its zero
    // byte.
    const std::pair<std::string, std::string> bad[] = {
        {"usagelog.ctl-x.ui-action", std::string("\xff\x00garbage", 9)},
        {"usagelog.5.notify-server", R"({"controller":5,)" + good},
        {"usagelog.ctl-x.coffee", R"({"controller":"ctl-x","id":1,"session":null,"client":null,"kind":"coffee","received":"2026-12-22T17:32:06Z"})"},
        {"usagelog.ctl-y.notify-server", R"({"controller":"ctl-x",)" + good},
        {"usagelog.ctl-b.ui-action", R"({"controller":"ctl-b",)" + first.substr(1)},
        {"usagelog.ctl-b.notify-server", R"({"controller":"ctl-b","id":1,"session":null,"client":null,"kind":"notify-server","received":"2026-12-22T17:32:06Z"})"},
    };
    for (const auto& [subject, body] : bad) {
      jsErrCode code{};
      jsPubAck* ack = nullptr;
      // Passing no options means no message id, so the server's own duplicate detection cannot
      // drop the repeated report and the collector has to deal with it. The call waits for the
      // acknowledgement, so the stream order is the order of the table, on which the indexes into
      // reasons rely.
      ASSERT_EQ(js_Publish(&ack, client.jetStream(), subject.c_str(), body.data(), static_cast<int>(body.size()),
                           nullptr, &code),
                NATS_OK);
      jsPubAck_Destroy(ack);
    }
  }
  // Puts 20 good reports behind the bad messages, so the copy can only be complete if the
  // collector got past them.
  ASSERT_TRUE(c.Report(MixedReports(20, 20)));
  const RunResult again = RunProgram(ShipArgv(*fleet_, c, {"--once"}), "", kCatchUp);
  ASSERT_TRUE(again.status.exited && again.status.code == 0) << again.err;
  const RunResult collected = RunProgram(CollectArgv(*fleet_, {"--idle-exit", "3"}), "", kCatchUp);
  ASSERT_TRUE(collected.status.exited && collected.status.code == 0) << collected.err;
  ExpectCentralCopy(c);
  const std::vector<std::string> reasons = RejectedReasons(*fleet_);
  // An ASSERT, because the lines below index up to 4 and would read past the end of a shorter
  // list.
  ASSERT_EQ(reasons.size(), 5u);
  EXPECT_NE(reasons[0].find("not valid JSON"), std::string::npos) << reasons[0];
  EXPECT_NE(reasons[1].find("controller: expected a string"), std::string::npos) << reasons[1];
  EXPECT_NE(reasons[2].find("kind: expected one of"), std::string::npos) << reasons[2];
  EXPECT_NE(reasons[3].find("does not match"), std::string::npos) << reasons[3];
  EXPECT_NE(reasons[4].find("stored already with other content"), std::string::npos) << reasons[4];
  // The body is kept byte for byte.
  EXPECT_EQ(CentralCount(*fleet_, "SELECT length(body) FROM rejected ORDER BY stream_seq LIMIT 1"), 9);
}

TEST(ShipProgram, RefusesACursorOfAnotherControllerOrAheadOfItsDatabase) {
  ScratchDir scratch;
  Controller c(scratch, "ctl-c");
  ASSERT_TRUE(c.serving());
  // Gives the database ids 1 to 3, so a cursor at 4 is just one report ahead of it.
  ASSERT_TRUE(c.Report(MixedReports(0, 3)));
  const std::string cursor = scratch.File("cursor");
  struct Case {
    const char* name;
    std::string content;
    const char* says;
  } cases[] = {
      {"other controller", "usagelog-ship cursor 1\ncontroller ctl-z\nshipped 1\n", "belongs to controller 'ctl-z'"},
      {"ahead", "usagelog-ship cursor 1\ncontroller ctl-c\nshipped 4\n", "holds reports only up to 3"},
      {"damaged", "shipped 4\n", "is not a usagelog-ship cursor"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFile(cursor, k.content);
    // No back end is started for this test. The exit code has to be the one for the cursor
    // although the server address leads to no NATS server of the test's own.
    const RunResult run = RunProgram({ShipPath(), "--db", c.db(), "--controller", "ctl-c", "--cursor", cursor,
                                      "--server", "nats://127.0.0.1:1", "--once"});
    EXPECT_TRUE(run.status.exited && run.status.code == kExitCursor) << run.status.Describe() << run.err;
    EXPECT_NE(run.err.find(k.says), std::string::npos) << run.err;
  }
  const RunResult badId = RunProgram({ShipPath(), "--db", c.db(), "--controller", "a b"});
  EXPECT_TRUE(badId.status.exited && badId.status.code == kExitUsage) << badId.err;

  // The same settings from a config file; a key it does not know is refused.
  const std::string config = scratch.File("ship.conf");
  WriteFile(config, "db = \"" + c.db() + "\"\ncontroller = \"ctl-c\"\ncursor = \"" + cursor +
                        "\"\nserver = [\"nats://127.0.0.1:1\", \"nats://127.0.0.1:2\"]\n");
  // Needed because the loop left the damaged cursor behind. The message about report 3 can then
  // appear only if database, controller and cursor path were all taken from the config file.
  WriteFile(cursor, "usagelog-ship cursor 1\ncontroller ctl-c\nshipped 4\n");
  const RunResult fromConfig = RunProgram({ShipPath(), "--config", config, "--once"});
  EXPECT_TRUE(fromConfig.status.exited && fromConfig.status.code == kExitCursor) << fromConfig.err;
  EXPECT_NE(fromConfig.err.find("holds reports only up to 3"), std::string::npos) << fromConfig.err;
  WriteFile(config, "windw = 5\n");
  const RunResult misspelt = RunProgram({ShipPath(), "--config", config});
  EXPECT_TRUE(misspelt.status.exited && misspelt.status.code == kExitUsage) << misspelt.err;
}

// A NATS server that offers TLS only: the shipper verifies it with the CA
// it is given, and refuses it without.
TEST(ShipTls, ShipsOverTlsWithTheCaAndRefusesAServerItCannotVerify) {
  if (auto why = FleetUnavailable()) GTEST_SKIP() << *why;
  ScratchDir scratch;
  const RunResult cert = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                     "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                     scratch.File("key.pem"), "-out", scratch.File("cert.pem")});
  if (!cert.status.exited || cert.status.code != 0) GTEST_SKIP() << "openssl cannot make a certificate: " << cert.err;
  const std::string log = scratch.File("nats.log");
  // Port -1 lets the server choose a free port, so parallel runs do not collide. The port is then
  // read from the log file.
  Process nats({"/usr/sbin/nats-server", "-a", "127.0.0.1", "-p", "-1", "-js", "-sd", scratch.File("store"), "--tls",
                "--tlscert", scratch.File("cert.pem"), "--tlskey", scratch.File("key.pem"), "-l", log},
               "/dev/null", scratch.File("nats.out"), scratch.File("nats.err"));
  const std::string marker = "Listening for client connections on 127.0.0.1:";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("Server is ready") != std::string::npos; })) << ReadFile(log);
  const std::string text = ReadFile(log);
  const std::size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  // std::stoi stops at the first character that is not a digit, so the log text after the port
  // does no harm.
  const std::string url = "tls://127.0.0.1:" + std::to_string(std::stoi(text.substr(at + marker.size())));

  Controller c(scratch, "ctl-t");
  ASSERT_TRUE(c.serving());
  ASSERT_TRUE(c.Report(MixedReports(0, 5)));
  // One replica, as a single server cannot hold more copies of a stream.
  const std::vector<std::string> base{ShipPath(), "--db", c.db(), "--controller", "ctl-t", "--server", url,
                                      "--replicas", "1", "--ack-timeout", "2000"};
  std::vector<std::string> verified = base;
  verified.insert(verified.end(), {"--tls-ca", scratch.File("cert.pem"), "--once"});
  const RunResult shipped = RunProgram(verified, "", std::chrono::seconds(60));
  EXPECT_TRUE(shipped.status.exited && shipped.status.code == 0) << shipped.status.Describe() << shipped.err;
  EXPECT_NE(ReadFile(c.db() + ".ship-cursor").find("shipped 5"), std::string::npos);

  std::vector<std::string> unverified = base;
  // A cursor of its own makes this run start from nothing. With the default cursor it would find
  // all 5 reports shipped already, and the final check for 0 would mean nothing.
  unverified.insert(unverified.end(), {"--cursor", scratch.File("other-cursor")});
  // Started without --once and watched through its error output, since the refusal is recognised
  // by its message and not by an exit.
  FleetProcess refused(scratch, "ship-unverified", unverified);
  EXPECT_TRUE(WaitFor([&] { return refused.err().find("cannot connect") != std::string::npos; },
                      std::chrono::seconds(20)))
      << refused.err();
  EXPECT_EQ(refused.err().find("connected to"), std::string::npos) << refused.err();
  refused.Stop();
  EXPECT_NE(ReadFile(scratch.File("other-cursor")).find("shipped 0"), std::string::npos);
}

// Retention on the controller never prunes what the stream has not
// acknowledged: the ship cursor is the floor, by default when it lies
// beside the database, and a cursor named but missing keeps everything.
TEST(ServerRetention, KeepsWhatIsNotShippedYet) {
  // With a cursor at n, reports n to 10 stay, which makes 11 - n: 5 for a cursor at 6, 8 for one
  // at 3, and 1 for one at 10.
  struct Case {
    const char* name;
    bool named;           // --keep-unshipped CURSOR rather than the default place
    const char* cursor;   // the cursor's content; null: no cursor file
    std::size_t kept;     // of 10 reports
  } cases[] = {
      // The last shipped report stays, so ids never start again.
      {"default cursor", false, "usagelog-ship cursor 1\ncontroller c\nshipped 6\n", 5},
      {"named cursor", true, "usagelog-ship cursor 1\ncontroller c\nshipped 3\n", 8},
      {"everything shipped", false, "usagelog-ship cursor 1\ncontroller c\nshipped 10\n", 1},
      {"named cursor missing", true, nullptr, 10},
      {"damaged cursor", false, "garbage\n", 10},
      {"no shipping", false, nullptr, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ScratchDir scratch;
    // The default place is the database path with .ship-cursor added, so this name has to agree
    // with the id ctl-r given to the controller below.
    const std::string cursor = k.named ? scratch.File("cursor") : scratch.File("ctl-r.db.ship-cursor");
    // Written before the server starts, so that no pruning round can run without it.
    if (k.cursor != nullptr) WriteFile(cursor, k.cursor);
    std::vector<std::string> args{"--max-age", "1s", "--prune-interval", "1s"};
    if (k.named) args.insert(args.end(), {"--keep-unshipped", cursor});
    Controller c(scratch, "ctl-r", args);
    ASSERT_TRUE(c.serving()) << c.server().err();
    ASSERT_TRUE(c.Report(MixedReports(0, 10)));
    // When nothing may be pruned there is no change to wait for, so the case lets several
    // one-second rounds go by and then looks.
    if (k.kept == 10) {
      // Past the age, and a few rounds later.
      std::this_thread::sleep_for(std::chrono::seconds(4));
    } else {
      // The result is not checked here because the count below reports the actual number. Pruning
      // too much ends the wait as well and fails there.
      WaitFor([&] { return c.StoredJson().size() <= k.kept; });
    }
    const std::vector<std::string> left = c.StoredJson();
    EXPECT_EQ(left.size(), k.kept) << c.server().err();
    // Checks that the oldest reports went: with 5 kept the first id left is 6. The comma in the
    // pattern stops id 1 from matching 10. With none kept, front() would have no element to read.
    if (k.kept > 0 && k.kept < 10) {
      EXPECT_EQ(left.front().rfind("{\"id\":" + std::to_string(11 - k.kept) + ",", 0), 0u) << left.front();
    }
  }
}

}  // namespace
