#include "batch.h"

#include <chrono>

#include <ipc2/ipc2.h>
#include <usagelog/exitcodes.h>
#include <usagelog/jsonform.h>
#include <usagelog/reportclient.h>

namespace usagelog {
namespace {

using Clock = std::chrono::steady_clock;

// Shows "sent N reports" once a batch has run for a while, at most a few
// times a second, and ends the line when the batch ends.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) err_ << "\n" << std::flush;
  }
  void Sent(std::uint64_t sent) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    err_ << "\rusagelog-report: sent " << sent << " reports" << std::flush;
  }
  void Done(std::uint64_t sent) {
    if (shown_) err_ << "\rusagelog-report: sent " << sent << " reports" << std::flush;
  }

 private:
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_, last_;
};

bool IsBlank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

BatchResult RunBatch(std::istream& in, const std::function<void(const Report&)>& send, std::ostream& err,
                     bool progress) {
  BatchResult result;
  Progress shown(err, progress);
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (IsBlank(line)) continue;
    Report report;
    try {
      report = ReportFromJsonText(line);
    } catch (const FormError& e) {
      shown.Done(result.sent);
      err << "usagelog-report: batch line " << number << ": " << e.what() << " (" << result.sent
          << " report(s) before it were sent, none after)\n";
      result.exitCode = kExitUsage;
      result.stoppedAt = number;
      return result;
    }
    try {
      send(report);
    } catch (const vorn::proglibs::ipc2::ConnectError& e) {
      err << "usagelog-report: server not reachable: " << e.what() << "\n";
      result.exitCode = kExitUnreachable;
      result.stoppedAt = number;
      return result;
    } catch (const vorn::proglibs::ipc2::StreamError& e) {
      // Refused before anything was sent: larger than the message limit.
      shown.Done(result.sent);
      err << "usagelog-report: batch line " << number << ": the report cannot be sent (" << e.what() << ") ("
          << result.sent << " report(s) before it were sent, none after)\n";
      result.exitCode = kExitUsage;
      result.stoppedAt = number;
      return result;
    } catch (const ConnectionLost& e) {
      shown.Done(result.sent);
      err << "usagelog-report: batch line " << number << ": " << e.what() << " (" << result.sent
          << " report(s) before it were acknowledged)\n";
      result.exitCode = kExitUnreachable;
      result.stoppedAt = number;
      return result;
    }
    ++result.sent;
    shown.Sent(result.sent);
  }
  shown.Done(result.sent);
  if (in.bad()) {
    err << "usagelog-report: reading the batch failed after line " << number << "\n";
    result.exitCode = kExitFailure;
    result.stoppedAt = number;
  }
  return result;
}

}  // namespace usagelog
