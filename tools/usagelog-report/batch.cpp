/*
 * Sends a batch of reports, one JSON text per line, through a sink that queues and delivers them,
 * and shows progress meanwhile. Queuing and delivery are counted apart, because the sink may hold
 * reports that the server has not taken yet. The first line that cannot be parsed or sent stops
 * the batch, and the result records the exit code, the counts and the line where it stopped. After
 * the last line the sink is asked to finish what is still queued.
 */
#include "batch.h"

#include <chrono>
#include <cstdio>

#include <ipc2/ipc2.h>
#include <usagelog/exitcodes.h>
#include <usagelog/jsonform.h>

namespace usagelog {
namespace {

using Clock = std::chrono::steady_clock;

// The carriage return is included so that an empty line in a file with CRLF endings counts as
// blank. Counting and sending share this test, which keeps the total in step with the reports
// read.
bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// Shows "delivered N of M reports, R/s, about T s left" once a batch has
// run for a second, at most a few times a second, and ends the line when
// the batch ends.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled, std::uint64_t total)
      : err_(err), enabled_(enabled), total_(total), start_(Clock::now()), last_(start_) {}
  // Ends an open progress line on every way out of the scope, also when an exception passes
  // through.
  ~Progress() { End(); }

  void Show(std::uint64_t delivered, std::uint64_t queued) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    // The first test keeps short batches silent; the second limits updates to about four a second.
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    char line[160];
    if (total_ > 0) {
      // With 200 of 1000 delivered after 4 seconds the rate is 50/s and 16 seconds are left. The
      // std::min keeps the unsigned subtraction from wrapping when more were delivered than
      // counted.
      const double left = rate > 0 ? static_cast<double>(total_ - std::min(delivered, total_)) / rate : 0;
      std::snprintf(line, sizeof line, "delivered %llu of %llu reports, %.0f/s, about %.0f s left",
                    static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(total_), rate,
                    left);
    } else {
      std::snprintf(line, sizeof line, "delivered %llu of %llu reports read, %.0f/s",
                    static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(queued), rate);
    }
    // The carriage return goes back to the line's start to overwrite it, and the escape sequence
    // erases what remains of a longer earlier text.
    err_ << "\rusagelog-report: " << line << "\x1b[K" << std::flush;
  }
  void End() {
    if (shown_) err_ << "\n" << std::flush;
    // Makes a second call do nothing, so calling End before a message and again from the
    // destructor prints one line break.
    shown_ = false;
  }

 private:
  std::ostream& err_;
  const bool enabled_;
  const std::uint64_t total_;
  bool shown_ = false;
  const Clock::time_point start_;
  Clock::time_point last_;
};

}  // namespace

BatchSink::~BatchSink() = default;

// Reads the stream to its end, so the same stream must be rewound or opened again before it can be
// sent.
std::uint64_t CountReports(std::istream& in) {
  std::uint64_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (!IsBlank(line)) ++count;
  }
  return count;
}

BatchResult RunBatch(std::istream& in, BatchSink& sink, std::ostream& err, bool progress, std::uint64_t total) {
  BatchResult result;
  Progress shown(err, progress, total);
  const auto tick = [&] { shown.Show(sink.Delivered(), result.queued); };
  // Delivers what was queued before a line that stops the batch.
  const auto deliverEarlier = [&] {
    sink.Finish(tick);
    result.delivered = sink.Delivered();
    shown.End();
  };
  std::string line;
  // Blank lines count too, so the number in a message matches the line in the batch file.
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (IsBlank(line)) continue;
    Report report;
    try {
      report = ReportFromJsonText(line);
    } catch (const FormError& e) {
      // Reports before the bad line are still delivered, and before the message is written, so
      // that it can state their number.
      if (result.queued > 0) deliverEarlier();
      err << "usagelog-report: batch line " << number << ": " << e.what() << " (" << result.delivered
          << " report(s) before it were sent, none after)\n";
      result.exitCode = kExitUsage;
      result.stoppedAt = number;
      return result;
    }
    try {
      switch (sink.Queue(report)) {
        case BatchSink::Taken::Queued:
          ++result.queued;
          break;
        case BatchSink::Taken::TooLarge:
          deliverEarlier();
          err << "usagelog-report: batch line " << number
              << ": the report cannot be sent (larger than a message to the server may be) ("
              << result.delivered << " report(s) before it were sent, none after)\n";
          result.exitCode = kExitUsage;
          result.stoppedAt = number;
          return result;
        // Unlike the other stops, this one does not call Finish: the sink has already given up
        // waiting, so only the count so far is taken.
        case BatchSink::Taken::GaveUp:
          result.delivered = sink.Delivered();
          shown.End();
          err << "usagelog-report: batch line " << number << ": the server took no report for "
              << sink.WaitText() << "; " << result.delivered << " of " << result.queued
              << " report(s) before it were delivered\n";
          result.exitCode = kExitUnreachable;
          result.stoppedAt = number;
          return result;
      }
    } catch (const vorn::proglibs::ipc2::ConnectError& e) {
      shown.End();
      err << "usagelog-report: server not reachable: " << e.what() << "\n";
      result.exitCode = kExitUnreachable;
      result.stoppedAt = number;
      return result;
    }
    // Refreshes the progress after each queued report; Finish gets the same callback for its own
    // waiting.
    tick();
  }
  // With nothing queued, as for an empty batch, Finish is skipped and the batch counts as
  // complete.
  const bool all = result.queued == 0 || sink.Finish(tick);
  result.delivered = sink.Delivered();
  shown.End();
  // getline also fails at the normal end of input; bad() singles out a real read error. It is
  // tested after delivery, so reports read before the error are still sent, and it takes
  // precedence over an incomplete delivery.
  if (in.bad()) {
    err << "usagelog-report: reading the batch failed after line " << number << "\n";
    result.exitCode = kExitFailure;
    result.stoppedAt = number;
  } else if (!all) {
    err << "usagelog-report: the server took no report for " << sink.WaitText() << "; " << result.delivered
        << " of " << result.queued << " report(s) were delivered\n";
    result.exitCode = kExitUnreachable;
  }
  return result;
}

}  // namespace usagelog
