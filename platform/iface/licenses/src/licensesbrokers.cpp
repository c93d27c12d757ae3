/*
 * Out-of-line defaults for the broker types; a new InterfaceBrokers starts with a null
 * licensesBroker.
 */
#include <licenses/licenses.h>

namespace vorn::iface::licenses {

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vorn::iface::licenses
