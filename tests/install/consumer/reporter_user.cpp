// Uses the reporter alone: a report queued while no server is reachable is
// counted and, without a spool, dropped when the reporter closes; a spool
// that cannot be made throws the reporter's own error type across the
// library boundary.
#include <stdlib.h>

#include <chrono>
#include <cstdio>

#include <dus/dus.h>
#include <ulogi/reporter.h>

namespace ulogi = vorn::iface::ulogi;

int main() {
  // Nothing serves here, so nothing is ever delivered.
  ::setenv("IPC2_RUNTIME_DIR", "/nonexistent/ulogi-reporter-check", 1);
  dus::ScopedCapture capture;
  ulogi::Reporter reporter(ulogi::ReporterOptions("reporter_user").closeTimeout(std::chrono::milliseconds(0)));
  if (reporter.logUiAction(ulogi::UiAction("installed")) != ulogi::ReportStatus::Queued) {
    std::fprintf(stderr, "reporter_user: a report was not queued\n");
    return 1;
  }
  reporter.Close(std::chrono::milliseconds(50));
  const ulogi::ReporterCounters counters = reporter.Counters();
  if (counters.queued != 1 || counters.dropped != 1 || counters.delivered != 0) {
    std::fprintf(stderr, "reporter_user: expected 1 queued and 1 dropped, got %llu and %llu\n",
                 static_cast<unsigned long long>(counters.queued), static_cast<unsigned long long>(counters.dropped));
    return 1;
  }
  try {
    ulogi::Reporter spooling(ulogi::ReporterOptions("reporter_user").spoolPath("/nonexistent/dir/reports.spool"));
    std::fprintf(stderr, "reporter_user: a spool in a missing directory was accepted\n");
    return 1;
  } catch (const ulogi::ReporterError&) {
  }
  std::puts("reporter_user: ok");
  return 0;
}
