// The reporter against an in-process server: every kind delivered in order,
// calls that return at once while no server is there, delivery once one
// comes, a server that goes and comes back, the queue's bound and policies,
// the largest report, Close, and a server of another protocol checksum.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <dus/dus.h>
#include <ulogi/reporter.h>
#include <ulogi/ulogi.h>

#include "recording_server.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using ulogi::test::CheckInOrder;
using ulogi::test::RecordingServer;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;
namespace u = vorn::iface::ulogi;
namespace logmonitor = vorn::iface::logmonitor;
namespace licenses = vorn::iface::licenses;
namespace systemconfig = vorn::iface::systemconfig;
using Clock = std::chrono::steady_clock;

// The short backoff lets a reporter find a returning server within milliseconds. Tests chain
// further setters on the result to replace single values.
u::ReporterOptions Options(const std::string& client) {
  return u::ReporterOptions(client).reconnectBackoff(5ms, 50ms).closeTimeout(5s);
}

// A served RecordingServer for the life of the object.
struct Served {
  // Members are initialised before the constructor body runs, so server exists here although it is
  // declared further down.
  explicit Served() { RecordingServer::Serve(server); }
  // Stop acts on the process-wide registration, so just one Served should be alive at a time.
  ~Served() { RecordingServer::Stop(); }
  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
};

std::size_t CountFatal(const dus::ScopedCapture& capture, const std::string& part) {
  std::size_t n = 0;
  for (const dus::Entry& e : capture.entries()) {
    if (e.kind == dus::EntryKind::Fatal && e.text.find(part) != std::string::npos) ++n;
  }
  return n;
}

TEST(Reporter, DeliversEveryKindInTheOrderGiven) {
  // Declared first and so destroyed last, after the reporter and the server that work while it
  // exists.
  TempRuntimeDir dir;
  Served served;
  u::Reporter reporter(Options("panel"));
  logmonitor::LogMessage message;
  message.text = "paper jam";
  // Queued means accepted, not delivered; what arrived is checked after Flush.
  EXPECT_EQ(reporter.notifyFirst(), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logMessage(message), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logLicenses(u::LicenseList{licenses::Stapling}), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logSettings(u::SettingsList{"duplex=on"}), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logAccessories(u::AccessoiryList{systemconfig::Finisher}), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logProductInformation(u::ProductInformationList{"model 7"}), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logInstallationInformation(u::InstallationInformation("site A")), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.logWorkflowInformation(u::WorkflowInformation("scan to mail")), u::ReportStatus::Queued);
  // The text is 7 characters, a zero and 4 more, hence 12. Without the explicit length it would
  // end at the zero.
  EXPECT_EQ(reporter.logUiAction(u::UiAction(std::string("touch: \0Copy", 12))), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.notifyLast(), u::ReportStatus::Queued);
  EXPECT_EQ(reporter.notifyServer(), u::ReportStatus::Queued);
  ASSERT_TRUE(reporter.Flush(10s));

  const std::vector<RecordingServer::Received> got = served.server->Reports();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"notifyFirst", ""},
      {"logMessage", "paper jam"},
      {"logLicenses", u::ToString(u::LicenseList{licenses::Stapling})},
      {"logSettings", u::ToString(u::SettingsList{"duplex=on"})},
      {"logAccessories", u::ToString(u::AccessoiryList{systemconfig::Finisher})},
      {"logProductInformation", u::ToString(u::ProductInformationList{"model 7"})},
      {"logInstallationInformation", "site A"},
      {"logWorkflowInformation", "scan to mail"},
      {"logUiAction", std::string("touch: \0Copy", 12)},
      {"notifyLast", ""},
      {"notifyServer", ""},
  };
  // Stops the test on a size mismatch, because the loop indexes both lists with the same i.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].call, expected[i].first) << i;
    EXPECT_EQ(got[i].text, expected[i].second) << i;
    if (got[i].call != "notifyServer") {
      EXPECT_EQ(got[i].client, "panel") << i;
    }
  }
  const u::ReporterCounters c = reporter.Counters();
  EXPECT_EQ(c.queued, expected.size());
  EXPECT_EQ(c.delivered, expected.size());
  EXPECT_EQ(c.pending, 0u);
  // The counters are unsigned, so a sum of zero shows in one check that none of them moved.
  EXPECT_EQ(c.resent + c.dropped + c.refused + c.reconnects + c.spooled + c.recovered, 0u);
  EXPECT_EQ(served.server->Registrations(), 1);
}

