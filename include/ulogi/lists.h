// The list types of the usage-log interface and their text forms.
//
// AccessoiryList (spelled so), LicenseList, ProductInformationList and
// SettingsList are four distinct classes, each a std::vector of its element
// type and nothing more, so that overloads tell them apart
// (ProductInformationList and SettingsList share their element type). The
// log list is the plain std::vector<logmonitor::LogMessage>.
//
// Text form of every list: "[", the elements by their own insertion
// separated by ", ", then "]". Strings are neither quoted nor escaped.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>
#include <ulogi/export.h>

namespace vorn::iface::ulogi {

namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

class AccessoiryList : public std::vector<systemconfig::ModuleType> {
 public:
  using std::vector<systemconfig::ModuleType>::vector;
};
class LicenseList : public std::vector<licenses::LicenseName> {
 public:
  using std::vector<licenses::LicenseName>::vector;
};
class ProductInformationList : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};
class SettingsList : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
};

// The log list is a plain std::vector, so argument lookup does not find this
// insertion from outside the namespace: name it there with
// `using vorn::iface::ulogi::operator<<;` (ToString finds it itself).
ULOGI_EXPORT std::ostream& operator<<(std::ostream& os, const std::vector<logmonitor::LogMessage>& list);
ULOGI_EXPORT std::ostream& operator<<(std::ostream& os, const AccessoiryList& list);
ULOGI_EXPORT std::ostream& operator<<(std::ostream& os, const LicenseList& list);
ULOGI_EXPORT std::ostream& operator<<(std::ostream& os, const ProductInformationList& list);
ULOGI_EXPORT std::ostream& operator<<(std::ostream& os, const SettingsList& list);

}  // namespace vorn::iface::ulogi
