// Report: one report as the tools handle it, independent of the interface's
// proxies and stubs, so that storage, JSON forms and command-line parsing
// work on one plain value.
//
// Only the member that the kind's ValueShape names is meaningful; the others
// stay empty. Enumeration values (licences, module types) are kept as their
// ints, so a value outside the enumerators passes through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <logmonitor/logmonitor.h>
#include <usagelog/reportkind.h>

namespace usagelog {

namespace logmonitor = vorn::iface::logmonitor;

struct Report {
  ReportKind kind = ReportKind::NotifyServer;
  std::string description;           // ValueShape::Description: any bytes
  std::vector<std::string> strings;  // ValueShape::Strings: any bytes each
  std::vector<int> numbers;          // ValueShape::Numbers
  logmonitor::LogMessage message;    // ValueShape::Message
};

// Same kind and same value (only the member of the kind's shape counts).
bool operator==(const Report& a, const Report& b);
bool operator!=(const Report& a, const Report& b);

// A report as the server stored it.
struct StoredReport {
  std::int64_t id = 0;
  // The session it came through; empty for notify-server, which belongs to
  // no session.
  std::optional<std::int64_t> session;
  // The session's client name; empty when there is no session.
  std::optional<std::string> client;
  // When the server received it: microseconds since the Unix epoch, UTC.
  std::int64_t received = 0;
  Report report;
};

}  // namespace usagelog
