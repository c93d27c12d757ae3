/*
 * Maps LicenseName values to names and back by searching one table.
 */
#include <licenses/licenses.h>

namespace vorn::iface::licenses {
namespace {

struct Name {
  LicenseName value;
  const char* text;
};

// An enumerator without a row here prints as LicenseName(<n>), and its name does not parse.
constexpr Name kNames[] = {
    {ColorPrinting, "ColorPrinting"},   {Stapling, "Stapling"},
    {BookletMaking, "BookletMaking"},   {SecurePrinting, "SecurePrinting"},
    {JobAccounting, "JobAccounting"},   {Punching, "Punching"},
    {ScanToEmail, "ScanToEmail"},       {MobilePrinting, "MobilePrinting"},
};

}  // namespace

std::string LicenseNameText(LicenseName value) {
  for (const Name& name : kNames) {
    if (name.value == value) return name.text;
  }
  return "LicenseName(" + std::to_string(static_cast<int>(value)) + ")";
}

// The match is exact, including case, and *value stays untouched on false. The fallback text does
// not parse back: "LicenseName(42)" gives false.
bool ParseLicenseName(const std::string& text, LicenseName* value) {
  for (const Name& name : kNames) {
    if (text == name.text) {
      *value = name.value;
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, LicenseName value) { return os << LicenseNameText(value); }

}  // namespace vorn::iface::licenses
