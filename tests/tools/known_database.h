// A usage-log database of known content for the query tool's tests,
// written through the server's own store (the real schema and encoding)
// with chosen times, so filters, formats and summaries can be checked
// against exact expectations.
//
// Fifteen reports over three days (UTC), ids 1 to 15:
//   2026-12-20  session 1 "panel":    1 notify-first, 2-3 ui-action "touch: Copy",
//                                     4 licenses [ColorPrinting, Stapling],
//                                     5 message Error tray2 #41 "paper jam"
//   2026-12-21  session 2 "scanner":  6 workflow "scan, 3 pages",
//                                     7 settings ["duplex=on", "a,b \"q\"\nline2"],
//                                     8 accessories [Finisher, Scanner]
//               no session:           9 notify-server
//   2026-12-22  session 3 "panel":    10 ui-action "touch: Stop", 11 ui-action "touch: Copy",
//                                     12 message Warning finisher #2107 "staples low"
//               session 4 "\xff\xfe": 13 installation "site,\"B\"\n2",
//                                     14 workflow "\xc3\x28", 15 notify-last
// Session 3 stays open; the others are closed.
#pragma once

#include <cstdint>
#include <string>

#include <usagelog/report.h>

namespace usagelog::test {

// Writes the database at `path` (which must not exist yet).
void WriteKnownDatabase(const std::string& path);

// A time of the known content: "2026-12-20T08:00:01Z" and the like.
std::int64_t At(const std::string& isoTime);

Report Described(ReportKind kind, std::string description);
Report Listed(ReportKind kind, std::vector<std::string> strings);
Report Numbered(ReportKind kind, std::vector<int> numbers);
Report Logged(logmonitor::Severity severity, std::string source, int code, std::string text, std::int64_t time);
Report Notification(ReportKind kind);

}  // namespace usagelog::test
