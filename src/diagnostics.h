// Fatal diagnostics of libulogi, raised the one way every part of the
// library raises them: a record made with kind 1 and the library's code,
// then written under the module tag "ULOGI".
//
// Internal to the library. The caller carries on after the call returns;
// what the diagnostics library does with the record is its own affair.
// Thread-safe, as the diagnostics library is.
#pragma once

#include <string>

#include <dus/dus.h>

namespace vorn::iface::ulogi::detail {

// The one code of every fatal diagnostic of this library.
inline constexpr int kDiagnosticCode = 11504;
// The module tag of every trace line and fatal record of this library.
inline constexpr const char* kModuleTag = "ULOGI";

// Writes one fatal record: `source` is the source name ("ulogistub"),
// `line` the reporting line, `function` the fully qualified name of the
// reporting function.
inline void RaiseFatal(const char* source, int line, const char* function, const std::string& text) {
  dus_sds_log(source, line, function, kModuleTag, dus_sds_fatal(1, kDiagnosticCode, text));
}

}  // namespace vorn::iface::ulogi::detail
