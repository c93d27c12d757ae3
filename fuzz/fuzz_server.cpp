/*
 * Stands in for a usage-log server and stores nothing: a session formats each report it receives
 * into a throwaway stream, which runs the output operators over the value. Servers and sessions
 * add themselves to one shared count while they live.
 */
#include "fuzz_server.h"

#include <sstream>

namespace ulogi::fuzz {
namespace {

// One server holding two sessions makes this 3; atomic, so they may come and go on different
// threads.
std::atomic<int> alive{0};

// The using-declaration also finds operators in u for aliases of standard types, where
// argument-dependent lookup would not search u.
template <class T>
void Take(const T& value) {
  using u::operator<<;
  std::ostringstream sink;
  sink << value;
}

class FuzzSession final : public u::IServerSession {
 public:
  explicit FuzzSession(std::string name) : name_(std::move(name)) { ++alive; }
  ~FuzzSession() override { --alive; }
  void notifyFirst() override {}
  void logMessage(const vorn::iface::logmonitor::LogMessage& message) override { Take(message); }
  void logLicenses(const u::LicenseList& licenses) override { Take(licenses); }
  void logSettings(const u::SettingsList& settings) override { Take(settings); }
  void logAccessories(const u::AccessoiryList& accessories) override { Take(accessories); }
  void logProductInformation(const u::ProductInformationList& information) override { Take(information); }
  void logInstallationInformation(const u::InstallationInformation& information) override { Take(information); }
  void logWorkflowInformation(const u::WorkflowInformation& information) override { Take(information); }
  void logUiAction(const u::UiAction& action) override { Take(action); }
  void notifyLast() override {}

 private:
  const std::string name_;
};

}  // namespace

FuzzServer::FuzzServer() { ++alive; }
FuzzServer::~FuzzServer() { --alive; }

// A repeated name gives a separate session, counted until its last owner releases it.
std::shared_ptr<u::IServerSession> FuzzServer::registerClient(const std::string& name) {
  return std::make_shared<FuzzSession>(name);
}

void FuzzServer::notifyServer() {}

int FuzzServer::Alive() { return alive.load(); }

}  // namespace ulogi::fuzz
