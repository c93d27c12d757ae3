// The batch mode of usagelog-report: one report per line of JSON (the
// objects usagelog-query -o jsonl prints), sent in order over one session.
//
// Blank lines are skipped. The first line that is not a valid report, or
// whose report cannot be sent (larger than the message limit), stops the
// batch: the reports before it have been sent, none after it is. A report
// that is not acknowledged stops it too.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include <usagelog/report.h>

namespace usagelog {

struct BatchResult {
  int exitCode = 0;
  std::uint64_t sent = 0;
  // The line that stopped the batch; 0 when it ran to its end.
  std::uint64_t stoppedAt = 0;
};

// Reads `in` and hands each report to `send`, which returns once it is
// acknowledged and throws ConnectionLost (or ipc2::ConnectError) otherwise.
// Errors are written to `err` naming the line. With `progress`, a progress
// line is kept up to date on `err` (for a terminal) while a long batch runs.
BatchResult RunBatch(std::istream& in, const std::function<void(const Report&)>& send, std::ostream& err,
                     bool progress);

}  // namespace usagelog
