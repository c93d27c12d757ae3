// WelcomeCheck: whether a connected server speaks this library's protocol,
// by the protocol checksum its welcome carried (ipc2::WelcomeOf). A server
// of another checksum is never sent a report.
#pragma once

#include <memory>
#include <string>

#include <ipc2/ipc2.h>

namespace vorn::iface::ulogi::reporter {

// Empty when the connection's welcome is this library's; otherwise why not.
std::string WelcomeProblem(const std::shared_ptr<vorn::proglibs::ipc2::ConnectionHandler>& connection);

}  // namespace vorn::iface::ulogi::reporter
