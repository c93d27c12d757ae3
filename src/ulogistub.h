// The server stubs of the usage-log interface, UsagelogServerStub and
// ServerSessionStub, on one shared dispatch frame, StubFrame.
//
// A stub serves one exported object under one interface name on one
// connection. The runtime hands it each request addressed to its object id,
// the stream standing after the id:
//   1 byte   module id, read and ignored
//   4 bytes  method id, signed 32-bit, little-endian
//   rest     the method's arguments
// The frame looks the method id up in the stub's table of methods (each
// entry decodes its arguments, hands the request back with Free, calls the
// implementation and allocates the reply) and answers an id outside the
// table with a fatal "Unsupported method" and no reply. The release method
// passes the client's count to ConnectionHandler::DecreaseStubReferenceCount
// under the stub's interface name.
//
// Ownership: a stub is made by the broker (makeUsagelogServerStub,
// makeServerSessionStub) and always owned through std::shared_ptr; it keeps
// the implementation, its connection handler and the broker set alive, and
// the runtime's tables keep the stub alive.
//
// Threading: no lock. The runtime serialises the calls on one stub (one
// thread per connection), which the plain reference count relies on.
// Exceptions of the decoders, the implementation and the runtime pass out of
// Receive unchanged.
#pragma once

#include <cstdint>
#include <memory>

#include <ipc2/ipc2.h>
#include <ulogi/export.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

namespace vorn::iface::ulogi {

// The method table, names and handlers of one stub class; defined beside
// the stubs in the library.
template <class Stub>
struct StubMethods;

// What every stub is besides its table of methods. `Stub` is the concrete
// stub class, `Interface` the interface its implementation offers.
template <class Stub, class Interface>
class ULOGI_EXPORT StubFrame : public ipc2::IStub, public std::enable_shared_from_this<Stub> {
 public:
  // Asks `handler` for the module id of "ulogi". The reference count starts
  // at 1.
  StubFrame(void* objectPointer, int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
            std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<Interface> implementation);
  // Releases the broker set, the connection handler and the implementation,
  // in that order.
  ~StubFrame() override;

  StubFrame(const StubFrame&) = delete;
  StubFrame& operator=(const StubFrame&) = delete;

  int GetObjectId() override;
  void* GetObjectPointer() override;
  // Dispatches one request by its method id. Returns the reply, or an empty
  // pointer for an unsupported method (the request then stays unfreed).
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  // Subtracts n (saturating at the int range); a result below zero raises
  // "Negative reference count" and is returned all the same.
  int DecreaseReferenceCount(int n) override;
  // Always true.
  bool GetStubFlag() override;

  // The implementation this stub calls, sharing its ownership.
  std::shared_ptr<Interface> GetImplementation() const;
  // The connection's module id of "ulogi", asked at construction; requests
  // are not compared against it.
  std::uint8_t GetModuleId() const;

 private:
  friend struct StubMethods<Stub>;

  // One entry of a stub's table: a method id and its handler.
  using Handler = std::shared_ptr<ipc2::ByteStream> (*)(StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                        const std::shared_ptr<ipc2::ConnectionHandler>& handler);
  struct Method {
    int id;
    Handler serve;
  };

  // The shared handlers. Release: decode the count, pass it to the runtime,
  // allocate the empty reply, free the request.
  static std::shared_ptr<ipc2::ByteStream> Release(StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                   const std::shared_ptr<ipc2::ConnectionHandler>& handler);
  // An operation without argument: free the request, call, allocate the
  // empty reply.
  template <void (Interface::*Operation)()>
  static std::shared_ptr<ipc2::ByteStream> Notification(StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                        const std::shared_ptr<ipc2::ConnectionHandler>& handler);
  // An operation with one argument read by `Marshaller`: decode, free the
  // request, call, allocate the empty reply, destroy the value.
  template <class Marshaller, auto Operation>
  static std::shared_ptr<ipc2::ByteStream> Report(StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                  const std::shared_ptr<ipc2::ConnectionHandler>& handler);

  void* const objectPointer_;
  const int objectId_;
  const std::shared_ptr<Interface> implementation_;
  const std::shared_ptr<ipc2::ConnectionHandler> handler_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  int referenceCount_ = 1;
  const std::uint8_t moduleId_;
};

// Serves an IUsagelogServer object: methods 0 (bootstrap), 1 (release),
// 2 (registerClient) and 3 (notifyServer).
class ULOGI_EXPORT UsagelogServerStub final : public StubFrame<UsagelogServerStub, IUsagelogServer> {
 public:
  using StubFrame::StubFrame;
};

// Serves an IServerSession object: methods 4 (release) to 14, numbered as
// the session proxy sends them.
class ULOGI_EXPORT ServerSessionStub final : public StubFrame<ServerSessionStub, IServerSession> {
 public:
  using StubFrame::StubFrame;
};

// The two frames are instantiated, and exported, by the library alone.
extern template class StubFrame<UsagelogServerStub, IUsagelogServer>;
extern template class StubFrame<ServerSessionStub, IServerSession>;

}  // namespace vorn::iface::ulogi
