// ToString: the text of any value of the usage-log interface.
//
// ToString(value) inserts the value into a fresh default std::ostringstream
// and returns its text. The library exports exactly these instances:
// unsigned char, int, long long, double, bool, std::string, the shared
// pointers to IServerSession, IUsagelogServer and InterfaceBrokers (the
// address held), the log list, the four list types and the three records.
// Thread-safe; keeps no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <logmonitor/logmonitor.h>
#include <ulogi/export.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>

namespace vorn::iface::ulogi {

class IServerSession;
class IUsagelogServer;
struct InterfaceBrokers;

template <typename T>
std::string ToString(const T& value);

extern template ULOGI_EXPORT std::string ToString(const unsigned char&);
extern template ULOGI_EXPORT std::string ToString(const int&);
extern template ULOGI_EXPORT std::string ToString(const long long&);
extern template ULOGI_EXPORT std::string ToString(const double&);
extern template ULOGI_EXPORT std::string ToString(const bool&);
extern template ULOGI_EXPORT std::string ToString(const std::string&);
extern template ULOGI_EXPORT std::string ToString(const std::shared_ptr<IServerSession>&);
extern template ULOGI_EXPORT std::string ToString(const std::shared_ptr<IUsagelogServer>&);
extern template ULOGI_EXPORT std::string ToString(const std::shared_ptr<InterfaceBrokers>&);
extern template ULOGI_EXPORT std::string ToString(const std::vector<logmonitor::LogMessage>&);
extern template ULOGI_EXPORT std::string ToString(const AccessoiryList&);
extern template ULOGI_EXPORT std::string ToString(const LicenseList&);
extern template ULOGI_EXPORT std::string ToString(const ProductInformationList&);
extern template ULOGI_EXPORT std::string ToString(const SettingsList&);
extern template ULOGI_EXPORT std::string ToString(const InstallationInformation&);
extern template ULOGI_EXPORT std::string ToString(const UiAction&);
extern template ULOGI_EXPORT std::string ToString(const WorkflowInformation&);

}  // namespace vorn::iface::ulogi
