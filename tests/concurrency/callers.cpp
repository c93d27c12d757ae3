/*
 * Drives a session with a fixed mix of reports, and keeps a memory server registered for as long
 * as its owning object lives.
 */
#include "callers.h"

namespace ulogi::test {

std::uint64_t MakeReports(u::IServerSession& session, const std::string& key, int calls) {
  namespace logmonitor = vorn::iface::logmonitor;
  std::uint64_t actions = 0;
  for (int i = 0; i < calls; ++i) {
    // Nine calls in ten are UiActions. The tenth goes through nine other kinds in turn, at i = 9,
    // 19 and so on to 89, so it takes 90 calls to reach each kind once.
    if (i % 10 != 9) {
      session.logUiAction(u::UiAction(key + ":" + std::to_string(actions++)));
      continue;
    }
    switch ((i / 10) % 9) {
      case 0: session.notifyFirst(); break;
      case 1: {
        logmonitor::LogMessage message;
        message.source = key;
        message.text = "report " + std::to_string(i);
        session.logMessage(message);
        break;
      }
      case 2: session.logLicenses({vorn::iface::licenses::Stapling}); break;
      case 3: session.logSettings({"duplex=on", key}); break;
      case 4: session.logAccessories({vorn::iface::systemconfig::Finisher}); break;
      case 5: session.logProductInformation({"model=C750"}); break;
      case 6: session.logInstallationInformation(u::InstallationInformation(key)); break;
      case 7: session.logWorkflowInformation(u::WorkflowInformation(key)); break;
      default: session.notifyLast(); break;
    }
  }
  return actions;
}

ServedMemoryServer::ServedMemoryServer() : server_(std::make_shared<MemoryServer>()) {
  MemoryServer::Serve(server_);
}

// Stop runs while server_ and dir_ still exist, since members are destroyed after the destructor's
// body.
ServedMemoryServer::~ServedMemoryServer() { MemoryServer::Stop(); }

}  // namespace ulogi::test
