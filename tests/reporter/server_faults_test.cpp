// The reporter against a real usage-log server process that is killed and
// restarted, or stopped: every report handed to a reporter is stored at
// least once and in order per reporter, and no report call waits longer
// than its queue policy allows however the server hangs.
//
// ULOGI_REPORTER_RESTARTS sets the number of SIGKILL restarts (default 20).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ulogi/reporter.h>
#include <ulogi/ulogi.h>

#include "recording_server.h"
#include "reportreader.h"
#include "temp_runtime_dir.h"
#include "tool_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ulogi::test::CheckInOrder;
using ulogi::test::TempRuntimeDir;
using usagelog::test::ScratchDir;
using usagelog::test::ServerProcess;
namespace u = vorn::iface::ulogi;

int Restarts() {
  const char* text = std::getenv("ULOGI_REPORTER_RESTARTS");
  const int n = text ? std::atoi(text) : 20;
  return n > 0 ? n : 20;
}

// The ui-action descriptions the database holds per client, in the order
// stored.
std::map<std::string, std::vector<std::string>> StoredTexts(const std::string& db) {
  std::map<std::string, std::vector<std::string>> texts;
  usagelog::ReportReader reader(db);
  reader.ForEachReport([&](const usagelog::StoredReport& stored) {
    if (stored.report.kind == usagelog::ReportKind::UiAction && stored.client) {
      texts[*stored.client].push_back(stored.report.description);
    }
  });
  return texts;
}

TEST(ServerFaults, EightReportersLoseNothingWhileTheServerIsKilledAndRestarted) {
  TempRuntimeDir dir;
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  constexpr int kReporters = 8;
  const int restarts = Restarts();

  std::vector<std::unique_ptr<u::Reporter>> reporters;
  for (int r = 0; r < kReporters; ++r) {
    reporters.push_back(std::make_unique<u::Reporter>(u::ReporterOptions("reporter-" + std::to_string(r))
                                                          .queueLimitBytes(64 << 10)
                                                          .whenQueueFull(u::WhenQueueFull::Wait, 60s)
                                                          .reconnectBackoff(2ms, 20ms)));
  }
  std::atomic<bool> stop{false};
  std::vector<long> made(kReporters, 0);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReporters; ++r) {
    threads.emplace_back([&, r] {
      // Continuously, each report waiting for room while the server is away.
      for (long n = 0; !stop.load() && n < 10000000; ++n) {
        ASSERT_EQ(reporters[r]->logUiAction(u::UiAction("r" + std::to_string(n))), u::ReportStatus::Queued);
        made[r] = n + 1;
      }
    });
  }
  for (int k = 0; k < restarts; ++k) {
    ServerProcess server(scratch, db);
    ASSERT_TRUE(server.serving()) << server.err();
    std::this_thread::sleep_for(150ms);
    server.Signal(SIGKILL);
    EXPECT_EQ(server.Wait(10s).signal, SIGKILL);
  }
  // The last server takes what waits, so the reporting threads can end.
  stop = true;
  ServerProcess last(scratch, db);
  ASSERT_TRUE(last.serving()) << last.err();
  for (auto& thread : threads) thread.join();
  for (auto& reporter : reporters) EXPECT_TRUE(reporter->Flush(60s));
  std::vector<u::ReporterCounters> counters;
  for (auto& reporter : reporters) {
    reporter->Close(5s);
    counters.push_back(reporter->Counters());
  }
  EXPECT_EQ(last.Stop().code, 0) << last.err();

  const auto stored = StoredTexts(db);
  long totalMade = 0;
  long totalDuplicates = 0;
  std::uint64_t totalResent = 0;
  std::uint64_t totalReconnects = 0;
  for (int r = 0; r < kReporters; ++r) {
    const std::string client = "reporter-" + std::to_string(r);
    SCOPED_TRACE(client);
    const auto found = stored.find(client);
    ASSERT_NE(found, stored.end());
    long duplicates = 0;
    EXPECT_EQ(CheckInOrder(found->second, "r", made[r], &duplicates), "");
    EXPECT_EQ(counters[r].delivered, static_cast<std::uint64_t>(made[r]));
    EXPECT_EQ(counters[r].dropped + counters[r].refused, 0u);
    // A duplicate is a report stored whose reply the kill took: at most
    // one per reporter and kill.
    EXPECT_LE(duplicates, restarts);
    EXPECT_LE(static_cast<std::uint64_t>(duplicates), counters[r].resent);
    totalMade += made[r];
    totalDuplicates += duplicates;
    totalResent += counters[r].resent;
    totalReconnects += counters[r].reconnects;
  }
  std::cout << "[ reporter ] " << restarts << " server kills; " << totalMade << " reports from " << kReporters
            << " reporters; " << totalDuplicates << " stored twice, " << totalResent
            << " resent, " << totalReconnects << " reconnects\n";
}

// The server is stopped (SIGSTOP) mid-stream: the sender hangs in a call,
// and no report call waits longer than the policy says.
TEST(ServerFaults, AStoppedServerNeverHoldsAReportCallLongerThanThePolicy) {
  struct Case {
    const char* name;
    u::WhenQueueFull policy;
    std::chrono::milliseconds wait;
  };
  for (const Case& c : {Case{"wait 100 ms", u::WhenQueueFull::Wait, 100ms},
                        Case{"drop the oldest", u::WhenQueueFull::DropOldest, 0ms}}) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    ScratchDir scratch;
    const std::string db = scratch.File("usage.db");
    ServerProcess server(scratch, db);
    ASSERT_TRUE(server.serving()) << server.err();
    u::Reporter reporter(u::ReporterOptions("stopped").queueLimitBytes(16 << 10).whenQueueFull(c.policy, c.wait));
    reporter.logUiAction(u::UiAction("before"));
    ASSERT_TRUE(reporter.Flush(10s));

    server.Signal(SIGSTOP);
    Clock::duration longest{};
    std::map<u::ReportStatus, int> statuses;
    for (int i = 0; i < 220; ++i) {  // about 200 fit the queue
      const Clock::time_point start = Clock::now();
      ++statuses[reporter.logUiAction(u::UiAction("during " + std::to_string(i)))];
      longest = std::max(longest, Clock::now() - start);
    }
    server.Signal(SIGCONT);
    EXPECT_TRUE(reporter.Flush(30s));
    // The policy's wait, and a generous margin for a loaded machine; a
    // call held by the server would take the runtime's 30 s call timeout.
    EXPECT_LT(longest, c.wait + 1s);
    EXPECT_GT(statuses[u::ReportStatus::Queued], 0);
    const u::ReporterCounters counters = reporter.Counters();
    EXPECT_EQ(counters.delivered + counters.dropped, counters.queued);
    std::cout << "[ reporter ] " << c.name << ": longest report call "
              << std::chrono::duration_cast<std::chrono::microseconds>(longest).count() << " us while stopped; "
              << statuses[u::ReportStatus::Queued] << " queued, " << statuses[u::ReportStatus::QueueFull]
              << " refused as full, " << counters.dropped << " dropped\n";
    EXPECT_EQ(server.Stop().code, 0);
  }
}

}  // namespace
