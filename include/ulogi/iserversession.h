// IServerSession: one client's session with the usage-log server.
//
// The server implements it (one object per registered client) and a client
// holds a ServerSessionProxy for it, obtained from
// IUsagelogServer::registerClient. Every operation is a report that the
// server answers before the call returns; none returns a value. A proxy whose
// connection is lost returns silently.
//
// Threading: a client may call a proxy from several threads at once. A
// server's implementation receives the calls of one connection in order, on
// that connection's thread.
#pragma once

#include <vector>

#include <logmonitor/logmonitor.h>
#include <ulogi/export.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>

namespace vorn::iface::ulogi {

class ULOGI_EXPORT IServerSession {
 public:
  virtual void notifyFirst() = 0;
  virtual void logMessage(const logmonitor::LogMessage& message) = 0;
  virtual void logLicenses(const LicenseList& licenses) = 0;
  virtual void logSettings(const SettingsList& settings) = 0;
  virtual void logAccessories(const AccessoiryList& accessories) = 0;
  virtual void logProductInformation(const ProductInformationList& information) = 0;
  virtual void logInstallationInformation(const InstallationInformation& information) = 0;
  virtual void logWorkflowInformation(const WorkflowInformation& information) = 0;
  virtual void logUiAction(const UiAction& action) = 0;
  virtual void notifyLast() = 0;
  virtual ~IServerSession();
};

}  // namespace vorn::iface::ulogi
