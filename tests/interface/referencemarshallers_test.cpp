// The interface reference marshallers: four bytes of object id, stubs found
// or made on the server, proxies found or made on the client, and what
// cannot be written or read.
#include <ulogi/referencemarshallers.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "fakes.h"

namespace {

using namespace ulogi::test;

// The two marshallers side by side, so each behaviour is checked for both.
struct SessionKind {
  using Marshaller = ul::ServerSessionMarshaller;
  using Interface = ul::IServerSession;
  // Also the name in the expected error texts, and what the checks compare to pick the release
  // method id.
  static constexpr const char* kName = "ServerSession";
  // Makes a plain local object, not a proxy: a server can export it, while a client has no id to
  // write for it.
  static std::shared_ptr<Interface> Make(const std::shared_ptr<CallLog>& log) {
    return std::make_shared<RecordingSession>(log, "s");
  }
  static std::shared_ptr<ipc2::IProxy> MakeProxy(ul::InterfaceBroker& broker, int id,
                                                 std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                 std::shared_ptr<ul::InterfaceBrokers> brokers) {
    return broker.makeServerSessionProxy(id, std::move(handler), std::move(brokers));
  }
  // Reads how often the broker's stub factory ran, which tells a reused stub from a new one even
  // where the bytes are equal.
  static int StubsMade(const CountingBroker& broker) { return broker.sessionStubs; }
  static int ProxiesMade(const CountingBroker& broker) { return broker.sessionProxies; }
};

// Has the same member names as SessionKind, so each check template compiles for either kind. A
// member that a check needs must be added to both.
struct ServerKind {
  using Marshaller = ul::UsagelogServerMarshaller;
  using Interface = ul::IUsagelogServer;
  static constexpr const char* kName = "UsagelogServer";
  static std::shared_ptr<Interface> Make(const std::shared_ptr<CallLog>& log) {
    return std::make_shared<RecordingServer>(log);
  }
  static std::shared_ptr<ipc2::IProxy> MakeProxy(ul::InterfaceBroker& broker, int id,
                                                 std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                 std::shared_ptr<ul::InterfaceBrokers> brokers) {
    return broker.makeUsagelogServerProxy(id, std::move(handler), std::move(brokers));
  }
  static int StubsMade(const CountingBroker& broker) { return broker.serverStubs; }
  static int ProxiesMade(const CountingBroker& broker) { return broker.serverProxies; }
};

template <class Kind>
Bytes EncodeToBytes(std::shared_ptr<typename Kind::Interface> value, std::shared_ptr<ipc2::ConnectionHandler> handler,
                    std::shared_ptr<ul::InterfaceBrokers> brokers) {
  // Four bytes hold exactly one reference, the size that SizeOf promises.
  auto stream = std::make_shared<ipc2::ByteStream>(4);
  Kind::Marshaller::Encode(stream, std::move(value), std::move(handler), std::move(brokers));
  return WrittenBytes(*stream);
}

template <class Kind>
void CheckSizeOf() {
  SCOPED_TRACE(Kind::kName);
  auto log = std::make_shared<CallLog>();
  // An empty reference takes its four bytes too, because Encode writes the id -1 for it. A size of
  // 0 would make the buffer too small.
  EXPECT_EQ(Kind::Marshaller::SizeOf(nullptr), 4);
  EXPECT_EQ(Kind::Marshaller::SizeOf(Kind::Make(log)), 4);
}

TEST(ReferenceMarshallers, SizeOfIsFourForEveryReferenceAlsoAnEmptyOne) {
  CheckSizeOf<SessionKind>();
  CheckSizeOf<ServerKind>();
}

template <class Kind>
void CheckServerExport() {
  SCOPED_TRACE(Kind::kName);
  auto handler = std::make_shared<RecordingConnectionHandler>(true);
  // MakeCountingBrokers sets this pointer, so the test can read the factory counts of the broker
  // that the marshallers reach through `brokers`.
  CountingBroker* broker = nullptr;
  auto brokers = MakeCountingBrokers(&broker);
  auto log = std::make_shared<CallLog>();
  auto first = Kind::Make(log);
  auto second = Kind::Make(log);

  // Ids are given out in order from 1. The first object gets 1 and keeps it when written again;
  // the second object gets 2.
  EXPECT_EQ(EncodeToBytes<Kind>(first, handler, brokers), Int32(1));
  EXPECT_EQ(EncodeToBytes<Kind>(first, handler, brokers), Int32(1)) << "the same object keeps its id";
  EXPECT_EQ(Kind::StubsMade(*broker), 1) << "the factory runs only for a new object";
  EXPECT_EQ(EncodeToBytes<Kind>(second, handler, brokers), Int32(2));
  EXPECT_EQ(Kind::StubsMade(*broker), 2);

  auto stub = handler->GetStub(1);
  ASSERT_NE(stub, nullptr);
  // The stub is known by the address of the interface pointer. Convert from that type and no
  // other, since a different base of the same object may have a different address.
  EXPECT_EQ(stub->GetObjectPointer(), static_cast<void*>(first.get()));
  // What was written reads back, on the server, as the very object.
  EXPECT_EQ(Kind::Marshaller::Decode(StreamOf(Int32(1)), handler, brokers), first);
  EXPECT_EQ(Kind::Marshaller::Decode(StreamOf(Int32(2)), handler, brokers), second);
  // The stubs were made with this connection and are held by it, so they are dropped here
  // explicitly instead of leaving that to the end of the connection.
  handler->DropAllStubs();
}

TEST(ReferenceMarshallers, ServerExportsEachObjectOnceAndReadsItsIdBack) {
  CheckServerExport<SessionKind>();
  CheckServerExport<ServerKind>();
}

template <class Kind>
void CheckClientProxies() {
  SCOPED_TRACE(Kind::kName);
  auto handler = std::make_shared<RecordingConnectionHandler>(false);
  CountingBroker* broker = nullptr;
  auto brokers = MakeCountingBrokers(&broker);
  {
    // Id 5 is unknown to this connection, so this first read makes the proxy, with a count of one.
    auto first = Kind::Marshaller::Decode(StreamOf(Int32(5)), handler, brokers);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Kind::ProxiesMade(*broker), 1);
    // The second read finds the proxy still alive and raises its count to two instead of making
    // another. Two proxies for one id would each send a release of their own.
    auto again = Kind::Marshaller::Decode(StreamOf(Int32(5)), handler, brokers);
    EXPECT_EQ(again, first) << "a live proxy is handed out again";
    EXPECT_EQ(Kind::ProxiesMade(*broker), 1) << "the factory is not called for a live proxy";
    // The client writes the proxy's id back.
    EXPECT_EQ(EncodeToBytes<Kind>(first, handler, brokers), Int32(5));
  }
  // Handed out twice: the release gives the server both references.
  ASSERT_EQ(handler->Requests().size(), 1u);
  // The release has a different method id in each interface: 4 for a session, 1 for the server.
  const int releaseMethod = std::string(Kind::kName) == "ServerSession" ? 4 : 1;
  EXPECT_EQ(handler->Requests()[0], Join({Header(5, 1, releaseMethod), Int32(2)}));
}

