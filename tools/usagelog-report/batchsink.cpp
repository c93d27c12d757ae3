/*
 * Maps each report of a batch to the matching call on a ulogi Reporter and judges from the
 * reporter's delivered count whether the server still takes anything. Queue builds the reporter on
 * its first call and tries again while the queue is full; Finish then flushes in short slices.
 * Both rely on StillTaking, which keeps the last count and the time of the last progress for them
 * and needs the reporter to exist.
 */
#include "batchsink.h"

#include <cstdio>
#include <utility>

#include <ulogi/ulogi.h>
#include <usagelog/reportclient.h>

namespace usagelog {

namespace ulogi = vorn::iface::ulogi;
using namespace std::chrono_literals;

namespace {

template <class List, class Element>
List ListOf(const std::vector<int>& numbers) {
  List list;
  for (const int n : numbers) list.push_back(static_cast<Element>(n));
  return list;
}

ulogi::ReportStatus QueueOn(ulogi::Reporter& r, const Report& report) {
  switch (report.kind) {
    case ReportKind::Message:
      return r.logMessage(report.message);
    case ReportKind::Licenses:
      return r.logLicenses(ListOf<ulogi::LicenseList, ulogi::licenses::LicenseName>(report.numbers));
    case ReportKind::Settings:
      return r.logSettings(ulogi::SettingsList(report.strings.begin(), report.strings.end()));
    case ReportKind::Accessories:
      return r.logAccessories(ListOf<ulogi::AccessoiryList, ulogi::systemconfig::ModuleType>(report.numbers));
    case ReportKind::Product:
      return r.logProductInformation(ulogi::ProductInformationList(report.strings.begin(), report.strings.end()));
    case ReportKind::Installation:
      return r.logInstallationInformation(ulogi::InstallationInformation(report.description));
    case ReportKind::Workflow:
      return r.logWorkflowInformation(ulogi::WorkflowInformation(report.description));
    case ReportKind::UiAction:
      return r.logUiAction(ulogi::UiAction(report.description));
    case ReportKind::NotifyFirst:
      return r.notifyFirst();
    case ReportKind::NotifyLast:
      return r.notifyLast();
    case ReportKind::NotifyServer:
      return r.notifyServer();
  }
  // Reached only by a kind that has no case above. TooLarge ends the loop in Queue at once, where
  // QueueFull would be retried until the wait runs out.
  return ulogi::ReportStatus::TooLarge;
}

}  // namespace

ReporterSink::ReporterSink(std::string clientName, std::chrono::microseconds wait)
    : clientName_(std::move(clientName)), wait_(wait) {}

ReporterSink::~ReporterSink() {
  if (reporter_) reporter_->Close(0ms);
}

// The wait runs from the last time the count was seen to change, not from the start of the call.
// With a wait of 10 s, progress noticed at 8 s moves the limit to 18 s, so a slow server does not
// end the batch.
bool ReporterSink::StillTaking() {
  const std::uint64_t delivered = reporter_->Counters().delivered;
  const auto now = std::chrono::steady_clock::now();
  if (delivered != lastDelivered_) {
    lastDelivered_ = delivered;
    lastProgress_ = now;
  }
  return now - lastProgress_ < wait_;
}

BatchSink::Taken ReporterSink::Queue(const Report& report) {
  if (!reporter_) {
    // No server at all, or one of another protocol, ends the batch at once
    // (ipc2::ConnectError, WrongServer pass out).
    ReportClient probe(clientName_);
    reporter_ = std::make_unique<ulogi::Reporter>(
        ulogi::ReporterOptions(clientName_).whenQueueFull(ulogi::WhenQueueFull::Wait, 250ms).closeTimeout(0ms));
    // Without this the clock would still hold its default time, and the first full queue could
    // look like a wait long past.
    lastProgress_ = std::chrono::steady_clock::now();
  }
  for (;;) {
    switch (QueueOn(*reporter_, report)) {
      case ulogi::ReportStatus::Queued:
        return Taken::Queued;
      case ulogi::ReportStatus::TooLarge:
        return Taken::TooLarge;
      case ulogi::ReportStatus::QueueFull:
      case ulogi::ReportStatus::Closed:
        if (!StillTaking()) return Taken::GaveUp;
        break;
    }
  }
}

bool ReporterSink::Finish(const std::function<void()>& tick) {
  if (!reporter_) return true;
  // Queue updates the clock only when a report could not be queued, so it may be old by now.
  lastProgress_ = std::chrono::steady_clock::now();
  for (;;) {
    if (reporter_->Flush(250ms)) return true;
    tick();
    if (!StillTaking()) return false;
  }
}

std::uint64_t ReporterSink::Delivered() const { return reporter_ ? reporter_->Counters().delivered : 0; }

std::string ReporterSink::WaitText() const {
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(wait_).count() / 1000.0;
  char text[32];
  // %g drops trailing zeros: 10000 ms gives "10 s", 1500 ms gives "1.5 s".
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

}  // namespace usagelog
