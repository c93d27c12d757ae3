// MemoryServer: a complete usage-log server implementation that keeps its
// tallies in memory, for the concurrency, fault and soak suites.
//
// Every session counts each kind of report it receives. A UiAction whose
// description has the form "<key>:<n>" is also checked for order: per key
// the numbers must arrive as 0, 1, 2, ... ; a number seen twice counts as a
// duplicate, a number that skips ahead counts the ones skipped as lost. So
// a suite proves that no call was lost or duplicated without the server
// keeping every report (the soak makes a million of them).
//
// Serving: Serve registers an instance through the library's protected
// RegisterServer (the class derives from IUsagelogServer for that), Stop
// unregisters. The library keeps the served instance alive until Stop.
//
// Threading: the runtime calls the server and its sessions from its
// connection threads, several at once across connections; every member is
// safe to call from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ulogi/ulogi.h>

namespace ulogi::test {

namespace u = vorn::iface::ulogi;

// The kinds of report a session receives, in method order.
enum class Report { NotifyFirst, Message, Licenses, Settings, Accessories, Product, Installation, Workflow,
                    UiAction, NotifyLast, kCount };

// What one session received. Kept by the server beyond the session's life,
// so a suite can read it after the connection that held the session ended.
class SessionTally {
 public:
  explicit SessionTally(std::string client) : client_(std::move(client)) {}

  const std::string& Client() const { return client_; }
  std::uint64_t Count(Report kind) const;
  // Reports of every kind.
  std::uint64_t Total() const;
  // UiAction sequences: numbers seen twice, and numbers skipped.
  std::uint64_t Duplicates() const;
  std::uint64_t Lost() const;
  // The next number expected for `key` (the count received in order).
  std::uint64_t NextOf(const std::string& key) const;
  // The text of the last value of `kind` received.
  std::string LastText(Report kind) const;

  void Add(Report kind, std::string text);
  void AddUiAction(const std::string& description);

 private:
  const std::string client_;
  mutable std::mutex mutex_;
  std::array<std::uint64_t, static_cast<std::size_t>(Report::kCount)> counts_{};
  std::array<std::string, static_cast<std::size_t>(Report::kCount)> last_{};
  std::map<std::string, std::uint64_t> next_;
  std::uint64_t duplicates_ = 0;
  std::uint64_t lost_ = 0;
};

class MemorySession final : public u::IServerSession {
 public:
  explicit MemorySession(std::shared_ptr<SessionTally> tally);
  ~MemorySession() override;

  void notifyFirst() override;
  void logMessage(const vorn::iface::logmonitor::LogMessage& message) override;
  void logLicenses(const u::LicenseList& licenses) override;
  void logSettings(const u::SettingsList& settings) override;
  void logAccessories(const u::AccessoiryList& accessories) override;
  void logProductInformation(const u::ProductInformationList& information) override;
  void logInstallationInformation(const u::InstallationInformation& information) override;
  void logWorkflowInformation(const u::WorkflowInformation& information) override;
  void logUiAction(const u::UiAction& action) override;
  void notifyLast() override;

  // Sessions alive in the process. The server keeps none itself, so this
  // shows whether a closed connection released the sessions its stubs held.
  static int Alive();

 private:
  const std::shared_ptr<SessionTally> tally_;
};

class MemoryServer final : public u::IUsagelogServer {
 public:
  MemoryServer();
  ~MemoryServer() override;

  // Each call makes a new session for `name`; the server keeps only its
  // tally.
  std::shared_ptr<u::IServerSession> registerClient(const std::string& name) override;
  void notifyServer() override;

  // Registers `server` with the default brokers; throws what RegisterServer
  // throws.
  static void Serve(std::shared_ptr<MemoryServer> server);
  // Unregisters whatever is served.
  static void Stop();

  // The tallies of every session made, in order of registration.
  std::vector<std::shared_ptr<SessionTally>> Sessions() const;
  std::uint64_t Notifications() const { return notifications_.load(); }
  // Sums over every session.
  std::uint64_t Total() const;
  std::uint64_t Duplicates() const;
  std::uint64_t Lost() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SessionTally>> sessions_;
  std::atomic<std::uint64_t> notifications_{0};
};

}  // namespace ulogi::test