TEST(ReferenceMarshallers, ClientReusesALiveProxyAndWritesItsId) {
  CheckClientProxies<SessionKind>();
  CheckClientProxies<ServerKind>();
}

// A negative id is how an empty reference is written; a server that sends
// one has issued no object under it, so the client makes no proxy (which
// would send its release for an object that never was).
template <class Kind>
void CheckClientRefusesNegativeIds() {
  SCOPED_TRACE(Kind::kName);
  // The full name of the decoding function, as the fatal record must carry it.
  const std::string function = std::string("vorn::iface::ulogi::") +
                               (std::string(Kind::kName) == "ServerSession" ? "ServerSessionMarshaller::Decode"
                                                                            : "UsagelogServerMarshaller::Decode");
  // -1 is the value Encode writes for an empty reference. The other two show that the whole
  // negative range is refused, down to its smallest value, and not just -1.
  for (const std::int32_t id : {-1, -2, INT32_MIN}) {
    SCOPED_TRACE(id);
    auto handler = std::make_shared<RecordingConnectionHandler>(false);
    CountingBroker* broker = nullptr;
    auto brokers = MakeCountingBrokers(&broker);
    auto stream = StreamOf(Int32(id));
    {
      dus::ScopedCapture capture;
      EXPECT_EQ(Kind::Marshaller::Decode(stream, handler, brokers), nullptr);
      ExpectOneFatal(capture.entries(), "ulogimarshaller", function, std::string("Failed to decode ") + Kind::kName);
    }
    // The id is read before it is refused, so whatever follows in the message would still be read
    // from the right place.
    EXPECT_EQ(stream->ReadOffset(), 4u);
    EXPECT_EQ(Kind::ProxiesMade(*broker), 0) << "no proxy for an id never issued";
    // The result of Decode was a temporary. Had it been a proxy, it would be destroyed by now and
    // its release would be recorded here.
    EXPECT_TRUE(handler->Requests().empty()) << "no release for an id never issued";
  }
}

