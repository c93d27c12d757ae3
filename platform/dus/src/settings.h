// The environment settings of dus, read once on first use and kept for the
// life of the process (never freed, so output works during static
// destruction of other libraries too).
#pragma once

#include <string>

namespace dus::detail {

struct Settings {
  int traceLevel = 0;         // DUS_TRACE_LEVEL; 0 when unset or not an integer
  std::string logFile;        // DUS_LOG_FILE; empty means standard error
  bool abortOnFatal = false;  // DUS_ABORT_ON_FATAL=1
};

// The settings of this process, read from the environment on the first call.
const Settings& GetSettings();

// The trace level a DUS_TRACE_LEVEL value gives: a whole decimal integer in
// the range of int, optionally signed, with surrounding blanks; anything
// else (also an empty or missing value) gives 0.
int ParseTraceLevel(const char* text);

}  // namespace dus::detail
