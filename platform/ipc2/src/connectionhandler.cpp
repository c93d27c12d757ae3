/*
 * Keeps a connection's tables: module ids by name, stubs by object id and by key with interface
 * name, and proxies by object id. GetOrCreateStub and GetOrCreateProxy look an entry up first,
 * raise its count if found, and otherwise call the given factory and store the result. Stubs are
 * held strongly until their count runs out, the root is replaced or DropAllStubs runs; proxies are
 * held weakly, so their users decide how long they live. Where both kinds of lock are needed, the
 * recursive one is taken before the plain mutex.
 */
#include <ipc2/connectionhandler.h>

#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <ipc2/errors.h>

namespace vorn::proglibs::ipc2 {

ConnectionHandler::~ConnectionHandler() = default;

// Two locks. `mutex` guards the maps and is never held while a factory or a
// stub runs, so stubs and factories may call back into the tables. The
// recursive `stubCountMutex` serialises the find-or-make and count steps of
// stubs (GetOrCreateStub, DecreaseStubReferenceCount), so one key never gets
// two stubs and the counts of one stub never change at the same time; being
// recursive, a factory or stub that calls back on the same thread passes.
// `proxyMutex` does the same for GetOrCreateProxy.
struct BasicConnectionHandler::Tables {
  mutable std::mutex mutex;
  std::recursive_mutex stubCountMutex;
  std::recursive_mutex proxyMutex;

  std::map<std::string, unsigned char> moduleIds;
  std::map<int, std::shared_ptr<IStub>> stubsById;
  // Leads from exported object and interface name to the stub's id, so one object exported under
  // two interfaces has two stubs. Every change to stubsById must keep this map in step.
  std::map<std::pair<void*, std::string>, int> stubIdsByKey;
  // An entry may outlive its proxy; lock() then gives an empty pointer and the entry counts as
  // absent.
  std::map<int, std::weak_ptr<IProxy>> proxies;
  // Starts at 1 because id 0 belongs to the root stub.
  int nextObjectId = 1;
  std::size_t stubLimit = std::numeric_limits<std::size_t>::max();
  // Set once by DropAllStubs and never cleared.
  bool stubsDropped = false;

  std::shared_ptr<IStub> FindStub(int objectId) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = stubsById.find(objectId);
    return it == stubsById.end() ? nullptr : it->second;
  }

  std::shared_ptr<IStub> FindStub(void* key, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto id = stubIdsByKey.find({key, name});
    if (id == stubIdsByKey.end()) return nullptr;
    const auto it = stubsById.find(id->second);
    return it == stubsById.end() ? nullptr : it->second;
  }
};

BasicConnectionHandler::BasicConnectionHandler(bool isServer,
                                               std::map<std::string, unsigned char> moduleIds)
    : isServer_(isServer), tables_(std::make_unique<Tables>()) {
  tables_->moduleIds = std::move(moduleIds);
}

BasicConnectionHandler::~BasicConnectionHandler() = default;

std::shared_ptr<ByteStream> BasicConnectionHandler::Allocate(int size) {
  // Must come before the cast, which would turn -1 into 4294967295.
  if (size < 0) {
    throw StreamError("ConnectionHandler::Allocate: expected a size of 0 or more, got " +
                      std::to_string(size));
  }
  return std::make_shared<ByteStream>(static_cast<unsigned>(size));
}

// Streams are plain shared buffers: the last reference frees them, so
// handing one back needs nothing here.
void BasicConnectionHandler::Free(std::shared_ptr<ByteStream>) {}

// An unknown name gives 0, so a module that was really given id 0 looks the same to the caller.
unsigned char BasicConnectionHandler::GetModuleId(const std::string& moduleName) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  const auto it = tables_->moduleIds.find(moduleName);
  return it == tables_->moduleIds.end() ? 0 : it->second;
}

bool BasicConnectionHandler::IsServer() const { return isServer_; }

std::shared_ptr<IStub> BasicConnectionHandler::GetStub(int objectId) {
  return tables_->FindStub(objectId);
}

std::shared_ptr<IStub> BasicConnectionHandler::GetOrCreateStub(void* objectKey,
                                                               const std::string& interfaceName,
                                                               StubFactory factory) {
  // Held from the lookup to the insertion, factory call included, so two threads exporting the
  // same object get one stub.
  std::lock_guard<std::recursive_mutex> countLock(tables_->stubCountMutex);
  if (auto existing = tables_->FindStub(objectKey, interfaceName)) {
    // Only a stub that is found again is counted here; a new one comes back with whatever count
    // its factory gave it.
    existing->IncreaseReferenceCount();
    return existing;
  }
  int objectId = 0;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    if (tables_->stubsDropped) {
      throw Error("ConnectionHandler::GetOrCreateStub: the connection has ended; no stub for '" +
                  interfaceName + "' can be kept");
    }
    // A peer must not make the server hold objects without end.
    if (tables_->stubsById.size() >= tables_->stubLimit) {
      throw Error("ConnectionHandler::GetOrCreateStub: the connection holds " +
                  std::to_string(tables_->stubsById.size()) + " objects, its limit; no stub for '" +
                  interfaceName + "' is made");
    }
    // Ids are never reused, so a connection that has given out every
    // positive id can export nothing more.
    if (tables_->nextObjectId == std::numeric_limits<int>::max()) {
      throw Error("ConnectionHandler::GetOrCreateStub: every object id of this connection has been "
                  "given out; no stub for '" + interfaceName + "' can be made");
    }
    // The id is spent even if the factory then throws or returns nothing, which leaves a gap in
    // the numbering but never a duplicate.
    objectId = tables_->nextObjectId++;
  }
  if (!factory) {
    throw Error("ConnectionHandler::GetOrCreateStub: no stub factory given for '" + interfaceName +
                "'");
  }
  // Called without the plain mutex, so the factory may use the tables. shared_from_this needs the
  // handler to be owned by a shared_ptr already.
  std::shared_ptr<IStub> stub = factory(objectKey, objectId, shared_from_this());
  // An empty result goes to the caller without being stored, so the next call for this key tries
  // the factory again.
  if (!stub) return stub;
  std::lock_guard<std::mutex> lock(tables_->mutex);
  tables_->stubsById[objectId] = stub;
  tables_->stubIdsByKey[{objectKey, interfaceName}] = objectId;
  return stub;
}

