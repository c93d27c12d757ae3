// StoringSession: the server's IServerSession, one per registered client.
// Every operation stores its report through the ReportStore and returns
// only once it is committed; the destructor, run when the client releases
// the session or its connection ends, records the session's end.
//
// Threading: the runtime calls one session from its connection's thread,
// one call at a time. Store failures throw StoreError out of the call (the
// client's call then fails); the destructor never throws.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <ulogi/ulogi.h>
#include <usagelog/report.h>

namespace usagelog {

class ReportStore;
class SessionCounter;

namespace ulogi = vorn::iface::ulogi;

class StoringSession final : public ulogi::IServerSession {
 public:
  StoringSession(std::shared_ptr<ReportStore> store, std::shared_ptr<SessionCounter> counter, std::int64_t id);
  ~StoringSession() override;

  StoringSession(const StoringSession&) = delete;
  StoringSession& operator=(const StoringSession&) = delete;

  void notifyFirst() override;
  void logMessage(const logmonitor::LogMessage& message) override;
  void logLicenses(const ulogi::LicenseList& licenses) override;
  void logSettings(const ulogi::SettingsList& settings) override;
  void logAccessories(const ulogi::AccessoiryList& accessories) override;
  void logProductInformation(const ulogi::ProductInformationList& information) override;
  void logInstallationInformation(const ulogi::InstallationInformation& information) override;
  void logWorkflowInformation(const ulogi::WorkflowInformation& information) override;
  void logUiAction(const ulogi::UiAction& action) override;
  void notifyLast() override;

  std::int64_t id() const { return id_; }

 private:
  void Store(const Report& report, std::int64_t received);

  std::shared_ptr<ReportStore> store_;
  std::shared_ptr<SessionCounter> counter_;
  std::int64_t id_;
};

// Counts the live sessions, so that shutdown can wait until every session
// has recorded its end before the store closes.
class SessionCounter {
 public:
  void Added();
  void Removed();
  // True when no session is left; false when `timeoutMs` passed first.
  bool WaitUntilNone(int timeoutMs);
  int live() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int live_ = 0;
};

}  // namespace usagelog
