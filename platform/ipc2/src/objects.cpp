/*
 * Gives the destructors of IProxy and IStub their definitions, both defaulted.
 */
#include <ipc2/objects.h>

namespace vorn::proglibs::ipc2 {

IProxy::~IProxy() = default;
IStub::~IStub() = default;

}  // namespace vorn::proglibs::ipc2
