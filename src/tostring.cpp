/*
 * Turns a value into text by streaming it with operator<<. The template body stands in this source
 * file, so it serves just the types instantiated at the end; using it with another type needs a
 * further line there.
 */
#include <ulogi/tostring.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ulogi/interfacebrokers.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

namespace vorn::iface::ulogi {

template <typename T>
std::string ToString(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// An unsigned char is streamed as a character, so 65 gives "A" and not "65".
template ULOGI_EXPORT std::string ToString(const unsigned char&);
template ULOGI_EXPORT std::string ToString(const int&);
template ULOGI_EXPORT std::string ToString(const long long&);
template ULOGI_EXPORT std::string ToString(const double&);
// Without boolalpha, true gives "1" and false gives "0".
template ULOGI_EXPORT std::string ToString(const bool&);
template ULOGI_EXPORT std::string ToString(const std::string&);
template ULOGI_EXPORT std::string ToString(const std::shared_ptr<IServerSession>&);
template ULOGI_EXPORT std::string ToString(const std::shared_ptr<IUsagelogServer>&);
template ULOGI_EXPORT std::string ToString(const std::shared_ptr<InterfaceBrokers>&);
template ULOGI_EXPORT std::string ToString(const std::vector<logmonitor::LogMessage>&);
template ULOGI_EXPORT std::string ToString(const AccessoiryList&);
template ULOGI_EXPORT std::string ToString(const LicenseList&);
template ULOGI_EXPORT std::string ToString(const ProductInformationList&);
template ULOGI_EXPORT std::string ToString(const SettingsList&);
template ULOGI_EXPORT std::string ToString(const InstallationInformation&);
template ULOGI_EXPORT std::string ToString(const UiAction&);
template ULOGI_EXPORT std::string ToString(const WorkflowInformation&);

}  // namespace vorn::iface::ulogi
