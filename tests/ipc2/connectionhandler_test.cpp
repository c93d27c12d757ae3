// The stub and proxy tables of BasicConnectionHandler and their counting
// rules, without a transport.
#include <ipc2/connectionhandler.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/errors.h>
#include <ipc2/forwardinghandler.h>

#include "recording_connection_handler.h"

namespace {

namespace ipc2 = vorn::proglibs::ipc2;
using ulogi::test::RecordingConnectionHandler;

struct Impl {};

// Stub whose reference count a test can read. The count starts at 1 for the reference handed out
// on creation, so a second lookup of the same key brings it to 2.
class CountingStub final : public ipc2::IStub {
 public:
  CountingStub(void* key, int id, std::shared_ptr<Impl> impl) : key_(key), id_(id), impl_(std::move(impl)) {}
  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return key_; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream>,
                                            std::shared_ptr<ipc2::ConnectionHandler>) override {
    return nullptr;
  }
  void IncreaseReferenceCount() override { ++count_; }
  // Returns the count after the decrease. It may go below zero: 2 held minus 5 released gives -3,
  // which the handler must treat like zero.
  int DecreaseReferenceCount(int n) override { return count_ -= n; }
  bool GetStubFlag() override { return true; }
  int Count() const { return count_; }

 private:
  void* key_;
  int id_;
  // Never used by the stub itself. It ties the life of Impl to that of the stub, so a weak_ptr to
  // Impl tells a test whether the stub was destroyed.
  std::shared_ptr<Impl> impl_;
  int count_ = 1;
};

class CountingProxy final : public ipc2::IProxy {
 public:
  explicit CountingProxy(int id) : id_(id) {}
  int GetObjectId() override { return id_; }
  void IncreaseReferenceCount() override { ++count_; }
  int Count() const { return count_; }

 private:
  int id_;
  std::atomic<int> count_{1};
};

// A stub factory that counts its calls and shares `impl` with each stub.
struct StubMaker {
  std::shared_ptr<Impl> impl = std::make_shared<Impl>();
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  // The lambda holds its own copies of both pointers, so a factory keeps Impl alive while it
  // exists. The tests pass it as a temporary; a stored factory would upset the checks that Impl
  // has expired.
  ipc2::StubFactory Factory() const {
    return [impl = impl, calls = calls](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler>) {
      ++*calls;
      return std::make_shared<CountingStub>(key, id, impl);
    };
  }
};

// The caller shares `calls`, so one counter can span several factories and show whether a lookup
// made a proxy or found one.
ipc2::ProxyFactory ProxyMaker(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](int id, std::shared_ptr<ipc2::ConnectionHandler>) {
    ++*calls;
    return std::make_shared<CountingProxy>(id);
  };
}

// The reference form of dynamic_cast throws std::bad_cast when the stub is of another type, so a
// wrong stub fails the test instead of being misread.
CountingStub& AsCounting(const std::shared_ptr<ipc2::IStub>& stub) {
  return dynamic_cast<CountingStub&>(*stub);
}

// Gives each test a fresh handler and two keys. Only the addresses of keyA and keyB matter, their
// values are not read. TearDown also runs after tests that dropped the stubs themselves, so
// DropAllStubs has to accept a second call.
class ConnectionHandlerTables : public ::testing::Test {
 protected:
  void TearDown() override { handler->DropAllStubs(); }
  std::shared_ptr<RecordingConnectionHandler> handler = std::make_shared<RecordingConnectionHandler>(true);
  int keyA = 0;
  int keyB = 0;
};

// Four lookups make three stubs, because a stub is identified by key and name together. Ids follow
// the order of creation, 1, 2 and 3; the repeated lookup uses up no id and raises the first stub's
// count from 1 to 2.
TEST_F(ConnectionHandlerTables, GetOrCreateStubMakesOneStubPerKeyAndNameAndCountsRepeats) {
  StubMaker maker;
  auto first = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  auto again = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  auto otherName = handler->GetOrCreateStub(&keyA, "UsagelogServer", maker.Factory());
  auto otherKey = handler->GetOrCreateStub(&keyB, "ServerSession", maker.Factory());

  EXPECT_EQ(first, again);
  EXPECT_EQ(*maker.calls, 3);
  EXPECT_EQ(AsCounting(first).Count(), 2);
  EXPECT_EQ(first->GetObjectId(), 1);
  EXPECT_EQ(otherName->GetObjectId(), 2);
  EXPECT_EQ(otherKey->GetObjectId(), 3);
  EXPECT_EQ(handler->GetStub(1), first);
  EXPECT_EQ(handler->StubCount(), 3u);
}