TEST(ReferenceMarshallers, ClientDecodesANegativeIdAsEmptyWithoutAProxy) {
  CheckClientRefusesNegativeIds<SessionKind>();
  CheckClientRefusesNegativeIds<ServerKind>();
}

TEST(ReferenceMarshallers, DecodingWhatResolvesToNothingRaisesAndGivesEmpty) {
  // Prepares the connection (the reference read is always id 1) and returns
  // what must stay alive meanwhile.
  using Prepare = std::function<std::shared_ptr<void>(
      RecordingConnectionHandler&, const std::shared_ptr<ul::InterfaceBrokers>&, const std::shared_ptr<CallLog>&)>;
  // `server` picks the side of the connection, `prepare` what it holds under id 1, and `asSession`
  // the marshaller that reads. `function` and `text` are what the one fatal record must say.
  struct Case {
    const char* name;
    bool server;
    Prepare prepare;
    bool asSession;
    const char* function;
    const char* text;
  };
  // Encodes into a stream that is thrown away, just for the side effect: the session is exported
  // as the first object and so gets id 1. Null is returned because the connection holds the stub,
  // which in turn keeps the session.
  const Prepare exportSession = [](RecordingConnectionHandler& handler,
                                   const std::shared_ptr<ul::InterfaceBrokers>& brokers,
                                   const std::shared_ptr<CallLog>& log) -> std::shared_ptr<void> {
    ul::ServerSessionMarshaller::Encode(std::make_shared<ipc2::ByteStream>(4),
                                        std::make_shared<RecordingSession>(log, "s"), handler.shared_from_this(),
                                        brokers);
    return nullptr;
  };
  // The same for a server object, which also gets id 1, so that a session read of that id meets
  // the wrong interface.
  const Prepare exportServer = [](RecordingConnectionHandler& handler,
                                  const std::shared_ptr<ul::InterfaceBrokers>& brokers,
                                  const std::shared_ptr<CallLog>& log) -> std::shared_ptr<void> {
    ul::UsagelogServerMarshaller::Encode(std::make_shared<ipc2::ByteStream>(4), std::make_shared<RecordingServer>(log),
                                         handler.shared_from_this(), brokers);
    return nullptr;
  };
  const Prepare nothing = [](RecordingConnectionHandler&, const std::shared_ptr<ul::InterfaceBrokers>&,
                             const std::shared_ptr<CallLog>&) -> std::shared_ptr<void> { return nullptr; };
  // Puts a session proxy under id 1. The caller must keep the returned pointer: once the proxy is
  // gone, Decode would make a new one of the kind it wants and the mismatch would never show.
  const Prepare sessionProxy = [](RecordingConnectionHandler& handler,
                                  const std::shared_ptr<ul::InterfaceBrokers>& brokers,
                                  const std::shared_ptr<CallLog>&) -> std::shared_ptr<void> {
    return handler.GetOrCreateProxy(1, [&](int id, std::shared_ptr<ipc2::ConnectionHandler> connection) {
      return brokers->ulogiBroker->makeServerSessionProxy(id, std::move(connection), brokers);
    });
  };
  // The counterpart with a server proxy, to be read as a session. It has to be kept alive for the
  // same reason.
  const Prepare serverProxy = [](RecordingConnectionHandler& handler,
                                 const std::shared_ptr<ul::InterfaceBrokers>& brokers,
                                 const std::shared_ptr<CallLog>&) -> std::shared_ptr<void> {
    return handler.GetOrCreateProxy(1, [&](int id, std::shared_ptr<ipc2::ConnectionHandler> connection) {
      return brokers->ulogiBroker->makeUsagelogServerProxy(id, std::move(connection), brokers);
    });
  };
  const char* sessionDecode = "vorn::iface::ulogi::ServerSessionMarshaller::Decode";
  const char* serverDecode = "vorn::iface::ulogi::UsagelogServerMarshaller::Decode";
  // The client has no row with an unknown id, because there an unknown positive id is no failure:
  // it makes a new proxy.
  const Case cases[] = {
      {"server: id of a UsagelogServer stub read as session", true, exportServer, true, sessionDecode,
       "Failed to decode ServerSession"},
      {"server: id of a ServerSession stub read as server", true, exportSession, false, serverDecode,
       "Failed to decode UsagelogServer"},
      {"server: id without stub, session", true, nothing, true, sessionDecode, "Failed to decode ServerSession"},
      {"server: id without stub, server", true, nothing, false, serverDecode, "Failed to decode UsagelogServer"},
      {"client: id held by a server proxy, read as session", false, serverProxy, true, sessionDecode,
       "Failed to decode ServerSession"},
      {"client: id held by a session proxy, read as server", false, sessionProxy, false, serverDecode,
       "Failed to decode UsagelogServer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<RecordingConnectionHandler>(c.server);
    auto brokers = ul::MakeInterfaceBrokers();
    auto log = std::make_shared<CallLog>();
    // Holds the client's proxy until the end of this round; it is null for the server rows.
    std::shared_ptr<void> keep = c.prepare(*handler, brokers, log);
    // The 77 behind the id must stay unread. An offset of 4 afterwards shows that Decode took the
    // reference and nothing more.
    auto stream = StreamOf(Join({Int32(1), Int32(77)}));
    bool empty = false;
    {
      dus::ScopedCapture capture;
      // The two decoders return different pointer types, so each branch compares with null itself
      // and the result is a plain bool.
      empty = c.asSession ? ul::ServerSessionMarshaller::Decode(stream, handler, brokers) == nullptr
                          : ul::UsagelogServerMarshaller::Decode(stream, handler, brokers) == nullptr;
      ExpectOneFatal(capture.entries(), "ulogimarshaller", c.function, c.text);
    }
    EXPECT_TRUE(empty);
    EXPECT_EQ(stream->ReadOffset(), 4u) << "the id is consumed also when it resolves to nothing";
    handler->DropAllStubs();
  }
}

TEST(ReferenceMarshallers, WhatCannotBeWrittenRaisesAndWritesAnIdNoConnectionGivesOut) {
  auto log = std::make_shared<CallLog>();
  // These objects are used on the client only. A server would export them and write a real id, but
  // a client can write only the id of a proxy.
  auto plainSession = std::make_shared<RecordingSession>(log, "not a proxy");
  auto plainServer = std::make_shared<RecordingServer>(log);
  struct Case {
    const char* name;
    bool server;
    std::shared_ptr<ul::IServerSession> session;  // written when asSession
    std::shared_ptr<ul::IUsagelogServer> root;    // written otherwise
    bool asSession;
  };
  // An empty reference fails on both sides, an object that is no proxy only on the client. That
  // gives four rows and two rows.
  const Case cases[] = {
      {"server, empty session", true, nullptr, nullptr, true},
      {"server, empty server", true, nullptr, nullptr, false},
      {"client, empty session", false, nullptr, nullptr, true},
      {"client, empty server", false, nullptr, nullptr, false},
      {"client, session object that is no proxy", false, plainSession, nullptr, true},
      {"client, server object that is no proxy", false, nullptr, plainServer, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<RecordingConnectionHandler>(c.server);
    auto brokers = ul::MakeInterfaceBrokers();
    auto stream = std::make_shared<ipc2::ByteStream>(4);
    {
      dus::ScopedCapture capture;
      if (c.asSession) {
        ul::ServerSessionMarshaller::Encode(stream, c.session, handler, brokers);
        ExpectOneFatal(capture.entries(), "ulogimarshaller", "vorn::iface::ulogi::ServerSessionMarshaller::Encode",
                       "Failed to encode ServerSession");
      } else {
        ul::UsagelogServerMarshaller::Encode(stream, c.root, handler, brokers);
        ExpectOneFatal(capture.entries(), "ulogimarshaller", "vorn::iface::ulogi::UsagelogServerMarshaller::Encode",
                       "Failed to encode UsagelogServer");
      }
    }
    // The four bytes are written even on failure, so the message keeps the length that SizeOf
    // announced and the fields behind it stay in place.
    EXPECT_EQ(WrittenBytes(*stream), Int32(-1));
    EXPECT_EQ(handler->StubCount(), 0u) << "nothing empty is exported";
    // The peer resolves the id to nothing.
    auto server = std::make_shared<RecordingConnectionHandler>(true);
    // Reading -1 back raises a record of its own, which is captured here so that it does not count
    // as part of the write.
    dus::ScopedCapture capture;
    EXPECT_EQ(ul::ServerSessionMarshaller::Decode(StreamOf(Int32(-1)), server, brokers), nullptr);
  }
}

}  // namespace
