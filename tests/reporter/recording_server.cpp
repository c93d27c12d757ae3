/*
 * Turns each incoming call into one Received entry in a list shared by all sessions.
 * registerClient counts the registration and hands out a RecordingSession, whose overrides reduce
 * their argument to text and pass it to RecordingServer::Add. That appends under mutex_, and the
 * query methods copy out under the same mutex. A server goes live through the library's
 * registration or through a Connector kept in a static slot, and Stop clears both ways.
 * CheckInOrder stands apart and judges a list of texts such as Texts returns.
 */
#include "recording_server.h"

#include <ipc2/ipc2.h>

namespace ulogi::test {

namespace {

// Holds the server by shared_ptr, so the server outlives its sessions, and stamps the client name
// on its entries.
class RecordingSession final : public u::IServerSession {
 public:
  RecordingSession(std::shared_ptr<RecordingServer> server, std::string client)
      : server_(std::move(server)), client_(std::move(client)) {}

  void notifyFirst() override { Add("notifyFirst", ""); }
  void logMessage(const vorn::iface::logmonitor::LogMessage& m) override { Add("logMessage", m.text); }
  void logLicenses(const u::LicenseList& v) override { Add("logLicenses", u::ToString(v)); }
  void logSettings(const u::SettingsList& v) override { Add("logSettings", u::ToString(v)); }
  void logAccessories(const u::AccessoiryList& v) override { Add("logAccessories", u::ToString(v)); }
  void logProductInformation(const u::ProductInformationList& v) override {
    Add("logProductInformation", u::ToString(v));
  }
  void logInstallationInformation(const u::InstallationInformation& v) override {
    Add("logInstallationInformation", v.getDescription());
  }
  void logWorkflowInformation(const u::WorkflowInformation& v) override {
    Add("logWorkflowInformation", v.getDescription());
  }
  void logUiAction(const u::UiAction& v) override { Add("logUiAction", v.getDescription()); }
  void notifyLast() override { Add("notifyLast", ""); }

 private:
  // Takes no lock of its own; the server's Add does the locking.
  void Add(const char* call, std::string text) { server_->Add({client_, call, std::move(text)}); }

  std::shared_ptr<RecordingServer> server_;
  std::string client_;
};

// Keeps the connector of ServeWithChecksum alive after that call returns. It is handed out by
// reference so callers can fill and clear the slot; null means nothing is served that way.
std::shared_ptr<vorn::proglibs::ipc2::Connector>& OtherChecksumConnector() {
  static std::shared_ptr<vorn::proglibs::ipc2::Connector> connector;
  return connector;
}

}  // namespace

// A client that reconnects gets a new session and is counted again, even under the same name.
// shared_from_this needs the server to be owned by a shared_ptr already. The lock covers just the
// counter.
std::shared_ptr<u::IServerSession> RecordingServer::registerClient(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++registrations_;
  }
  return std::make_shared<RecordingSession>(shared_from_this(), name);
}

// This call arrives on the server and not on a session, so there is no client name to record.
void RecordingServer::notifyServer() { Add({"", "notifyServer", ""}); }

void RecordingServer::Serve(std::shared_ptr<RecordingServer> server) { RegisterServer(std::move(server)); }

void RecordingServer::ServeWithChecksum(std::shared_ptr<RecordingServer> server, const std::string& checksum) {
  namespace ipc2 = vorn::proglibs::ipc2;
  auto connector = std::make_shared<ipc2::Connector>();
  connector->SetProtocolChecksum(checksum);
  std::shared_ptr<u::InterfaceBrokers> brokers = u::MakeInterfaceBrokers();
  // The raw pointer serves as the key. The callback below also captures the shared_ptr, which
  // keeps the key valid for as long as the callback exists.
  void* key = server.get();
  connector->RegisterServerImpl(
      "ULOGI", false, "UsagelogServer", key,
      [brokers, server, key](void*, int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
        return brokers->ulogiBroker->makeUsagelogServerStub(key, id, std::move(handler), brokers, server);
      },
      {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"});
  // Without this the connector would lose its last local owner on return, and Stop could not find
  // it.
  OtherChecksumConnector() = connector;
}

void RecordingServer::Stop() {
  // Bound by reference, so the reset empties the static slot itself and a second Stop skips this
  // block.
  if (auto& other = OtherChecksumConnector()) {
    other->UnregisterServerImpl();
    other.reset();
  }
  UnregisterServer();
}

// The order in which sessions get this lock is the arrival order that Reports and Texts show.
void RecordingServer::Add(Received received) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(std::move(received));
}

// Returns a copy, so a test can walk it while sessions go on adding.
std::vector<RecordingServer::Received> RecordingServer::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<std::string> RecordingServer::Texts(const std::string& client, const std::string& call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const Received& r : reports_) {
    if (r.client == client && r.call == call) texts.push_back(r.text);
  }
  return texts;
}

int RecordingServer::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

// With count 5, the run 0 1 2 1 2 3 4 passes with 2 duplicates: the second 1 sets expected back to
// 2, and 3 raises high again. The run 0 1 2 0 2 fails at its last number, because 1 was due,
// although 2 had come before.
std::string CheckInOrder(const std::vector<std::string>& texts, const std::string& prefix, long count,
                         long* duplicates) {
  *duplicates = 0;
  long high = 0;      // numbers 0 .. high-1 have come
  long expected = 0;  // the number the current run goes on with
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    if (text.compare(0, prefix.size(), prefix) != 0) return "report " + std::to_string(i) + " is '" + text + "'";
    // Expects a number after the prefix; std::stol throws when there is none.
    const long n = std::stol(text.substr(prefix.size()));
    if (n > expected) {
      return "report " + std::to_string(i) + " is number " + std::to_string(n) + " where " +
             std::to_string(expected) + " was due";
    }
    // A number below the one due starts a resend from an earlier report;
    // from there the run must go on in order again.
    if (n < high) {
      ++*duplicates;
    } else {
      // Since expected never exceeds high, n equals high here, so high grows by one without gaps
      // and counts the distinct numbers seen.
      high = n + 1;
    }
    expected = n + 1;
  }
  if (high != count) return "only " + std::to_string(high) + " of " + std::to_string(count) + " reports arrived";
  return {};
}

}  // namespace ulogi::test
