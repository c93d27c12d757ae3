/*
 * Reads the dus environment variables into one Settings object that all callers share.
 */
#include "settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace dus::detail {

int ParseTraceLevel(const char* text) {
  if (text == nullptr) return 0;
  // strtol leaves errno alone on success, so an old ERANGE would pass for an overflow.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  // Trailing blanks are skipped by now, so "5 " gives 5 but "5x" gives 0.
  return *end == '\0' ? static_cast<int>(value) : 0;
}

const Settings& GetSettings() {
  static const Settings* const settings = [] {
    auto* read = new Settings;
    read->traceLevel = ParseTraceLevel(std::getenv("DUS_TRACE_LEVEL"));
    if (const char* file = std::getenv("DUS_LOG_FILE")) read->logFile = file;
    const char* abort = std::getenv("DUS_ABORT_ON_FATAL");
    read->abortOnFatal = abort != nullptr && std::strcmp(abort, "1") == 0;
    return read;
  }();
  return *settings;
}

}  // namespace dus::detail
