/*
 * Converts module types to and from their names by searching one table of value and name pairs,
 * which both directions share. Streaming goes through the same text.
 */
#include <systemconfig/systemconfig.h>

namespace vorn::iface::systemconfig {
namespace {

struct Name {
  ModuleType value;
  const char* text;
};

constexpr Name kNames[] = {
    {InputTray, "InputTray"},       {HighCapacityFeeder, "HighCapacityFeeder"},
    {Stacker, "Stacker"},           {Finisher, "Finisher"},
    {Puncher, "Puncher"},           {BookletMaker, "BookletMaker"},
    {Scanner, "Scanner"},           {Inserter, "Inserter"},
};

}  // namespace

// Matches on the stored value, not the position, so table order is free. Value 3 gives "Finisher";
// 8 has no entry and gives "ModuleType(8)", which ParseModuleType does not accept.
std::string ModuleTypeText(ModuleType value) {
  for (const Name& name : kNames) {
    if (name.value == value) return name.text;
  }
  return "ModuleType(" + std::to_string(static_cast<int>(value)) + ")";
}

bool ParseModuleType(const std::string& text, ModuleType* value) {
  for (const Name& name : kNames) {
    if (text == name.text) {
      *value = name.value;
      return true;
    }
  }
  return false;
}

std::ostream& operator<<(std::ostream& os, ModuleType value) { return os << ModuleTypeText(value); }

}  // namespace vorn::iface::systemconfig
