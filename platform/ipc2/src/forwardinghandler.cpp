/*
 * Passes each ConnectionHandler call on to an inner handler and returns that handler's result
 * unchanged. The wrapper keeps no state but the inner pointer, so stubs and proxies reached
 * through it are those of the inner handler. That pointer must not be null, as the methods use it
 * unchecked.
 */
#include <ipc2/forwardinghandler.h>

#include <utility>

namespace vorn::proglibs::ipc2 {

// Shares ownership, so the inner handler lives at least as long as the wrapper. It is told nothing
// of the wrapper: calls it makes on itself do not pass through here.
ForwardingConnectionHandler::ForwardingConnectionHandler(std::shared_ptr<ConnectionHandler> inner)
    : inner_(std::move(inner)) {}

ForwardingConnectionHandler::~ForwardingConnectionHandler() = default;

std::shared_ptr<ByteStream> ForwardingConnectionHandler::Allocate(int size) { return inner_->Allocate(size); }

std::shared_ptr<ByteStream> ForwardingConnectionHandler::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  return inner_->Send(std::move(request), waitForReply);
}

void ForwardingConnectionHandler::Free(std::shared_ptr<ByteStream> stream) { inner_->Free(std::move(stream)); }

unsigned char ForwardingConnectionHandler::GetModuleId(const std::string& moduleName) {
  return inner_->GetModuleId(moduleName);
}

bool ForwardingConnectionHandler::IsServer() const { return inner_->IsServer(); }

std::shared_ptr<IStub> ForwardingConnectionHandler::GetStub(int objectId) { return inner_->GetStub(objectId); }

std::shared_ptr<IStub> ForwardingConnectionHandler::GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                                                    StubFactory factory) {
  return inner_->GetOrCreateStub(objectKey, interfaceName, std::move(factory));
}

void ForwardingConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int n,
                                                             const std::string& interfaceName) {
  inner_->DecreaseStubReferenceCount(std::move(stub), n, interfaceName);
}

// The factory is moved on and not run here; whether it is needed is decided by the inner handler.
std::shared_ptr<IProxy> ForwardingConnectionHandler::GetOrCreateProxy(int objectId, ProxyFactory factory) {
  return inner_->GetOrCreateProxy(objectId, std::move(factory));
}

void ForwardingConnectionHandler::RemoveProxy(int objectId) { inner_->RemoveProxy(objectId); }

}  // namespace vorn::proglibs::ipc2
