/*
 * Carries a module type over a stream as a plain int, leaving size and byte layout to the int
 * marshaller. SizeOf must keep using the same marshaller as Encode, or the allocated stream would
 * not fit what is written.
 */
#include <systemconfig/systemconfig.h>

#include <utility>

namespace vorn::iface::systemconfig {

int ModuleTypeMarshaller::SizeOf(ModuleType value) {
  return ipc2::IntMarshaller::SizeOf(static_cast<int>(value));
}

void ModuleTypeMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, ModuleType value,
                                   std::shared_ptr<ipc2::ConnectionHandler> handler) {
  // Both pointers are by-value parameters not used again here, so they are moved on.
  ipc2::IntMarshaller::Encode(std::move(stream), static_cast<int>(value), std::move(handler));
}

// Any int is kept: a peer may know modules this build does not.
ModuleType ModuleTypeMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                          std::shared_ptr<ipc2::ConnectionHandler> handler) {
  return static_cast<ModuleType>(ipc2::IntMarshaller::Decode(std::move(stream), std::move(handler)));
}

}  // namespace vorn::iface::systemconfig
