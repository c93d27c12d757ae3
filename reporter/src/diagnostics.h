// The reporter's diagnostics: fatal records through dus, under the module
// tag "ULOGI" and a code of the reporter's own, so they can be told from
// the library's. The reporter carries on after each.
#pragma once

#include <string>

#include <dus/dus.h>

namespace vorn::iface::ulogi::reporter {

inline constexpr int kReporterDiagnosticCode = 11505;

inline void Diagnose(int line, const char* function, const std::string& text) {
  dus_sds_log("ulogireporter", line, function, "ULOGI", dus_sds_fatal(1, kReporterDiagnosticCode, text));
}

}  // namespace vorn::iface::ulogi::reporter
