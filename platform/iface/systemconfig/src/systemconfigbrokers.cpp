/*
 * Defines the defaulted constructors and destructors of this module's broker and broker aggregate
 * out of line.
 */
#include <systemconfig/systemconfig.h>

namespace vorn::iface::systemconfig {

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vorn::iface::systemconfig