// Id 0 is unknown here too, since it is filled only by SetRootStub and not by GetOrCreateStub.
TEST_F(ConnectionHandlerTables, GetStubOfAnUnknownIdIsEmpty) {
  EXPECT_EQ(handler->GetStub(0), nullptr);
  EXPECT_EQ(handler->GetStub(1), nullptr);
  EXPECT_EQ(handler->GetStub(-7), nullptr);
}

// Each case starts from a count of 2. Releasing 1 leaves 1 and keeps the stub; {2} and {1, 1}
// reach 0, and {5} reaches -3, which drop it; releasing 0 changes nothing.
TEST_F(ConnectionHandlerTables, StubIsDroppedWhenItsCountReachesZeroOrLess) {
  struct Case {
    const char* name;
    std::vector<int> decreases;  // after two references (count 2)
    bool kept;
  };
  const Case cases[] = {
      {"one of two released", {1}, true},
      {"both released at once", {2}, false},
      {"both released one by one", {1, 1}, false},
      {"more released than held", {5}, false},
      {"release of zero", {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A handler per case, so that stubs left by one case cannot be found by the next.
    auto local = std::make_shared<RecordingConnectionHandler>(true);
    StubMaker maker;
    std::weak_ptr<Impl> impl = maker.impl;
    auto stub = local->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
    local->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
    const int id = stub->GetObjectId();
    for (int n : c.decreases) local->DecreaseStubReferenceCount(stub, n, "ServerSession");
    EXPECT_EQ(local->GetStub(id) != nullptr, c.kept);
    // The test's own two holders of Impl, this stub and the maker, must go first. After that Impl
    // lives on only if the handler still keeps the stub.
    stub.reset();
    maker.impl.reset();
    EXPECT_EQ(impl.expired(), !c.kept) << "the implementation is released with the stub";
    local->DropAllStubs();
  }
}

TEST_F(ConnectionHandlerTables, ObjectIdsAreNeverReused) {
  StubMaker maker;
  auto stub = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  EXPECT_EQ(stub->GetObjectId(), 1);
  handler->DecreaseStubReferenceCount(stub, 1, "ServerSession");
  EXPECT_EQ(handler->GetStub(1), nullptr);

  // The old stub is still held by `stub`, so its address cannot be reused and the inequality
  // really shows a new object. The same key and name now get id 2, so a late message for id 1
  // cannot reach the new stub.
  auto remade = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  EXPECT_NE(remade, stub);
  EXPECT_EQ(remade->GetObjectId(), 2);
}

// A throwing factory must leave no half-made entry behind. The next lookup therefore calls its
// factory and starts at a count of 1; a leftover entry would have been found instead.
TEST_F(ConnectionHandlerTables, FactoryExceptionPassesThroughAndKeepsNothing) {
  auto throwing = [](void*, int, std::shared_ptr<ipc2::ConnectionHandler>) -> std::shared_ptr<ipc2::IStub> {
    throw std::runtime_error("factory failed");
  };
  EXPECT_THROW(handler->GetOrCreateStub(&keyA, "ServerSession", throwing), std::runtime_error);
  EXPECT_EQ(handler->StubCount(), 0u);

  StubMaker maker;
  auto stub = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  EXPECT_EQ(*maker.calls, 1);
  EXPECT_EQ(AsCounting(stub).Count(), 1);
}

// The root is made by the caller and put in under id 0, with its count of 1 unchanged. A lookup by
// key and name finds it without calling the factory and raises the count to 2, so releasing 2
// removes it from id 0.
TEST_F(ConnectionHandlerTables, RootStubIsUnderIdZeroAndUnderItsKey) {
  StubMaker maker;
  auto root = std::make_shared<CountingStub>(&keyA, 0, maker.impl);
  handler->SetRootStub(&keyA, "UsagelogServer", root);

  EXPECT_EQ(handler->GetStub(0), root);
  auto found = handler->GetOrCreateStub(&keyA, "UsagelogServer", maker.Factory());
  EXPECT_EQ(found, root);
  EXPECT_EQ(*maker.calls, 0);
  EXPECT_EQ(root->Count(), 2);

  handler->DecreaseStubReferenceCount(root, 2, "UsagelogServer");
  EXPECT_EQ(handler->GetStub(0), nullptr);
}

// Once the stubs are dropped the handler stays closed for exports: a later GetOrCreateStub throws
// rather than adding a stub that outlives the cleanup.
TEST_F(ConnectionHandlerTables, DropAllStubsReleasesEveryImplementationAndRefusesNewStubs) {
  StubMaker maker;
  std::weak_ptr<Impl> impl = maker.impl;
  handler->SetRootStub(&keyA, "UsagelogServer", std::make_shared<CountingStub>(&keyA, 0, maker.impl));
  handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory());
  handler->GetOrCreateStub(&keyB, "ServerSession", maker.Factory());
  // Drops the maker's share, so that from here on only the three stubs in the handler keep Impl
  // alive.
  maker.impl.reset();
  ASSERT_FALSE(impl.expired());

  handler->DropAllStubs();
  EXPECT_TRUE(impl.expired());
  EXPECT_EQ(handler->StubCount(), 0u);
  EXPECT_THROW(handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory()), ipc2::Error);
}

