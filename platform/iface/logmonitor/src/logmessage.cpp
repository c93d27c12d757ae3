#include <logmonitor/logmonitor.h>

#include <cstdio>

namespace vorn::iface::logmonitor {
namespace {

// Source and text come from other processes: control characters and bytes
// outside printable ASCII are escaped so that a message is always one line
// (the same rule as the diagnostics output).
void WriteEscaped(std::ostream& os, const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\n': os << "\\n"; break;
      case '\r': os << "\\r"; break;
      case '\t': os << "\\t"; break;
      case '\\': os << "\\\\"; break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          os << hex;
        } else {
          os << c;
        }
    }
  }
}

}  // namespace

bool operator==(const LogMessage& a, const LogMessage& b) {
  return a.time == b.time && a.severity == b.severity && a.source == b.source && a.code == b.code &&
         a.text == b.text;
}

bool operator!=(const LogMessage& a, const LogMessage& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const LogMessage& value) {
  os << value.time << ' ' << value.severity << ' ';
  WriteEscaped(os, value.source);
  os << ' ' << value.code << ' ';
  WriteEscaped(os, value.text);
  return os;
}

}  // namespace vorn::iface::logmonitor