TEST(Reporter, KeepsReportsWhileNoServerIsThereAndDeliversThemOnceOneComes) {
  TempRuntimeDir dir;
  // Captures from before the reporter exists, so its first diagnostic about the missing server is
  // not missed.
  dus::ScopedCapture capture;
  u::Reporter reporter(Options("early"));
  constexpr long kReports = 200;
  for (long i = 0; i < kReports; ++i) ASSERT_EQ(reporter.logUiAction(u::UiAction("r" + std::to_string(i))), u::ReportStatus::Queued);
  // Nobody can take the reports, so Flush gives up after its 100 ms and leaves all 200 in the
  // queue.
  EXPECT_FALSE(reporter.Flush(100ms));
  EXPECT_EQ(reporter.Counters().pending, static_cast<std::uint64_t>(kReports));
  EXPECT_EQ(reporter.Counters().delivered, 0u);

  // The reporter is not told about the server; it has to find it through its own retries.
  Served served;
  ASSERT_TRUE(reporter.Flush(10s));
  long duplicates = 0;
  EXPECT_EQ(CheckInOrder(served.server->Texts("early"), "r", kReports, &duplicates), "");
  // Nothing could be sent during the outage, so there is nothing to send twice.
  EXPECT_EQ(duplicates, 0);
  // One diagnostic for the outage and one when delivery resumed, not one
  // per attempt.
  EXPECT_EQ(CountFatal(capture, "cannot deliver to the usage-log server"), 1u);
  EXPECT_EQ(CountFatal(capture, "delivering to the usage-log server again"), 1u);
}

TEST(Reporter, ReconnectsAndRegistersAgainWhenTheServerGoesAndComesBack) {
  TempRuntimeDir dir;
  // The same object is served again after each stop, so its list and its registration count run
  // across all rounds.
  auto server = std::make_shared<RecordingServer>();
  RecordingServer::Serve(server);
  u::Reporter reporter(Options("again"));
  constexpr long kReports = 3000;
  long made = 0;
  for (int round = 0; round < 3; ++round) {
    // made runs on through the rounds, giving the numbers 0 to 2999 without a break for
    // CheckInOrder.
    for (long i = 0; i < kReports / 3; ++i, ++made) reporter.logUiAction(u::UiAction("a" + std::to_string(made)));
    // The server goes once this round's reports are on their way.
    const std::uint64_t before = static_cast<std::uint64_t>(round) * (kReports / 3);
    // before is what the earlier rounds made, for example 1000 in round 1, so a larger delivered
    // count means this round's reports have begun to arrive. The wait is bounded at 1000 steps of
    // 10 ms, and the stop then tends to hit a queue still being sent.
    for (int wait = 0; wait < 1000 && reporter.Counters().delivered <= before; ++wait) std::this_thread::sleep_for(10ms);
    RecordingServer::Stop();
    RecordingServer::Serve(server);
  }
  ASSERT_TRUE(reporter.Flush(20s));
  RecordingServer::Stop();
  long duplicates = 0;
  EXPECT_EQ(CheckInOrder(server->Texts("again"), "a", kReports, &duplicates), "");
  const u::ReporterCounters c = reporter.Counters();
  // A report counts as delivered once, however often it had to be sent.
  EXPECT_EQ(c.delivered, static_cast<std::uint64_t>(kReports));
  // The three rounds deliver through three separate servings, each of which needs its own
  // registration. Another follows the last restart if reports are still left then.
  EXPECT_GE(server->Registrations(), 3);
  // The first connection registers too but is no reconnect, hence the 1.
  EXPECT_EQ(c.reconnects + 1, static_cast<std::uint64_t>(server->Registrations()));
  // A resent report is a duplicate just when its first copy had been stored before the connection
  // broke, so resends may outnumber duplicates.
  EXPECT_LE(static_cast<std::uint64_t>(duplicates), c.resent);
  std::cout << "[ reporter ] " << c.reconnects << " reconnects, " << c.resent << " resent, " << duplicates
            << " duplicates stored\n";
}

