/*
 * Compares the protocol checksum from a connection's welcome with this library's own and puts a
 * mismatch into words; a connection without a welcome counts as a problem, so an empty result
 * means a match.
 */
#include "welcomecheck.h"

#include <ulogi/protocol.h>

namespace vorn::iface::ulogi::reporter {

std::string WelcomeProblem(const std::shared_ptr<vorn::proglibs::ipc2::ConnectionHandler>& connection) {
  const std::optional<vorn::proglibs::ipc2::ServerWelcome> welcome = vorn::proglibs::ipc2::WelcomeOf(connection);
  if (!welcome) return "the connection says nothing of the server's welcome";
  if (welcome->protocolChecksum == kProtocolChecksum) return {};
  return "the server's welcome carries protocol checksum '" + welcome->protocolChecksum + "', this library's is '" +
         kProtocolChecksum + "'";
}

}  // namespace vorn::iface::ulogi::reporter
