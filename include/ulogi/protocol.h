// What identifies this interface on the wire, for a program that checks
// the server it reaches: the interface version both ends announce (the
// server's comes back in the reply to the connection's bootstrap request)
// and the protocol checksum the server hands the runtime, which its welcome
// carries (ipc2::WelcomeOf).
//
// The library itself only reports a version that differs, as a fatal
// diagnostic, and carries on; a program that must not report to a server
// of another protocol compares these values itself.
#pragma once

#include <string>

#include <ulogi/export.h>

namespace vorn::iface::ulogi {

// "1.0.0".
ULOGI_EXPORT extern const std::string kInterfaceVersion;
// 32 uppercase hexadecimal digits, fixed for this interface.
ULOGI_EXPORT extern const std::string kProtocolChecksum;

}  // namespace vorn::iface::ulogi
