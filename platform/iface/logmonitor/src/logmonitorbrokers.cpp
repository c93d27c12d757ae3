/*
 * Defines the constructors and destructors of the broker and the broker aggregate, all defaulted.
 */
#include <logmonitor/logmonitor.h>

namespace vorn::iface::logmonitor {

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vorn::iface::logmonitor