void BasicConnectionHandler::DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int n,
                                                        const std::string& interfaceName) {
  if (!stub) return;
  std::lock_guard<std::recursive_mutex> countLock(tables_->stubCountMutex);
  // The stub keeps its own count and is called before the plain mutex is taken, since it may call
  // back into this handler.
  if (stub->DecreaseReferenceCount(n) > 0) return;
  const int objectId = stub->GetObjectId();
  void* const objectKey = stub->GetObjectPointer();
  std::shared_ptr<IStub> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(tables_->mutex);
  const auto byId = tables_->stubsById.find(objectId);
  // The entry goes only if it still holds this very stub; a root that was replaced meanwhile must
  // not take its successor at id 0 with it.
  if (byId != tables_->stubsById.end() && byId->second == stub) {
    dropped = std::move(byId->second);
    tables_->stubsById.erase(byId);
  }
  const auto byKey = tables_->stubIdsByKey.find({objectKey, interfaceName});
  // Checks the id for the same reason: the key may by now lead to another stub.
  if (byKey != tables_->stubIdsByKey.end() && byKey->second == objectId) {
    tables_->stubIdsByKey.erase(byKey);
  }
}

std::shared_ptr<IProxy> BasicConnectionHandler::GetOrCreateProxy(int objectId,
                                                                 ProxyFactory factory) {
  std::lock_guard<std::recursive_mutex> proxyLock(tables_->proxyMutex);
  std::shared_ptr<IProxy> proxy;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    const auto it = tables_->proxies.find(objectId);
    // lock() either secures the proxy for this call or yields empty if its last user has gone; in
    // that case a new proxy is made and takes over the entry.
    if (it != tables_->proxies.end()) proxy = it->second.lock();
  }
  if (proxy) {
    proxy->IncreaseReferenceCount();
    return proxy;
  }
  if (!factory) {
    throw Error("ConnectionHandler::GetOrCreateProxy: no proxy factory given for object " +
                std::to_string(objectId));
  }
  proxy = factory(objectId, shared_from_this());
  if (!proxy) return proxy;
  std::lock_guard<std::mutex> lock(tables_->mutex);
  tables_->proxies[objectId] = proxy;
  return proxy;
}

void BasicConnectionHandler::RemoveProxy(int objectId) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  const auto it = tables_->proxies.find(objectId);
  // A proxy that is still alive keeps its entry: the call may come for an old proxy after
  // GetOrCreateProxy has stored a new one under the same id.
  if (it != tables_->proxies.end() && it->second.expired()) tables_->proxies.erase(it);
}

void BasicConnectionHandler::SetRootStub(void* objectKey, const std::string& interfaceName,
                                         std::shared_ptr<IStub> stub) {
  // Declared before the lock so that the old root is destroyed after the mutex is released; its
  // destructor may call back into the tables.
  std::shared_ptr<IStub> replaced;
  std::lock_guard<std::mutex> lock(tables_->mutex);
  auto& slot = tables_->stubsById[0];
  replaced = std::move(slot);
  slot = std::move(stub);
  // Drops the old root's key, which would otherwise lead to the new root under id 0.
  for (auto it = tables_->stubIdsByKey.begin(); it != tables_->stubIdsByKey.end();) {
    it = it->second == 0 ? tables_->stubIdsByKey.erase(it) : std::next(it);
  }
  // An empty stub removes the root: the lookup above created the slot, so it has to be erased
  // again or StubCount would count it.
  if (slot) tables_->stubIdsByKey[{objectKey, interfaceName}] = 0;
  else tables_->stubsById.erase(0);
}

void BasicConnectionHandler::DropAllStubs() {
  std::map<int, std::shared_ptr<IStub>> dropped;
  {
    std::lock_guard<std::mutex> lock(tables_->mutex);
    dropped.swap(tables_->stubsById);
    tables_->stubIdsByKey.clear();
    // Makes later GetOrCreateStub calls throw instead of filling the emptied tables of an ended
    // connection.
    tables_->stubsDropped = true;
  }
  // `dropped` goes out of scope here, outside the lock: stub destructors may
  // call back into this handler.
}

std::size_t BasicConnectionHandler::StubCount() const {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  return tables_->stubsById.size();
}

// A limit below the present count drops nothing; it only stops new stubs until enough have gone.
void BasicConnectionHandler::SetStubLimit(std::size_t limit) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  tables_->stubLimit = limit;
}

// Replaces the whole map, so names missing from the new one give 0 afterwards.
void BasicConnectionHandler::SetModuleIds(std::map<std::string, unsigned char> moduleIds) {
  std::lock_guard<std::mutex> lock(tables_->mutex);
  tables_->moduleIds = std::move(moduleIds);
}

}  // namespace vorn::proglibs::ipc2
