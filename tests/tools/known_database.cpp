/*
 * Builds a small database with fixed content by making reports in memory and handing them to the
 * server's own store. The helpers each start from a bare report of a kind and fill the one field
 * that kind uses, while times come from ISO text converted to microseconds. Ids follow from the
 * order of the calls: the first report added is 1, the first session opened is 1. Inserting,
 * dropping or moving a call therefore shifts the ids that tests expect and the table in the
 * header.
 */
#include "known_database.h"

#include <stdexcept>

#include <usagelog/timetext.h>

#include "reportstore.h"

namespace usagelog::test {

std::int64_t At(const std::string& isoTime) {
  std::int64_t micros;
  // Throws so that a mistyped constant stops the test at once; without this the uninitialised
  // value would be returned.
  if (!ParseTime(isoTime, &micros)) throw std::invalid_argument("not a time: " + isoTime);
  return micros;
}

Report Notification(ReportKind kind) {
  Report report;
  report.kind = kind;
  return report;
}

Report Described(ReportKind kind, std::string description) {
  Report report = Notification(kind);
  report.description = std::move(description);
  return report;
}

Report Listed(ReportKind kind, std::vector<std::string> strings) {
  Report report = Notification(kind);
  report.strings = std::move(strings);
  return report;
}

Report Numbered(ReportKind kind, std::vector<int> numbers) {
  Report report = Notification(kind);
  report.numbers = std::move(numbers);
  return report;
}

Report Logged(logmonitor::Severity severity, std::string source, int code, std::string text, std::int64_t time) {
  Report report = Notification(ReportKind::Message);
  report.message.severity = severity;
  report.message.source = std::move(source);
  report.message.code = code;
  report.message.text = std::move(text);
  report.message.time.microseconds = time;
  return report;
}

void WriteKnownDatabase(const std::string& path) {
  using logmonitor::Severity;
  ReportStore store(path, SyncMode::Normal);
  const std::int64_t panel = store.OpenSession("panel", At("2026-12-20T08:00:00Z"));
  store.Add(panel, Notification(ReportKind::NotifyFirst), At("2026-12-20T08:00:01Z"));
  store.Add(panel, Described(ReportKind::UiAction, "touch: Copy"), At("2026-12-20T08:00:02Z"));
  store.Add(panel, Described(ReportKind::UiAction, "touch: Copy"), At("2026-12-20T08:00:03Z"));
  store.Add(panel, Numbered(ReportKind::Licenses, {0, 1}), At("2026-12-20T08:01:00Z"));
  // The message carries its own time, one second before the store receives it, so a mix-up of the
  // two times shows in results.
  store.Add(panel, Logged(Severity::Error, "tray2", 41, "paper jam", At("2026-12-20T08:59:59Z")),
            At("2026-12-20T09:00:00Z"));
  store.EndSession(panel, At("2026-12-20T10:00:00Z"));

  const std::int64_t scanner = store.OpenSession("scanner", At("2026-12-21T10:00:00Z"));
  store.Add(scanner, Described(ReportKind::Workflow, "scan, 3 pages"), At("2026-12-21T10:00:01Z"));
  store.Add(scanner, Listed(ReportKind::Settings, {"duplex=on", "a,b \"q\"\nline2"}), At("2026-12-21T10:00:02Z"));
  store.Add(scanner, Numbered(ReportKind::Accessories, {3, 6}), At("2026-12-21T10:00:03Z"));
  // Belongs to no session although the scanner's is open at that moment.
  store.Add(std::nullopt, Notification(ReportKind::NotifyServer), At("2026-12-21T11:00:00Z"));
  store.EndSession(scanner, At("2026-12-21T12:00:00Z"));

  // Has no matching EndSession, so it is still marked open after the store closes; the pruning
  // tests rely on that.
  const std::int64_t panelAgain = store.OpenSession("panel", At("2026-12-22T07:00:00Z"));
  store.Add(panelAgain, Described(ReportKind::UiAction, "touch: Stop"), At("2026-12-22T07:00:01Z"));
  store.Add(panelAgain, Described(ReportKind::UiAction, "touch: Copy"), At("2026-12-22T07:00:02Z"));
  store.Add(panelAgain, Logged(Severity::Warning, "finisher", 2107, "staples low", At("2026-12-22T07:29:00Z")),
            At("2026-12-22T07:30:00Z"));

  // Neither this client name nor report 14 is valid UTF-8, which makes readers handle raw bytes.
  const std::int64_t odd = store.OpenSession("\xff\xfe", At("2026-12-22T08:00:00Z"));
  store.Add(odd, Described(ReportKind::Installation, "site,\"B\"\n2"), At("2026-12-22T08:00:01Z"));
  store.Add(odd, Described(ReportKind::Workflow, "\xc3\x28"), At("2026-12-22T08:00:02Z"));
  store.Add(odd, Notification(ReportKind::NotifyLast), At("2026-12-22T08:00:03Z"));
  store.EndSession(odd, At("2026-12-22T09:00:00Z"));
  store.Close();
}

}  // namespace usagelog::test
