/*
 * Takes reports from any thread into a bounded queue and delivers them from a thread of its own. A
 * report call checks the size, encodes the value and pushes it; the sender waits for work, opens
 * the link when it is closed, sends the front entry and tells the queue how that ended. With a
 * spool, a second thread runs it against the same queue. Close shuts the queue, waits for it to
 * empty, stops it and then ends the threads. The reporter and its threads share ownership of the
 * core, so whichever finishes last frees it.
 */
#include <ulogi/reporter.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "backoff.h"
#include "diagnostics.h"
#include "link.h"
#include "reportkinds.h"
#include "reportqueue.h"
#include "spool.h"

namespace vorn::iface::ulogi {

using namespace std::chrono_literals;
using reporter::Clock;
using reporter::Diagnose;
using reporter::Kind;

// ---- ReporterOptions

struct ReporterOptions::Impl {
  std::string clientName;
  std::string spoolPath;
  std::size_t queueLimitBytes = 8u << 20;
  WhenQueueFull whenFull = WhenQueueFull::Wait;
  std::chrono::milliseconds waitLimit{0};
  std::chrono::milliseconds firstBackoff{50};
  std::chrono::milliseconds longestBackoff{5000};
  std::chrono::milliseconds closeTimeout{2000};
};

namespace {
// Core subtracts an entry's overhead from the queue limit, which is unsigned, so this floor has to
// stay above that overhead.
constexpr std::size_t kSmallestQueue = 4096;
}  // namespace

ReporterOptions::ReporterOptions(std::string clientName) : impl_(std::make_unique<Impl>()) {
  impl_->clientName = std::move(clientName);
}
ReporterOptions::~ReporterOptions() = default;
// Copies the settings themselves, so later changes to one object do not reach the other. No move
// is declared, so moving copies too and impl_ is never null.
ReporterOptions::ReporterOptions(const ReporterOptions& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
ReporterOptions& ReporterOptions::operator=(const ReporterOptions& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

ReporterOptions& ReporterOptions::spoolPath(std::string path) {
  impl_->spoolPath = std::move(path);
  return *this;
}
ReporterOptions& ReporterOptions::queueLimitBytes(std::size_t bytes) {
  impl_->queueLimitBytes = std::max(bytes, kSmallestQueue);
  return *this;
}
ReporterOptions& ReporterOptions::whenQueueFull(WhenQueueFull policy, std::chrono::milliseconds waitLimit) {
  impl_->whenFull = policy;
  impl_->waitLimit = std::max(waitLimit, 0ms);
  return *this;
}
ReporterOptions& ReporterOptions::reconnectBackoff(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  impl_->firstBackoff = std::max(first, 1ms);
  // Compared with the first wait after its own correction: 0 and 0 become 1 ms and 1 ms, while 100
  // ms and 20 ms become 100 ms and 100 ms.
  impl_->longestBackoff = std::max(longest, impl_->firstBackoff);
  return *this;
}
ReporterOptions& ReporterOptions::closeTimeout(std::chrono::milliseconds timeout) {
  impl_->closeTimeout = std::max(timeout, 0ms);
  return *this;
}

const std::string& ReporterOptions::clientName() const { return impl_->clientName; }
const std::string& ReporterOptions::spoolPath() const { return impl_->spoolPath; }
std::size_t ReporterOptions::queueLimitBytes() const { return impl_->queueLimitBytes; }
WhenQueueFull ReporterOptions::whenQueueFull() const { return impl_->whenFull; }
std::chrono::milliseconds ReporterOptions::waitLimit() const { return impl_->waitLimit; }
std::chrono::milliseconds ReporterOptions::firstBackoff() const { return impl_->firstBackoff; }
std::chrono::milliseconds ReporterOptions::longestBackoff() const { return impl_->longestBackoff; }
std::chrono::milliseconds ReporterOptions::closeTimeout() const { return impl_->closeTimeout; }

ReporterError::ReporterError(const std::string& what) : std::runtime_error(what) {}
ReporterError::~ReporterError() = default;

// ---- Reporter

namespace {

// The largest frame the runtime carries, as it reads it (the same variable,
// range and default), so a report too large for a message is refused when
// it is made rather than when it is sent.
std::size_t LargestValue() {
  // 16777216 bytes, which leaves 16777206 for the value.
  constexpr unsigned long long kDefault = 16u << 20;
  unsigned long long limit = kDefault;
  if (const char* text = std::getenv("IPC2_MAX_MESSAGE_BYTES")) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The whole text must be a number within the range. Anything else, such as an empty text,
    // "4096k" or 512, keeps the default and is not moved to the nearest bound; a number too big
    // for strtoull comes back as its maximum and fails the range test.
    if (end != text && *end == '\0' && value >= 1024 && value <= 0x7FFFFFFFull) limit = value;
  }
  // The frame holds the type byte, the 9-byte request header and the value.
  return static_cast<std::size_t>(limit - 1 - 9);
}

}  // namespace

struct Reporter::Core {
  // The smaller bound counts: a value over the message limit could never be sent, and one over the
  // queue limit would not fit even an empty queue, so neither waiting nor dropping would help.
  explicit Core(const ReporterOptions& options)
      : options(options),
        queue(options.queueLimitBytes(), options.whenQueueFull(), options.waitLimit()),
        largestValue(std::min(LargestValue(), options.queueLimitBytes() - reporter::ReportQueue::kEntryOverhead)) {}

  template <class Marshaller, class T>
  ReportStatus Push(Kind kind, const T& value) {
    // The size is known before anything is encoded or copied.
    if (static_cast<std::size_t>(Marshaller::SizeOf(value)) > largestValue) {
      return queue.Refuse(ReportStatus::TooLarge);
    }
    return queue.Push(kind, reporter::EncodeValue<Marshaller>(value));
  }
  // A notification has no value to encode, so there is no size to check.
  ReportStatus PushNotification(Kind kind) { return queue.Push(kind, nullptr); }

  void RunSender();

  const ReporterOptions options;
  reporter::ReportQueue queue;
  const std::size_t largestValue;
  std::unique_ptr<reporter::Spool> spool;
  std::thread sender;
  std::thread spoolWriter;

  // Guards senderDone, which the sender sets as its last step and Close waits for.
  std::mutex endMutex;
  std::condition_variable senderEnded;
  bool senderDone = false;

  // Held for the whole of Close, so a second caller waits for the first to finish and then gets
  // the same result.
  std::mutex closeMutex;
  bool closed = false;
  bool closedDelivered = false;
};

void Reporter::Core::RunSender() {
  constexpr const char* kFunction = "vorn::iface::ulogi::Reporter (sender)";
  reporter::Link link(options.clientName());
  // The seed mixes the clock with the core's address, so reporters made at the same instant in one
  // process still draw different waits.
  reporter::Backoff backoff(options.firstBackoff(), options.longestBackoff(),
                            static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^
                                reinterpret_cast<std::uintptr_t>(this));
  bool connectedOnce = false;
  bool troubled = false;  // a problem was reported and the server is not back yet
  std::uint64_t attempts = 0;
  reporter::Entry entry;
  bool taken = false;  // `entry` is taken and not yet sent
  std::string why;
  for (;;) {
    // An entry already taken with the last delivery is sent without waiting for work.
    if (!taken && !queue.WaitForWork()) break;
    if (!link.IsOpen()) {
      ++attempts;
      if (!link.Open(&why)) {
        if (taken) queue.NotDelivered();
        taken = false;
        // Only the first failure of an outage is reported; the flag is cleared when the link opens
        // again, so long outages do not fill the log.
        if (!troubled) {
          Diagnose(__LINE__, kFunction,
                   "cannot deliver to the usage-log server: " + why + "; " +
                       std::to_string(queue.Counters().pending) + " report(s) kept, trying again with backoff");
          troubled = true;
        }
        // A false result ends the sender, so that a long backoff does not hold up Close.
        if (!queue.Pause(backoff.Next())) break;
        continue;
      }
      if (connectedOnce) queue.CountReconnect();
      if (troubled) {
        Diagnose(__LINE__, kFunction,
                 "delivering to the usage-log server again after " + std::to_string(attempts) + " attempt(s)");
        troubled = false;
      }
      connectedOnce = true;
      attempts = 0;
    }
    // The front entry is taken only once the link is open, so none is held as being sent while the
    // server is away.
    if (!taken && !queue.TakeFront(&entry)) break;
    taken = false;
    switch (link.Send(entry, &why)) {
      case reporter::Link::Outcome::Delivered:
        // One lock per report while reports keep coming.
        taken = queue.DeliveredThenTake(entry.sequence, &entry);
        // Reset by a delivery and not by a connection: a server that accepts clients but fails
        // their calls still meets growing waits.
        backoff.Reset();
        break;
      case reporter::Link::Outcome::Refused:
        Diagnose(__LINE__, kFunction, std::string(reporter::KindCall(entry.kind)) + " report " +
                                          std::to_string(entry.sequence) + " is dropped: " + why);
        // Taken out of the queue for good, as sending it again would fail in the same way and
        // block the reports behind it.
        queue.Refused(entry.sequence);
        break;
      case reporter::Link::Outcome::NotDelivered:
        queue.NotDelivered();
        if (!troubled) {
          Diagnose(__LINE__, kFunction,
                   std::string(reporter::KindCall(entry.kind)) + " was not delivered: " + why +
                       "; reconnecting with backoff, and sending it again");
          troubled = true;
        }
        // The result is not needed: nothing is taken at this point, so the loop goes back to
        // WaitForWork, which decides whether to go on.
        queue.Pause(backoff.Next());
        break;
    }
  }
  // The connection is dropped before the end is announced, so a Close that sees senderDone has
  // little left to wait for in join.
  link.Close();
  std::lock_guard<std::mutex> lock(endMutex);
  senderDone = true;
  senderEnded.notify_all();
}

Reporter::Reporter(const ReporterOptions& options) : core_(std::make_shared<Core>(options)) {
  Core& core = *core_;
  if (!options.spoolPath().empty()) {
    reporter::SpoolContents recovered;
    // Opened before any thread starts, so an exception from here leaves no thread behind. The
    // recovered reports must also be in the queue before the sender runs and before callers can
    // add new ones, or the order would be lost.
    core.spool = reporter::Spool::Open(options.spoolPath(), options.queueLimitBytes(), &recovered);
    core.queue.Recover(std::move(recovered.pending), recovered.lastSequence);
  }
  // The threads share the core, so a sender left in a hung call at Close
  // still has it when the call returns.
  std::shared_ptr<Core> shared = core_;
  core.sender = std::thread([shared] { shared->RunSender(); });
  if (core.spool) core.spoolWriter = std::thread([shared] { shared->spool->Run(shared->queue); });
}

Reporter::~Reporter() { Close(core_->options.closeTimeout()); }

ReportStatus Reporter::notifyFirst() { return core_->PushNotification(Kind::NotifyFirst); }
ReportStatus Reporter::logMessage(const logmonitor::LogMessage& message) {
  // The kind travels with the encoded bytes and tells Deliver what they are, so kind and
  // marshaller must belong together in each of these calls; the compiler does not notice a wrong
  // pair.
  return core_->Push<logmonitor::LogMessageMarshaller>(Kind::Message, message);
}
ReportStatus Reporter::logLicenses(const LicenseList& licenses) {
  return core_->Push<LicenseListMarshaller>(Kind::Licenses, licenses);
}
ReportStatus Reporter::logSettings(const SettingsList& settings) {
  return core_->Push<SettingsListMarshaller>(Kind::Settings, settings);
}
ReportStatus Reporter::logAccessories(const AccessoiryList& accessories) {
  return core_->Push<AccessoiryListMarshaller>(Kind::Accessories, accessories);
}
ReportStatus Reporter::logProductInformation(const ProductInformationList& information) {
  return core_->Push<ProductInformationListMarshaller>(Kind::Product, information);
}
ReportStatus Reporter::logInstallationInformation(const InstallationInformation& information) {
  return core_->Push<InstallationInformationMarshaller>(Kind::Installation, information);
}
ReportStatus Reporter::logWorkflowInformation(const WorkflowInformation& information) {
  return core_->Push<WorkflowInformationMarshaller>(Kind::Workflow, information);
}
ReportStatus Reporter::logUiAction(const UiAction& action) {
  return core_->Push<UiActionMarshaller>(Kind::UiAction, action);
}
ReportStatus Reporter::notifyLast() { return core_->PushNotification(Kind::NotifyLast); }
ReportStatus Reporter::notifyServer() { return core_->PushNotification(Kind::NotifyServer); }

bool Reporter::Flush(std::chrono::milliseconds timeout) {
  // One deadline serves both waits: of 500 ms, a delivery that takes 300 leaves 200 for the spool.
  // The result speaks of the delivery alone.
  const Clock::time_point deadline = Clock::now() + timeout;
  const bool delivered = core_->queue.WaitEmpty(deadline);
  if (core_->spool) core_->queue.WaitSpooled(deadline);
  return delivered;
}

bool Reporter::Close(std::chrono::milliseconds timeout) {
  Core& core = *core_;
  std::lock_guard<std::mutex> closing(core.closeMutex);
  if (core.closed) return core.closedDelivered;
  core.closed = true;
  const Clock::time_point deadline = Clock::now() + timeout;
  // Closed before the wait, so that no new report can keep the queue from emptying; stopped only
  // after it, so that the sender can use the whole timeout.
  core.queue.Close();
  // Settled here and not revised: a report whose answer arrives after the deadline still leaves
  // the result false.
  core.closedDelivered = core.queue.WaitEmpty(deadline);
  core.queue.Stop();
  {
    // Stop wakes the sender from every wait but a call in progress; one to
    // a hung server returns by the runtime's call timeout, on its own.
    std::unique_lock<std::mutex> lock(core.endMutex);
    // The sender gets at least 100 ms to end even when the deadline has passed, as with a timeout
    // of 0.
    const bool ended = core.senderEnded.wait_until(lock, std::max(deadline, Clock::now() + 100ms),
                                                   [&] { return core.senderDone; });
    lock.unlock();
    if (ended) {
      core.sender.join();
    } else {
      // A join would hold the caller until the hung call returned, and destroying a thread object
      // that is neither joined nor detached would terminate the process.
      core.sender.detach();
    }
  }
  // Not joinable without a spool, since the writer was never started then.
  if (core.spoolWriter.joinable()) core.spoolWriter.join();
  if (!core.spool) {
    const std::size_t left = core.queue.Abandon(true);
    if (left != 0) {
      reporter::Diagnose(__LINE__, "vorn::iface::ulogi::Reporter::Close",
                         std::to_string(left) + " report(s) were not delivered before the reporter closed and, "
                                                "without a spool, are dropped");
    }
  }
  return core.closedDelivered;
}

ReporterCounters Reporter::Counters() const { return core_->queue.Counters(); }

}  // namespace vorn::iface::ulogi
