/*
 * Keeps in-memory tallies of what a usage-log server receives. registerClient gives each new
 * session a tally that the server holds as well, so the numbers outlive the session. Session
 * methods turn their argument into text and hand it to the tally, which counts under its own
 * mutex; UiActions take a separate path that also checks their numbering. Sums over the server
 * copy the list of tallies first and then lock them one at a time.
 */
#include "memory_server.h"

#include <sstream>

namespace ulogi::test {
namespace {

// Shared by all servers in the process, and atomic because sessions may be made and destroyed on
// different threads.
std::atomic<int> aliveSessions{0};

template <class T>
std::string Text(const T& value) {
  using u::operator<<;
  std::ostringstream out;
  out << value;
  return out.str();
}

// kCount is the size of the arrays, not a valid kind: passing it would index one past the end.
std::size_t Index(Report kind) { return static_cast<std::size_t>(kind); }

}  // namespace

void SessionTally::Add(Report kind, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_[Index(kind)];
  last_[Index(kind)] = std::move(text);
}

// The last colon splits key from number, so "a:b:3" is number 3 of key "a:b". If 0, 1, 3, 2 arrive
// for a key, 3 adds one to lost_ and moves next to 4, and the late 2 then counts as a duplicate.
void SessionTally::AddUiAction(const std::string& text) {
  const auto colon = text.rfind(':');
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted here and not through Add, which would lock the non-recursive mutex_ a second time.
  ++counts_[Index(Report::UiAction)];
  last_[Index(Report::UiAction)] = text;
  // Text without a colon is still counted and kept; only the order check is skipped.
  if (colon == std::string::npos) return;
  std::uint64_t n = 0;
  std::istringstream(text.substr(colon + 1)) >> n;
  // A key seen for the first time is inserted with 0, so its sequence is expected to start there.
  std::uint64_t& next = next_[text.substr(0, colon)];
  if (n < next) {
    ++duplicates_;
  } else {
    lost_ += n - next;
    next = n + 1;
  }
}

std::uint64_t SessionTally::Count(Report kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_[Index(kind)];
}

std::uint64_t SessionTally::Total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t total = 0;
  for (auto count : counts_) total += count;
  return total;
}

std::uint64_t SessionTally::Duplicates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return duplicates_;
}

std::uint64_t SessionTally::Lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

std::uint64_t SessionTally::NextOf(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = next_.find(key);
  return it == next_.end() ? 0 : it->second;
}

std::string SessionTally::LastText(Report kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_[Index(kind)];
}

MemorySession::MemorySession(std::shared_ptr<SessionTally> tally) : tally_(std::move(tally)) { ++aliveSessions; }

MemorySession::~MemorySession() { --aliveSessions; }

int MemorySession::Alive() { return aliveSessions.load(); }

void MemorySession::notifyFirst() { tally_->Add(Report::NotifyFirst, ""); }
void MemorySession::logMessage(const vorn::iface::logmonitor::LogMessage& message) {
  tally_->Add(Report::Message, Text(message));
}
void MemorySession::logLicenses(const u::LicenseList& licenses) { tally_->Add(Report::Licenses, Text(licenses)); }
void MemorySession::logSettings(const u::SettingsList& settings) { tally_->Add(Report::Settings, Text(settings)); }
void MemorySession::logAccessories(const u::AccessoiryList& accessories) {
  tally_->Add(Report::Accessories, Text(accessories));
}
void MemorySession::logProductInformation(const u::ProductInformationList& information) {
  tally_->Add(Report::Product, Text(information));
}
void MemorySession::logInstallationInformation(const u::InstallationInformation& information) {
  tally_->Add(Report::Installation, information.getDescription());
}
void MemorySession::logWorkflowInformation(const u::WorkflowInformation& information) {
  tally_->Add(Report::Workflow, information.getDescription());
}
void MemorySession::logUiAction(const u::UiAction& action) { tally_->AddUiAction(action.getDescription()); }
void MemorySession::notifyLast() { tally_->Add(Report::NotifyLast, ""); }

MemoryServer::MemoryServer() = default;
MemoryServer::~MemoryServer() = default;

std::shared_ptr<u::IServerSession> MemoryServer::registerClient(const std::string& name) {
  auto tally = std::make_shared<SessionTally>(name);
  {
    // The lock covers only the list; the tally is complete before other threads can find it.
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.push_back(tally);
  }
  return std::make_shared<MemorySession>(std::move(tally));
}

void MemoryServer::notifyServer() { ++notifications_; }

void MemoryServer::Serve(std::shared_ptr<MemoryServer> server) { RegisterServer(std::move(server)); }

void MemoryServer::Stop() { UnregisterServer(); }

std::vector<std::shared_ptr<SessionTally>> MemoryServer::Sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

// Not a snapshot of one instant, since sessions may go on counting during the loop. Counts only
// grow, so a caller may poll until a threshold is reached.
std::uint64_t MemoryServer::Total() const {
  std::uint64_t total = 0;
  for (const auto& session : Sessions()) total += session->Total();
  return total;
}

std::uint64_t MemoryServer::Duplicates() const {
  std::uint64_t total = 0;
  for (const auto& session : Sessions()) total += session->Duplicates();
  return total;
}

std::uint64_t MemoryServer::Lost() const {
  std::uint64_t total = 0;
  for (const auto& session : Sessions()) total += session->Lost();
  return total;
}

}  // namespace ulogi::test
