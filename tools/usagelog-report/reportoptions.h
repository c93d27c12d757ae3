// The command line of usagelog-report (see tools/README.md): one report
// given as a kind and its arguments, or a batch file of JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <usagelog/report.h>

namespace usagelog {

struct ReportOptions {
  std::string client = "usagelog-report";
  // Empty: the runtime's own choice (IPC2_RUNTIME_DIR, ...).
  std::string runtimeDir;
  // Set for --batch: a file name, "-" for standard input.
  std::optional<std::string> batch;
  // --wait: how long a batch waits for the server to take a report before
  // it gives up, in microseconds.
  std::int64_t waitMicros = 10'000'000;
  // The one report to send when there is no batch.
  Report report;
};

// Fills *options; returns the exit code when the program should end now
// (--help, --version, a usage error, printed to `out` or `err`).
std::optional<int> ParseReportOptions(int argc, char** argv, ReportOptions* options, std::ostream& out,
                                      std::ostream& err);

}  // namespace usagelog
