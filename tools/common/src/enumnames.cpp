/*
 * Translates the numbers in a report to enumerator names and back. The report kind selects one of
 * two codecs, and all the public functions work through that choice. Reading accepts a name or a
 * decimal number, while writing yields a name only where one exists.
 */
#include <usagelog/enumnames.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <licenses/licenses.h>
#include <systemconfig/systemconfig.h>

namespace usagelog {
namespace {

namespace licenses = vorn::iface::licenses;
namespace systemconfig = vorn::iface::systemconfig;

std::string LicenseText(int value) { return licenses::LicenseNameText(static_cast<licenses::LicenseName>(value)); }
bool LicenseParse(const std::string& text, int* value) {
  licenses::LicenseName name;
  if (!licenses::ParseLicenseName(text, &name)) return false;
  *value = name;
  return true;
}
std::string ModuleText(int value) { return systemconfig::ModuleTypeText(static_cast<systemconfig::ModuleType>(value)); }
bool ModuleParse(const std::string& text, int* value) {
  systemconfig::ModuleType type;
  if (!systemconfig::ParseModuleType(text, &type)) return false;
  *value = type;
  return true;
}

// Plain int in the signatures lets two different enumerations share one set of function pointers.
struct EnumCodec {
  const char* what;
  std::string (*text)(int);
  bool (*parse)(const std::string&, int*);
};

const EnumCodec& CodecOf(ReportKind kind) {
  static const EnumCodec kLicenses{"licence", LicenseText, LicenseParse};
  static const EnumCodec kModules{"module type", ModuleText, ModuleParse};
  // Every kind other than Accessories gets the licence codec, even one that carries no numbers.
  return kind == ReportKind::Accessories ? kModules : kLicenses;
}

bool ParseDecimal(const std::string& text, int* value) {
  if (text.empty()) return false;
  // The digits are checked by hand because strtoll would also accept leading spaces, a '+' and
  // trailing text.
  std::size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
  // strtoll reports overflow only through errno, which it never resets, hence the zero assigned
  // before the call.
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

}  // namespace

// Returns an empty string for a number that has no name.
std::string NumberName(ReportKind kind, int value) {
  const EnumCodec& codec = CodecOf(kind);
  // An enumerator is exactly a value whose text reads back as itself.
  const std::string text = codec.text(value);
  int back;
  if (codec.parse(text, &back) && back == value) return text;
  return std::string();
}

// Names are tried first. A decimal number is accepted even if no enumerator has it.
bool ParseNumber(ReportKind kind, const std::string& text, int* value) {
  return CodecOf(kind).parse(text, value) || ParseDecimal(text, value);
}

const char* NumberWhat(ReportKind kind) { return CodecOf(kind).what; }

std::string NumberNames(ReportKind kind) {
  // The enumerations are small and start at zero; stop at the first gap.
  std::string names;
  // With names for 0, 1, 2 and 5, only the first three are listed.
  for (int value = 0; value < 1024; ++value) {
    const std::string name = NumberName(kind, value);
    if (name.empty()) break;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return names;
}

}  // namespace usagelog
