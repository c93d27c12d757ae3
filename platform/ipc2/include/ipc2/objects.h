// IProxy and IStub: the two faces of a remote object.
//
// A stub lives on the serving side of a connection, one per exported object
// and interface name, and receives the requests addressed to its object id.
// A proxy lives on the calling side and stands for one stub. The runtime
// keeps a connection's stubs (strongly) and knows its proxies by id (weakly);
// the reference-count rules are those of ConnectionHandler.
#pragma once

#include <memory>

#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

class IPC2_EXPORT IProxy {
 public:
  virtual ~IProxy();
  // The id of the stub this proxy speaks to, on its connection.
  virtual int GetObjectId() = 0;
  // Called by the runtime when GetOrCreateProxy hands out an existing proxy.
  virtual void IncreaseReferenceCount() = 0;
};

class IPC2_EXPORT IStub {
 public:
  virtual ~IStub();
  virtual int GetObjectId() = 0;
  // The key under which the runtime knows the exported object.
  virtual void* GetObjectPointer() = 0;
  // Handles one request. `request` stands after the object id. Returns the
  // reply, or an empty pointer, which the runtime answers with a failure
  // frame. Runs on the connection's thread; calls on one stub never overlap.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  // Lowers the count by n and returns the new count; the runtime drops the
  // stub when it is zero or less.
  virtual int DecreaseReferenceCount(int n) = 0;
  virtual bool GetStubFlag() = 0;
};

}  // namespace vorn::proglibs::ipc2
