// A LogMessage from its five fields in wire order, for tables of test cases.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <logmonitor/logmonitor.h>

namespace ulogi_test {

inline vorn::iface::logmonitor::LogMessage MakeLogMessage(std::int64_t micros,
                                                          vorn::iface::logmonitor::Severity severity,
                                                          std::string source, int code, std::string text) {
  vorn::iface::logmonitor::LogMessage message;
  message.time.microseconds = micros;
  message.severity = severity;
  message.source = std::move(source);
  message.code = code;
  message.text = std::move(text);
  return message;
}

}  // namespace ulogi_test
