/*
 * Turns each call of a client into a stored record under the session's id, and counts live
 * sessions for shutdown. Calls with one item or none build a Report and pass through Store; calls
 * with a list become JSON text and go to AddList directly. The count rises in the constructor and
 * falls as the destructor's last step, after it has tried to store the session's end.
 */
#include "storingsession.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <usagelog/listjson.h>
#include <usagelog/timetext.h>

#include "reportstore.h"

namespace usagelog {
namespace {

Report Notification(ReportKind kind) {
  Report report;
  report.kind = kind;
  return report;
}

Report Described(ReportKind kind, std::string description) {
  Report report;
  report.kind = kind;
  report.description = std::move(description);
  return report;
}


}  // namespace

void SessionCounter::Added() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_;
}

void SessionCounter::Removed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --live_;
  }
  // Notified after the lock is released, so a woken waiter does not at once block on the mutex.
  changed_.notify_all();
}

bool SessionCounter::WaitUntilNone(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before any waiting, so with no sessions this returns true even for a
  // timeout of 0. It is tested again at each wake-up and at the timeout, so a spurious wake-up
  // does not end the wait early.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return live_ <= 0; });
}

int SessionCounter::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

StoringSession::StoringSession(std::shared_ptr<ReportStore> store, std::shared_ptr<SessionCounter> counter,
                               std::int64_t id)
    : store_(std::move(store)), counter_(std::move(counter)), id_(id) {
  counter_->Added();
}

StoringSession::~StoringSession() {
  // An exception leaving a destructor would end the process, so a failure here is only printed.
  try {
    store_->EndSession(id_, NowMicros());
  } catch (const std::exception& e) {
    // The store closed first (a shutdown that could not wait): the session
    // stays open in the database and the next start marks it abandoned.
    std::fprintf(stderr, "usagelog-server: end of session %lld not stored: %s\n", static_cast<long long>(id_),
                 e.what());
  }
  // Must follow EndSession, because a waiter may close the store once the count reaches 0. It also
  // runs after a failed EndSession; otherwise WaitUntilNone would use up its whole timeout on a
  // session already gone.
  counter_->Removed();
}

void StoringSession::Store(const Report& report, std::int64_t received) { store_->Add(id_, report, received); }

void StoringSession::notifyFirst() { Store(Notification(ReportKind::NotifyFirst), NowMicros()); }

void StoringSession::notifyLast() { Store(Notification(ReportKind::NotifyLast), NowMicros()); }

void StoringSession::logMessage(const logmonitor::LogMessage& message) {
  // Taken before the message is copied, so the stored time does not include that work; the list
  // calls likewise read the clock before building their JSON.
  const std::int64_t received = NowMicros();
  Report report;
  report.kind = ReportKind::Message;
  report.message = message;
  Store(report, received);
}

void StoringSession::logLicenses(const ulogi::LicenseList& licenses) {
  const std::int64_t received = NowMicros();
  store_->AddList(id_, ReportKind::Licenses, NumberListJson(ReportKind::Licenses, licenses), received);
}

void StoringSession::logSettings(const ulogi::SettingsList& settings) {
  const std::int64_t received = NowMicros();
  // The list goes straight into its stored text: a copy of millions of
  // tiny elements would cost many times the request.
  store_->AddList(id_, ReportKind::Settings, StringListJson(settings), received);
}

void StoringSession::logAccessories(const ulogi::AccessoiryList& accessories) {
  const std::int64_t received = NowMicros();
  store_->AddList(id_, ReportKind::Accessories, NumberListJson(ReportKind::Accessories, accessories),
                  received);
}

void StoringSession::logProductInformation(const ulogi::ProductInformationList& information) {
  const std::int64_t received = NowMicros();
  store_->AddList(id_, ReportKind::Product, StringListJson(information), received);
}

void StoringSession::logInstallationInformation(const ulogi::InstallationInformation& information) {
  const std::int64_t received = NowMicros();
  Store(Described(ReportKind::Installation, information.getDescription()), received);
}

void StoringSession::logWorkflowInformation(const ulogi::WorkflowInformation& information) {
  const std::int64_t received = NowMicros();
  Store(Described(ReportKind::Workflow, information.getDescription()), received);
}

void StoringSession::logUiAction(const ulogi::UiAction& action) {
  const std::int64_t received = NowMicros();
  Store(Described(ReportKind::UiAction, action.getDescription()), received);
}

}  // namespace usagelog
