// report_usage: how a controller process reports its usage data.
//
// It connects to the usage-log server, registers under its own name and
// reports one item of every kind, as a print controller would over its
// working day, then ends its session. Run it against a server:
//
//   usagelog-server --db usage.db --runtime-dir /tmp/ulogi &
//   IPC2_RUNTIME_DIR=/tmp/ulogi ./report_usage
//   usagelog-query --db usage.db
#include <iostream>

#include <ulogi/ulogi.h>

namespace ulogi = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;
using ulogi::licenses::LicenseName;
using ulogi::systemconfig::ModuleType;

int main() {
  // Connect finds the server through the runtime directory (IPC2_RUNTIME_DIR)
  // and throws ipc2::ConnectError when none is serving.
  std::shared_ptr<ulogi::IUsagelogServer> server;
  try {
    server = ulogi::IUsagelogServer::Connect();
  } catch (const ipc2::ConnectError& e) {
    std::cerr << "report_usage: no usage-log server: " << e.what() << "\n";
    return 1;
  }
  if (!server) return 1;

  // One session per process; the server stores every report under it.
  std::shared_ptr<ulogi::IServerSession> session = server->registerClient("report-usage-example");
  if (!session) {
    std::cerr << "report_usage: the server did not register this client\n";
    return 1;
  }

  // Every call below returns once the server has stored the report.
  session->notifyFirst();

  // What the machine is and how it is set up.
  session->logProductInformation(ulogi::ProductInformationList{"model PX-9000", "firmware 4.2.1"});
  session->logInstallationInformation(ulogi::InstallationInformation("installed 2026-03-01 by service"));
  session->logAccessories(ulogi::AccessoiryList{ModuleType::HighCapacityFeeder, ModuleType::Finisher});
  session->logLicenses(ulogi::LicenseList{LicenseName::ColorPrinting, LicenseName::Stapling});
  session->logSettings(ulogi::SettingsList{"duplex=on", "tray1=A4"});

  // What happens while it works.
  session->logWorkflowInformation(ulogi::WorkflowInformation("print job 42: 12 pages, stapled"));
  session->logUiAction(ulogi::UiAction("touch: Start"));
  ulogi::logmonitor::LogMessage message;
  message.time = ulogi::datetime::DateTime::now();
  message.severity = ulogi::logmonitor::Severity::Warning;
  message.source = "finisher";
  message.code = 2107;
  message.text = "staple cartridge nearly empty";
  session->logMessage(message);

  session->notifyLast();
  // A notification for the server as a whole, outside any session.
  server->notifyServer();

  // Releasing the session ends it; the server records the end time.
  session.reset();
  std::cout << "report_usage: reported one item of every kind\n";
  return 0;
}
