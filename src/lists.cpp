/*
 * Prints the library's list types to a stream in one bracketed form, each operator handing its
 * list to a shared template.
 */
#include <ulogi/lists.h>

#include <ostream>

namespace vorn::iface::ulogi {
namespace {

// "[", the elements by their own insertion separated by ", ", then "]".
template <class Sequence>
std::ostream& WriteSequence(std::ostream& os, const Sequence& sequence) {
  os << "[";
  // The separator goes before each element but the first, so none trails: 1, 2 and 3 print as "[1,
  // 2, 3]", an empty list as "[]".
  bool first = true;
  for (const auto& element : sequence) {
    if (!first) {
      os << ", ";
    }
    first = false;
    os << element;
  }
  return os << "]";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const std::vector<logmonitor::LogMessage>& list) {
  return WriteSequence(os, list);
}

std::ostream& operator<<(std::ostream& os, const AccessoiryList& list) { return WriteSequence(os, list); }

std::ostream& operator<<(std::ostream& os, const LicenseList& list) { return WriteSequence(os, list); }

std::ostream& operator<<(std::ostream& os, const ProductInformationList& list) { return WriteSequence(os, list); }

std::ostream& operator<<(std::ostream& os, const SettingsList& list) { return WriteSequence(os, list); }

}  // namespace vorn::iface::ulogi