// A stub that calls back into its connection from inside the runtime's
// calls, as the stubs of the usage-log interface do.
class ReentrantStub final : public ipc2::IStub {
 public:
  // The handler is held weakly because its table owns the stub; a shared_ptr here would form a
  // cycle and keep both alive.
  ReentrantStub(void* key, int id, std::weak_ptr<ipc2::ConnectionHandler> handler)
      : key_(key), id_(id), handler_(std::move(handler)) {}
  // The result of the lookup does not matter, only that it returns. If the handler destroyed stubs
  // while holding a non-recursive table lock, this call would block forever. When the handler
  // itself is already going away, lock() gives null and the lookup is skipped.
  ~ReentrantStub() override {
    if (auto h = handler_.lock()) h->GetStub(id_);
  }
  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return key_; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream>,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override {
    // A release from inside the call, then a lookup and a new export.
    handler->DecreaseStubReferenceCount(handler->GetStub(id_), 1, "Reentrant");
    // Serves as a key by its address alone. Being static, the address stays valid and unique after
    // Receive returns, while the exported stub is still in the table.
    static int other = 0;
    handler->GetOrCreateStub(&other, "Other", [](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> h) {
      h->GetStub(id);
      return std::make_shared<ReentrantStub>(key, id, h);
    });
    return handler->Allocate(0);
  }
  void IncreaseReferenceCount() override { ++count_; }
  // Looks itself up before changing the count, so the handler must be able to serve GetStub while
  // it is in the middle of a release.
  int DecreaseReferenceCount(int n) override {
    if (auto h = handler_.lock()) h->GetStub(id_);
    return count_ -= n;
  }
  bool GetStubFlag() override { return true; }

 private:
  void* key_;
  int id_;
  std::weak_ptr<ipc2::ConnectionHandler> handler_;
  int count_ = 1;
};

// Exercises callbacks from the factory, from Receive, from the release and from the destructor.
// The stub starts at a count of 1, so the release inside Receive brings it to 0 and takes it out
// of the table, while the "Other" stub exported there remains as the one counted at the end.
TEST_F(ConnectionHandlerTables, StubsAndFactoriesMayCallBackIntoTheTables) {
  auto stub = handler->GetOrCreateStub(&keyA, "Reentrant",
                                       [](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> h) {
                                         EXPECT_EQ(h->GetStub(id), nullptr) << "not kept before it is made";
                                         return std::make_shared<ReentrantStub>(key, id, h);
                                       });
  // Read up front, as the id is needed for a lookup after the stub has left the table.
  const int id = stub->GetObjectId();
  // The runtime holds its own reference while Receive runs.
  EXPECT_NE(stub->Receive(handler->Allocate(0), handler), nullptr);
  EXPECT_EQ(handler->GetStub(id), nullptr) << "released from inside Receive";
  EXPECT_EQ(handler->StubCount(), 1u);
  // The table has let go of this stub already, so this is the last reference and its destructor
  // runs here. The "Other" stub is destroyed by the DropAllStubs that follows.
  stub.reset();
  handler->DropAllStubs();  // destructors call back, outside the lock
  EXPECT_EQ(handler->StubCount(), 0u);
}

