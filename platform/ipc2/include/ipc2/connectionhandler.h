// ConnectionHandler: one connection between a client and a server, as the
// proxies, stubs and marshallers see it.
//
// Every operation is virtual so that a test can stand in a connection of its
// own (recording what a proxy writes, handing a stub a crafted request).
// BasicConnectionHandler implements everything but Send: the stub and proxy
// tables with their counting rules, module ids, message allocation. The
// runtime's socket connection derives from it, and so may a test's.
//
// Ownership: handlers are owned through std::shared_ptr. A proxy holds its
// handler strongly; the handler knows its proxies only weakly. A handler
// holds its stubs strongly until they are released or the connection ends.
//
// Threading: every operation may be called from any thread. Send calls on
// one connection are serialised. The table operations may be called from
// inside IStub::Receive on the connection's own thread without deadlock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ipc2/bytestream.h>
#include <ipc2/export.h>
#include <ipc2/objects.h>

namespace vorn::proglibs::ipc2 {

class ConnectionHandler;

// Makes the stub of an exported object: (object key, new object id, the
// connection).
using StubFactory =
    std::function<std::shared_ptr<IStub>(void*, int, std::shared_ptr<ConnectionHandler>)>;
// Makes the proxy for an object id: (object id, the connection).
using ProxyFactory = std::function<std::shared_ptr<IProxy>(int, std::shared_ptr<ConnectionHandler>)>;

class IPC2_EXPORT ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
 public:
  virtual ~ConnectionHandler();

  // A new stream of exactly `size` bytes' capacity. Throws StreamError for a
  // negative size.
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;
  // Sends `request` (its written bytes) and, with `waitForReply`, blocks
  // until the reply is in. Returns the reply read from its start, or an
  // empty pointer when the server answered with a failure, the connection
  // was lost (later calls then return empty at once) or the call timed out.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                           bool waitForReply) = 0;
  // Hands a stream back. An empty pointer is accepted. The stream stays
  // valid for other holders; its buffer is reused only after the last
  // reference is gone.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;
  // The id both ends agreed for a module name at connection setup.
  virtual unsigned char GetModuleId(const std::string& moduleName) = 0;
  // True on the accepting (serving) end.
  virtual bool IsServer() const = 0;

  // The stub under `objectId`, or an empty pointer.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;
  // The stub held for (objectKey, interfaceName), after IncreaseReference-
  // Count; otherwise one made by `factory` with a new object id, kept under
  // that id and key. Exceptions of the factory pass through; nothing is kept.
  // Once the connection has ended (its stubs dropped) it throws ipc2::Error.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                                 StubFactory factory) = 0;
  // Calls stub->DecreaseReferenceCount(n); drops the stub from the tables
  // when the result is zero or less. An empty stub is ignored.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int n,
                                          const std::string& interfaceName) = 0;
  // A live proxy for `objectId`, after IncreaseReferenceCount; otherwise one
  // made by `factory` and remembered weakly.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;
  // Forgets the entry for `objectId` only if its proxy is gone: a newer live
  // proxy for the same id stays.
  virtual void RemoveProxy(int objectId) = 0;
};

// The tables, module ids and allocation of a connection; Send is left to the
// subclass. Object ids count up from 1 (0 is the root stub, installed with
// SetRootStub) and are never reused.
class IPC2_EXPORT BasicConnectionHandler : public ConnectionHandler {
 public:
  // `moduleIds` maps module names to the ids agreed for this connection;
  // GetModuleId of any other name gives 0.
  BasicConnectionHandler(bool isServer, std::map<std::string, unsigned char> moduleIds);
  ~BasicConnectionHandler() override;

  BasicConnectionHandler(const BasicConnectionHandler&) = delete;
  BasicConnectionHandler& operator=(const BasicConnectionHandler&) = delete;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  unsigned char GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  std::shared_ptr<IStub> GetStub(int objectId) override;
  std::shared_ptr<IStub> GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                         StubFactory factory) override;
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int n,
                                  const std::string& interfaceName) override;
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;

  // Keeps `stub` under id 0 and under (objectKey, interfaceName).
  void SetRootStub(void* objectKey, const std::string& interfaceName, std::shared_ptr<IStub> stub);
  // Drops every stub (releasing their implementations); used when the
  // connection ends. The stubs are destroyed outside the table lock.
  void DropAllStubs();
  // Number of stubs held; for tests and diagnostics.
  std::size_t StubCount() const;
  // The most stubs this connection holds, its root included (no limit
  // unless set). GetOrCreateStub throws ipc2::Error instead of making one
  // past it; existing stubs are still found.
  void SetStubLimit(std::size_t limit);
  // Replaces the module ids (the client learns them from the welcome).
  void SetModuleIds(std::map<std::string, unsigned char> moduleIds);

 private:
  struct Tables;
  const bool isServer_;
  std::unique_ptr<Tables> tables_;
};

}  // namespace vorn::proglibs::ipc2
