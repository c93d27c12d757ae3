// ForwardingConnectionHandler: a connection handler that passes every
// operation on to another one.
//
// A client derives from it to watch one operation of its connection: the
// interface's proxies return silently when a call gets no reply, so a
// program that must know which calls were answered overrides Send, and has
// its own broker give the proxies it makes the forwarding handler in place
// of the connection's. Ask WelcomeOf of Inner(), the connection itself.
//
// Ownership: holds the inner handler strongly. Threading: as the inner
// handler's.
#pragma once

#include <memory>
#include <string>

#include <ipc2/connectionhandler.h>
#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

class IPC2_EXPORT ForwardingConnectionHandler : public ConnectionHandler {
 public:
  explicit ForwardingConnectionHandler(std::shared_ptr<ConnectionHandler> inner);
  ~ForwardingConnectionHandler() override;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                         StubFactory factory) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int n, const std::string& interfaceName) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;

  // The handler every operation goes to.
  const std::shared_ptr<ConnectionHandler>& Inner() const { return inner_; }

 private:
  const std::shared_ptr<ConnectionHandler> inner_;
};

}  // namespace vorn::proglibs::ipc2