// Eight threads race for one key and name. One of them creates the stub with a count of 1 and the
// other seven each add 1, which gives 8 with a single factory call.
TEST_F(ConnectionHandlerTables, ConcurrentGetOrCreateStubOfOneKeyMakesOneStub) {
  StubMaker maker;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::shared_ptr<ipc2::IStub>> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = handler->GetOrCreateStub(&keyA, "ServerSession", maker.Factory()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*maker.calls, 1);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(AsCounting(results[0]).Count(), kThreads);
}

// The second lookup finds the proxy still alive, skips the factory and raises the count from 1 to
// 2.
TEST_F(ConnectionHandlerTables, GetOrCreateProxyReturnsTheLiveProxyAndCountsIt) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto proxy = handler->GetOrCreateProxy(5, ProxyMaker(calls));
  auto again = handler->GetOrCreateProxy(5, ProxyMaker(calls));
  EXPECT_EQ(proxy, again);
  EXPECT_EQ(*calls, 1);
  EXPECT_EQ(dynamic_cast<CountingProxy&>(*proxy).Count(), 2);
}

// The returned shared_ptr is a temporary that dies at the end of the statement, and the handler
// does not keep the proxy alive. The next lookup of id 5 thus makes a second proxy, with a count
// of 1.
TEST_F(ConnectionHandlerTables, HandlerKnowsItsProxiesOnlyWeakly) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  std::weak_ptr<ipc2::IProxy> weak = handler->GetOrCreateProxy(5, ProxyMaker(calls));
  EXPECT_TRUE(weak.expired());
  auto fresh = handler->GetOrCreateProxy(5, ProxyMaker(calls));
  EXPECT_EQ(*calls, 2);
  EXPECT_EQ(dynamic_cast<CountingProxy&>(*fresh).Count(), 1);
}

// Removal goes by id alone, so an old proxy's removal may arrive after a new proxy took the same
// id. It must then leave the live one alone: the call count stays at 2, and rises to 3 only after
// `newer` is released.
TEST_F(ConnectionHandlerTables, RemoveProxyLeavesANewerLiveProxyInPlace) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  handler->GetOrCreateProxy(5, ProxyMaker(calls));  // gone at once
  auto newer = handler->GetOrCreateProxy(5, ProxyMaker(calls));
  handler->RemoveProxy(5);  // the old proxy's late removal
  EXPECT_EQ(handler->GetOrCreateProxy(5, ProxyMaker(calls)), newer);
  EXPECT_EQ(*calls, 2);

  newer.reset();
  handler->RemoveProxy(5);
  handler->RemoveProxy(99);  // unknown ids are ignored
  EXPECT_NE(handler->GetOrCreateProxy(5, ProxyMaker(calls)), nullptr);
  EXPECT_EQ(*calls, 3);
}

// Size is the capacity asked for and Written starts at 0. A size of 0 is valid and gives a stream,
// not null; -1 throws StreamError.
TEST_F(ConnectionHandlerTables, AllocateGivesExactCapacityAndRefusesNegativeSizes) {
  for (int size : {0, 1, 9, 4096}) {
    SCOPED_TRACE(size);
    auto stream = handler->Allocate(size);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->Size(), static_cast<unsigned>(size));
    EXPECT_EQ(stream->Written(), 0u);
  }
  EXPECT_THROW(handler->Allocate(-1), ipc2::StreamError);
}

