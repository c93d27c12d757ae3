#include "welcomecheck.h"

#include "testing.h"
#include "ulogiconnector.h"

namespace vorn::iface::ulogi::reporter {

std::string WelcomeProblem(const std::shared_ptr<vorn::proglibs::ipc2::ConnectionHandler>& connection) {
  const std::string checksum = vorn::proglibs::ipc2::detail::ProtocolChecksumOf(connection);
  if (checksum == kProtocolChecksum) return {};
  return "the server's welcome carries protocol checksum '" + checksum + "', this library's is '" +
         kProtocolChecksum + "'";
}

}  // namespace vorn::iface::ulogi::reporter