// The bound and its two policies, while no server takes anything.
TEST(Reporter, QueueBoundHoldsUnderEveryPolicy) {
  TempRuntimeDir dir;
  constexpr std::size_t kLimit = 4096;
  const std::string text(36, 'x');  // 40 bytes encoded, 104 with the overhead
  // Length prefix, text and the queue's overhead per report: 4 + 36 + 64 = 104. The limit of 4096
  // holds 39 of them (4056 bytes), and the 40 bytes left cannot take another.
  const std::size_t cost = 4 + text.size() + 64;
  const std::size_t fits = kLimit / cost;

  struct Case {
    const char* name;
    u::WhenQueueFull policy;
    std::chrono::milliseconds wait;
    u::ReportStatus past;  // what the report past the bound gets
  };
  for (const Case& c : {Case{"refuse at once", u::WhenQueueFull::Wait, 0ms, u::ReportStatus::QueueFull},
                        Case{"wait, then refuse", u::WhenQueueFull::Wait, 50ms, u::ReportStatus::QueueFull},
                        Case{"drop the oldest", u::WhenQueueFull::DropOldest, 0ms, u::ReportStatus::Queued}}) {
    SCOPED_TRACE(c.name);
    // The close timeout of zero replaces the 5 s from Options, as the queued reports have no
    // server to go to and waiting for them would gain nothing.
    u::Reporter reporter(Options("bound").queueLimitBytes(kLimit).whenQueueFull(c.policy, c.wait).closeTimeout(0ms));
    for (std::size_t i = 0; i < fits; ++i) ASSERT_EQ(reporter.logUiAction(u::UiAction(text)), u::ReportStatus::Queued) << i;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(reporter.logUiAction(u::UiAction(text)), c.past);
    const auto waited = Clock::now() - start;
    // Checks a lower bound alone; a busy machine can stretch the wait by any amount.
    if (c.wait > 0ms) {
      EXPECT_GE(waited, c.wait);
    }
    const u::ReporterCounters counters = reporter.Counters();
    // The count is the same under both policies: a refused report never enters, and a dropped one
    // makes room for exactly one of equal size.
    EXPECT_EQ(counters.pending, fits);
    EXPECT_EQ(counters.dropped, c.policy == u::WhenQueueFull::DropOldest ? 1u : 0u);
    EXPECT_EQ(counters.refused, c.policy == u::WhenQueueFull::DropOldest ? 0u : 1u);
  }
}

TEST(Reporter, DropOldestKeepsTheNewestInOrder) {
  TempRuntimeDir dir;
  u::Reporter reporter(Options("newest").queueLimitBytes(4096).whenQueueFull(u::WhenQueueFull::DropOldest, 0ms));
  constexpr long kReports = 1000;
  for (long i = 0; i < kReports; ++i) ASSERT_EQ(reporter.logUiAction(u::UiAction("n" + std::to_string(i))), u::ReportStatus::Queued);
  const u::ReporterCounters before = reporter.Counters();
  // With no server nothing is delivered, so each report is either still queued or was dropped.
  EXPECT_EQ(before.dropped + before.pending, static_cast<std::uint64_t>(kReports));
  Served served;
  ASSERT_TRUE(reporter.Flush(10s));
  const std::vector<std::string> texts = served.server->Texts("newest");
  ASSERT_EQ(texts.size(), before.pending);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The survivors are the last ones made. By the cost used in the test above, a report such as
    // n999 takes 4 + 4 + 64 = 72 bytes, so 56 fit and the first text would be n944.
    EXPECT_EQ(texts[i], "n" + std::to_string(kReports - static_cast<long>(texts.size()) + static_cast<long>(i)));
  }
}

// A report is refused when it would not fit a message: at the runtime's
// limit it goes, one byte past it is refused, and nothing is sent.
TEST(Reporter, RefusesAReportLargerThanAMessageAtOnce) {
  TempRuntimeDir dir;
  constexpr int kLimit = 2048;
  // Set before the server and the reporter are created, so the limit is in place for both.
  ScopedEnv limit("IPC2_MAX_MESSAGE_BYTES", std::to_string(kLimit));
  Served served;
  u::Reporter reporter(Options("large"));
  // Frame: type byte, 9-byte header, the record's 4-byte length, the text.
  const std::string largest(kLimit - 1 - 9 - 4, 'l');
  // The largest text is 2048 - 1 - 9 - 4 = 2034 bytes; one more makes a frame of 2049. The
  // oversized report goes first, so if it had been queued it would show up in front of the other
  // in Texts.
  EXPECT_EQ(reporter.logUiAction(u::UiAction(largest + "x")), u::ReportStatus::TooLarge);
  EXPECT_EQ(reporter.logUiAction(u::UiAction(largest)), u::ReportStatus::Queued);
  ASSERT_TRUE(reporter.Flush(10s));
  EXPECT_EQ(served.server->Texts("large"), std::vector<std::string>{largest});
  EXPECT_EQ(reporter.Counters().refused, 1u);
}

