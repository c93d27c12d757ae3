/*
 * Converts severities to and from their names through one table indexed by the enumerator's value.
 */
#include <logmonitor/logmonitor.h>

namespace vorn::iface::logmonitor {
namespace {

// The order must follow the enumerator values, because the position is the value: index 2 is
// "Warning".
constexpr const char* kNames[] = {"Debug", "Info", "Warning", "Error", "Critical", "Fatal"};
constexpr unsigned kCount = sizeof kNames / sizeof kNames[0];

}  // namespace

std::string SeverityText(Severity value) {
  const auto index = static_cast<unsigned>(value);
  if (index < kCount) return kNames[index];
  return "Severity(" + std::to_string(index) + ")";
}

// Needs an exact, case-sensitive match; on failure *value stays untouched.
bool ParseSeverity(const std::string& text, Severity* value) {
  for (unsigned index = 0; index < kCount; ++index) {
    if (text == kNames[index]) {
      *value = static_cast<Severity>(index);
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, Severity value) { return os << SeverityText(value); }

}  // namespace vorn::iface::logmonitor