TEST(BasicConnectionHandler, FreeLeavesTheStreamUsableForOtherHolders) {
  ipc2::BasicConnectionHandler* base = nullptr;
  auto handler = std::make_shared<RecordingConnectionHandler>();
  base = handler.get();
  auto stream = base->Allocate(4);
  stream->Write("abcd", 4);
  // The qualified name bypasses virtual dispatch, so the base class version of Free runs and not
  // an override in the recording handler. The stream stays readable because `stream` still shares
  // it, and null is accepted.
  base->BasicConnectionHandler::Free(stream);
  base->BasicConnectionHandler::Free(nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream->Read(4)), 4), "abcd");
}

// A name that is not in the map gives 0. SetModuleIds takes effect on the same handler at once:
// "ulogi" goes from 7 to 9.
TEST(BasicConnectionHandler, ModuleIdsComeFromTheAgreedMap) {
  auto handler = std::make_shared<RecordingConnectionHandler>(false, std::map<std::string, unsigned char>{{"ulogi", 7}});
  EXPECT_EQ(handler->GetModuleId("ulogi"), 7);
  EXPECT_EQ(handler->GetModuleId("unknown"), 0);
  handler->SetModuleIds({{"ulogi", 9}, {"datetime", 3}});
  EXPECT_EQ(handler->GetModuleId("ulogi"), 9);
  EXPECT_EQ(handler->GetModuleId("datetime"), 3);
  EXPECT_FALSE(handler->IsServer());
}

// Everything a proxy or stub asks of a forwarding handler reaches the
// connection under it: sends and their replies, frees, module ids, the
// server flag and both tables.
TEST(ForwardingConnectionHandler, PassesEveryOperationToTheConnectionUnderIt) {
  auto inner = std::make_shared<RecordingConnectionHandler>(false);
  auto forwarding = std::make_shared<ipc2::ForwardingConnectionHandler>(inner);
  EXPECT_EQ(forwarding->Inner(), inner);
  EXPECT_FALSE(forwarding->IsServer());
  EXPECT_EQ(forwarding->GetModuleId("logmonitor"), 3);

  // Replies are queued before the sends, as no peer is there to answer. The first Send, which
  // waits, gets the {7}.
  inner->PushReply({7});
  inner->PushEmptyReply();
  auto request = forwarding->Allocate(2);
  EXPECT_EQ(request->Size(), 2u);
  const std::uint8_t bytes[2] = {1, 2};
  request->Write(bytes, 2);
  auto reply = forwarding->Send(request, true);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(*reply->Read(1), 7);
  EXPECT_EQ(forwarding->Send(request, false), nullptr);
  // The same stream was sent twice, so its two bytes are recorded twice, once with the wait flag
  // and once without.
  EXPECT_EQ(inner->Requests(), (std::vector<ulogi::test::Bytes>{{1, 2}, {1, 2}}));
  EXPECT_EQ(inner->WaitFlags(), (std::vector<bool>{true, false}));
  forwarding->Free(reply);
  EXPECT_EQ(inner->FreeCount(reply), 1);

  StubMaker maker;
  int key = 0;
  // Made through the forwarding handler but found through both, which shows that there is one
  // table, the inner one. Its count is 1, so a release of 1 through the forwarding handler removes
  // it from the inner table.
  auto stub = forwarding->GetOrCreateStub(&key, "ServerSession", maker.Factory());
  EXPECT_EQ(inner->GetStub(stub->GetObjectId()), stub);
  EXPECT_EQ(forwarding->GetStub(stub->GetObjectId()), stub);
  forwarding->DecreaseStubReferenceCount(stub, 1, "ServerSession");
  EXPECT_EQ(inner->GetStub(stub->GetObjectId()), nullptr);

  auto calls = std::make_shared<std::atomic<int>>(0);
  auto proxy = forwarding->GetOrCreateProxy(4, ProxyMaker(calls));
  EXPECT_EQ(inner->GetOrCreateProxy(4, ProxyMaker(calls)), proxy);
  EXPECT_EQ(*calls, 1);
  // Released first, because RemoveProxy leaves a live proxy in place. The inner handler then has
  // to make a new one, the second factory call.
  proxy.reset();
  forwarding->RemoveProxy(4);
  EXPECT_NE(inner->GetOrCreateProxy(4, ProxyMaker(calls)), nullptr);
  EXPECT_EQ(*calls, 2);
  inner->DropAllStubs();
}

}  // namespace