TEST(Reporter, CloseRefusesLaterReportsAndCountsWhatWasNotDelivered) {
  TempRuntimeDir dir;
  dus::ScopedCapture capture;
  u::Reporter reporter(Options("closing"));
  for (int i = 0; i < 5; ++i) reporter.logUiAction(u::UiAction("c"));
  const Clock::time_point start = Clock::now();
  // No server is running, so the 50 ms pass and the five reports are given up.
  EXPECT_FALSE(reporter.Close(50ms));
  // The time passed to Close counts here, not the 5 s of closeTimeout from Options.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(reporter.logUiAction(u::UiAction("late")), u::ReportStatus::Closed);
  // Closing again does not turn the result into success, since the reports stay undelivered.
  EXPECT_FALSE(reporter.Close(0ms));
  const u::ReporterCounters c = reporter.Counters();
  // Reports accepted but given up count as dropped; the one offered after Close was never accepted
  // and counts as refused.
  EXPECT_EQ(c.dropped, 5u);
  EXPECT_EQ(c.pending, 0u);
  EXPECT_EQ(c.refused, 1u);
  // One diagnostic, although Close was called twice.
  EXPECT_EQ(CountFatal(capture, "5 report(s) were not delivered"), 1u);
}

TEST(Reporter, RefusesAServerOfAnotherProtocolChecksumAndKeepsTheReports) {
  TempRuntimeDir dir;
  dus::ScopedCapture capture;
  auto other = std::make_shared<RecordingServer>();
  RecordingServer::ServeWithChecksum(other, "00000000000000000000000000000000");
  u::Reporter reporter(Options("careful"));
  for (int i = 0; i < 10; ++i) reporter.logUiAction(u::UiAction("k" + std::to_string(i)));
  // With a backoff of at most 50 ms, this leaves time for several attempts, yet one diagnostic is
  // expected below.
  EXPECT_FALSE(reporter.Flush(300ms));
  // The mismatch must be noticed before registerClient is reached, so this server sees neither a
  // registration nor a report.
  EXPECT_EQ(other->Registrations(), 0);
  EXPECT_TRUE(other->Reports().empty());
  EXPECT_EQ(reporter.Counters().pending, 10u);
  EXPECT_EQ(CountFatal(capture, "protocol checksum '00000000000000000000000000000000'"), 1u);
  // Takes the mismatched server away before the right one is served; the reporter must then
  // deliver the reports it kept.
  RecordingServer::Stop();

  Served right;
  ASSERT_TRUE(reporter.Flush(10s));
  long duplicates = 0;
  EXPECT_EQ(CheckInOrder(right.server->Texts("careful"), "k", 10, &duplicates), "");
}

// Many threads report at once; each thread's reports stay in its order.
TEST(Reporter, ReportsFromManyThreadsKeepEachThreadsOrder) {
  TempRuntimeDir dir;
  Served served;
  // Waiting up to 10 s lets a full queue slow the threads down instead of refusing. The threads do
  // not look at the status; a refused report would show as a gap in the check below.
  u::Reporter reporter(Options("threads").whenQueueFull(u::WhenQueueFull::Wait, 10s));
  constexpr int kThreads = 4;
  constexpr long kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (long i = 0; i < kEach; ++i) reporter.logSettings(u::SettingsList{"t" + std::to_string(t), std::to_string(i)});
    });
  }
  // All reports must have been handed over before Flush, which could otherwise finish while
  // threads are still adding.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(reporter.Flush(20s));
  std::vector<long> next(kThreads, 0);
  for (const std::string& text : served.server->Texts("threads", "logSettings")) {
    // Relies on the ToString form having the t at index 1 and the thread number as one digit at
    // index 2, so kThreads must not exceed 10. The range is asserted before t is used as an index.
    const int t = text[2] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Compares with the next number due for this thread alone, so the threads may interleave
    // freely while a gap, a repeat or a swap within one of them fails.
    EXPECT_EQ(text, u::ToString(u::SettingsList{"t" + std::to_string(t), std::to_string(next[t])}));
    ++next[t];
  }
  // Catches reports lost at the end of a thread's run, which leave no gap for the loop above to
  // notice.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << t;
}

}  // namespace
