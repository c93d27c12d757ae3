// The batch mode of usagelog-report: one report per line of JSON (the
// objects usagelog-query -o jsonl prints), handed in order to a sink that
// delivers them (the reporter, see batchsink.h).
//
// Blank lines are skipped. The first line that is not a valid report, or
// whose report is larger than a message may be, stops the batch: the
// reports before it are delivered first, none after it is. A sink that
// gives up (the server took nothing for its wait) stops it too.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include <usagelog/report.h>

namespace usagelog {

// Where a batch's reports go.
class BatchSink {
 public:
  enum class Taken {
    Queued,    // it will be delivered
    TooLarge,  // larger than a message may be: not sent
    GaveUp,    // the server took nothing for the sink's wait: not queued
  };
  virtual ~BatchSink();
  // Queues one report, waiting for room while the server takes reports.
  virtual Taken Queue(const Report& report) = 0;
  // Waits until every queued report is delivered (true), or the server
  // took nothing for the sink's wait (false); calls `tick` a few times a
  // second meanwhile.
  virtual bool Finish(const std::function<void()>& tick) = 0;
  // Reports delivered so far.
  virtual std::uint64_t Delivered() const = 0;
  // "10s": the sink's wait, for messages.
  virtual std::string WaitText() const = 0;
};

struct BatchResult {
  int exitCode = 0;
  std::uint64_t queued = 0;
  std::uint64_t delivered = 0;
  // The line that stopped the batch; 0 when it ran to its end.
  std::uint64_t stoppedAt = 0;
};

// Reads `in` and hands each report to `sink`. Errors are written to `err`
// naming the line. With `progress`, a progress line (delivered, rate, time
// left when `total`, the number of reports in the input, is known) is kept
// up to date on `err` for a terminal. Throws what the sink throws
// (ipc2::ConnectError when no server is reachable at the start).
BatchResult RunBatch(std::istream& in, BatchSink& sink, std::ostream& err, bool progress,
                     std::uint64_t total = 0);

// The number of lines of `in` that are not blank, read to its end.
std::uint64_t CountReports(std::istream& in);

}  // namespace usagelog
