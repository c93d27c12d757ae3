// Names of the enumeration values that licenses and accessories reports
// carry: LicenseName for `licenses`, ModuleType for `accessories`. The names
// are the sibling modules' own; a value outside the enumerators has no name
// and is written as its number.
#pragma once

#include <string>

#include <usagelog/reportkind.h>

namespace usagelog {

// The enumerator name of `value` for a kind of ValueShape::Numbers, or an
// empty text when the value has none.
std::string NumberName(ReportKind kind, int value);

// An enumerator name or a decimal int (the full int range, a leading minus
// allowed). False for any other text.
bool ParseNumber(ReportKind kind, const std::string& text, int* value);

// What the values of the kind are called in messages ("licence",
// "module type").
const char* NumberWhat(ReportKind kind);

// Every enumerator name of the kind, separated by ", ".
std::string NumberNames(ReportKind kind);

}  // namespace usagelog
