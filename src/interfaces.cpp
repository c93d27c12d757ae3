// The out-of-line destructors that anchor the two interfaces' vtables and
// type information in the library.
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

namespace vorn::iface::ulogi {

IUsagelogServer::~IUsagelogServer() = default;
IServerSession::~IServerSession() = default;

}  // namespace vorn::iface::ulogi
