/*
 * Out-of-line defaults for the broker types; a new InterfaceBrokers starts with a null
 * datetimeBroker.
 */
#include <datetime/datetime.h>

namespace vorn::iface::datetime {

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vorn::iface::datetime
