// Reporter: reports to the usage-log server without waiting for it.
//
// A client process makes one Reporter and hands it its reports; every call
// returns at once. The report is queued and the reporter's sender thread
// delivers it through the library's own IUsagelogServer::Connect,
// registerClient and log... calls, in the order given. When the connection
// is lost the sender reconnects with a bounded, jittered backoff, registers
// again under the same client name and sends again every report not yet
// delivered. Delivery is at least once: a report is sent twice only when
// the server stored it but its answer was lost with the connection.
//
// The queue is bounded in bytes; when it is full the caller's policy holds
// (wait up to a limit, or drop the oldest report). With a spool file the
// reports not yet delivered are kept on disk as well, so the next Reporter
// on the same spool sends them first after the process was killed or ended
// while the server was away. reporter/README.md tells the delivery rules,
// the spool format and the counters.
//
// libulogi itself starts no thread and reads no setting; this library does
// both (its sender and spool threads; IPC2_MAX_MESSAGE_BYTES for the
// largest report). Diagnostics go through dus under the tag "ULOGI".
//
// Threading: every operation may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <logmonitor/logmonitor.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>
#include <ulogi/reporterexport.h>

namespace vorn::iface::ulogi {

// What a report call does when the queue has no room for the report.
enum class WhenQueueFull {
  Wait,        // wait up to the wait limit for room, then refuse the report
  DropOldest,  // drop the oldest reports not being sent until it fits
};

// How a report call ended.
enum class ReportStatus {
  Queued,     // taken; the reporter delivers it
  QueueFull,  // refused: no room within the wait limit
  TooLarge,   // refused: larger than a message or the whole queue may be
  Closed,     // refused: the reporter was closed
};

// The settings of a Reporter. Copyable; every setter returns *this.
class ULOGI_REPORTER_EXPORT ReporterOptions {
 public:
  // `clientName` is the name the sender registers under.
  explicit ReporterOptions(std::string clientName);
  ~ReporterOptions();
  ReporterOptions(const ReporterOptions& other);
  ReporterOptions& operator=(const ReporterOptions& other);

  // The spool file; empty (the default) for none.
  ReporterOptions& spoolPath(std::string path);
  // The bound of the queued reports' bytes (default 8 MiB, at least 4 KiB).
  ReporterOptions& queueLimitBytes(std::size_t bytes);
  // The policy of a full queue (default Wait with a limit of 0: refuse at
  // once).
  ReporterOptions& whenQueueFull(WhenQueueFull policy, std::chrono::milliseconds waitLimit);
  // Backoff between connection attempts: the first wait, doubled after
  // each failed attempt up to the longest (defaults 50 ms and 5 s); each
  // wait is drawn between half of it and all of it.
  ReporterOptions& reconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest);
  // How long the destructor lets the sender deliver what is queued
  // (default 2 s); see Reporter::Close.
  ReporterOptions& closeTimeout(std::chrono::milliseconds timeout);

  const std::string& clientName() const;
  const std::string& spoolPath() const;
  std::size_t queueLimitBytes() const;
  WhenQueueFull whenQueueFull() const;
  std::chrono::milliseconds waitLimit() const;
  std::chrono::milliseconds firstBackoff() const;
  std::chrono::milliseconds longestBackoff() const;
  std::chrono::milliseconds closeTimeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What a reporter did so far. Every field counts reports unless it says
// otherwise.
struct ReporterCounters {
  std::uint64_t queued = 0;      // taken by this reporter's report calls
  std::uint64_t recovered = 0;   // taken from the spool when the reporter started
  std::uint64_t delivered = 0;   // whose call returned on a live connection
  std::uint64_t resent = 0;      // sends of a report after a failed attempt
  std::uint64_t dropped = 0;     // dropped by DropOldest, or left undelivered without a spool at Close
  std::uint64_t refused = 0;     // report calls that did not take their report, and reports the runtime refused
  std::uint64_t reconnects = 0;  // connections made after the first
  std::uint64_t spooled = 0;     // written to the spool file (not those delivered before the writer came to them)
  std::uint64_t pending = 0;     // queued now, not yet delivered
};

// A reporter could not be made: the spool cannot be opened or written, or
// another reporter holds it.
class ULOGI_REPORTER_EXPORT ReporterError : public std::runtime_error {
 public:
  explicit ReporterError(const std::string& what);
  ~ReporterError() override;
};

class ULOGI_REPORTER_EXPORT Reporter {
 public:
  // Starts the sender (and, with a spool, reads the spool and starts the
  // spool writer). Reports left in the spool are queued first. Does not
  // wait for the server. Throws ReporterError when the spool cannot be
  // used; a damaged spool is reported, set aside and not an error.
  explicit Reporter(const ReporterOptions& options);
  // Close with the options' close timeout.
  ~Reporter();

  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // One call per report of IServerSession, and notifyServer of the
  // server's root object. Each copies its value into the queue and returns.
  ReportStatus notifyFirst();
  ReportStatus logMessage(const logmonitor::LogMessage& message);
  ReportStatus logLicenses(const LicenseList& licenses);
  ReportStatus logSettings(const SettingsList& settings);
  ReportStatus logAccessories(const AccessoiryList& accessories);
  ReportStatus logProductInformation(const ProductInformationList& information);
  ReportStatus logInstallationInformation(const InstallationInformation& information);
  ReportStatus logWorkflowInformation(const WorkflowInformation& information);
  ReportStatus logUiAction(const UiAction& action);
  ReportStatus notifyLast();
  ReportStatus notifyServer();

  // Waits until every report queued so far is delivered, at most
  // `timeout`; true when they were. With a spool, also waits (within the
  // same time) until the spool holds every report not delivered.
  bool Flush(std::chrono::milliseconds timeout);
  // Refuses further reports, lets the sender deliver for up to `timeout`,
  // then stops. What is still queued stays in the spool, or without one is
  // counted as dropped (with a diagnostic). A sender caught in a call to a
  // hung server is left to end on its own when the call times out. True
  // when everything was delivered. Later calls return at once.
  bool Close(std::chrono::milliseconds timeout);

  ReporterCounters Counters() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vorn::iface::ulogi
