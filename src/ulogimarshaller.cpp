/*
 * Carries object references over a connection as 4-byte object ids. When encoding, the server
 * finds or creates a stub for its object and writes the stub's id, while a client writes the id of
 * the proxy it holds. Decoding mirrors this: the server goes from id to stub to implementation,
 * and a client finds or creates a proxy. Two templates do this work for both interfaces, with
 * ReferenceTraits supplying the broker functions and message texts; the public marshallers just
 * forward to them.
 */
#include <ulogi/referencemarshallers.h>

#include <cstdint>
#include <utility>

#include <ulogi/interfacebrokers.h>

#include "diagnostics.h"

namespace vorn::iface::ulogi {

namespace {

constexpr const char* kSource = "ulogimarshaller";
// SizeOf returns this same value, and requests are allocated from the SizeOf results, so it must
// stay equal to what WriteObjectId writes.
constexpr int kReferenceSize = 4;
// Connections give out 0 (the root) and counting up from 1, never this.
constexpr std::int32_t kNoObjectId = -1;

// Declared without a body, so using the templates below with an interface that has no
// specialization fails to compile.
template <class Interface>
struct ReferenceTraits;

template <>
struct ReferenceTraits<IServerSession> {
  static constexpr const char* kInterfaceName = "ServerSession";
  static constexpr const char* kEncodeFunction = "vorn::iface::ulogi::ServerSessionMarshaller::Encode";
  static constexpr const char* kDecodeFunction = "vorn::iface::ulogi::ServerSessionMarshaller::Decode";
  static constexpr const char* kEncodeFailure = "Failed to encode ServerSession";
  static constexpr const char* kDecodeFailure = "Failed to decode ServerSession";
  // These are pointers to members, not bound calls: the templates apply them to whichever
  // ulogiBroker is in the broker set passed in.
  static constexpr auto kMakeStub = &InterfaceBroker::makeServerSessionStub;
  static constexpr auto kMakeProxy = &InterfaceBroker::makeServerSessionProxy;
  static constexpr auto kGetInstance = &InterfaceBroker::getServerSessionInstance;
};

// Has to offer the same member names as the specialization above, because the templates look them
// up by name.
template <>
struct ReferenceTraits<IUsagelogServer> {
  static constexpr const char* kInterfaceName = "UsagelogServer";
  static constexpr const char* kEncodeFunction = "vorn::iface::ulogi::UsagelogServerMarshaller::Encode";
  static constexpr const char* kDecodeFunction = "vorn::iface::ulogi::UsagelogServerMarshaller::Decode";
  static constexpr const char* kEncodeFailure = "Failed to encode UsagelogServer";
  static constexpr const char* kDecodeFailure = "Failed to decode UsagelogServer";
  static constexpr auto kMakeStub = &InterfaceBroker::makeUsagelogServerStub;
  static constexpr auto kMakeProxy = &InterfaceBroker::makeUsagelogServerProxy;
  static constexpr auto kGetInstance = &InterfaceBroker::getUsagelogServerInstance;
};

// Writes the lowest byte first, whatever the machine's byte order: id 258 (0x102) becomes 02 01 00
// 00, and -1 becomes FF FF FF FF.
void WriteObjectId(const std::shared_ptr<ipc2::ByteStream>& stream, std::int32_t objectId) {
  const auto bits = static_cast<std::uint32_t>(objectId);
  const unsigned char bytes[kReferenceSize] = {
      static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
      static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
  stream->Write(bytes, kReferenceSize);
}

// Each byte is widened to 32 unsigned bits before its shift, so a top byte of 0x80 or more does
// not overflow a signed int. The bytes 2C 01 00 00 give 0x2C + 0x100 = 300.
std::int32_t ReadObjectId(const std::shared_ptr<ipc2::ByteStream>& stream) {
  const unsigned char* bytes = stream->Read(kReferenceSize);
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

// The id under which `value` is known on the connection, or kNoObjectId
// after a fatal diagnostic when it cannot be written.
template <class Interface>
std::int32_t ObjectIdOf(std::shared_ptr<Interface> value, const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                        std::shared_ptr<InterfaceBrokers> brokers) {
  using Traits = ReferenceTraits<Interface>;
  if (value) {
    // The side decides what value may be: on the server it is the implementation itself, on a
    // client it has to be a proxy.
    if (handler->IsServer()) {
      // The object's address is its identity on the connection, so encoding the same object again
      // finds its existing stub and id. RegisterServer builds the root's key in the same way, from
      // the IUsagelogServer pointer.
      void* objectKey = value.get();
      // The factory captures value strongly, so the implementation cannot disappear before the
      // stub is made.
      ipc2::StubFactory factory = [value, brokers = std::move(brokers)](
                                      void* key, int objectId, std::shared_ptr<ipc2::ConnectionHandler> connection) {
        return ((*brokers->ulogiBroker).*Traits::kMakeStub)(key, objectId, std::move(connection), brokers, value);
      };
      return handler->GetOrCreateStub(objectKey, Traits::kInterfaceName, std::move(factory))->GetObjectId();
    }
    // A cross-cast: the proxy classes derive from both the interface and IProxy. An object the
    // client implements itself is no IProxy and falls through to the failure below.
    if (auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(value)) {
      return proxy->GetObjectId();
    }
  }
  // Reached by an empty value on either side and by a non-proxy on a client.
  detail::RaiseFatal(kSource, __LINE__, Traits::kEncodeFunction, Traits::kEncodeFailure);
  return kNoObjectId;
}

// Four bytes are written even when ObjectIdOf fails, so the arguments that follow keep their
// offsets.
template <class Interface>
void EncodeReference(const std::shared_ptr<ipc2::ByteStream>& stream, std::shared_ptr<Interface> value,
                     const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                     std::shared_ptr<InterfaceBrokers> brokers) {
  WriteObjectId(stream, ObjectIdOf(std::move(value), handler, std::move(brokers)));
}

template <class Interface>
std::shared_ptr<Interface> DecodeReference(const std::shared_ptr<ipc2::ByteStream>& stream,
                                           const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                                           std::shared_ptr<InterfaceBrokers> brokers) {
  using Traits = ReferenceTraits<Interface>;
  // Read before the sides are told apart, so the stream moves on by four bytes whatever the
  // outcome.
  const std::int32_t objectId = ReadObjectId(stream);
  std::shared_ptr<Interface> result;
  if (handler->IsServer()) {
    // The id names an object that lives in this process, so its stub is looked up and not created.
    result = ((*brokers->ulogiBroker).*Traits::kGetInstance)(handler->GetStub(objectId));
  } else if (objectId >= 0) {
    // A negative id is what an empty reference is written as: no stub was
    // ever issued under it, so no proxy may speak to it.
    ipc2::ProxyFactory factory = [brokers = std::move(brokers)](int id,
                                                                std::shared_ptr<ipc2::ConnectionHandler> connection) {
      return ((*brokers->ulogiBroker).*Traits::kMakeProxy)(id, std::move(connection), brokers);
    };
    // The connection may already hold a proxy of the other interface under this id. The dynamic
    // cast then gives an empty pointer instead of a wrongly typed one.
    result = std::dynamic_pointer_cast<Interface>(handler->GetOrCreateProxy(objectId, std::move(factory)));
  }
  // Failures of both sides meet here, including a negative id on a client. The caller gets an
  // empty pointer after the diagnostic and has to check for it.
  if (!result) {
    detail::RaiseFatal(kSource, __LINE__, Traits::kDecodeFunction, Traits::kDecodeFailure);
  }
  return result;
}

}  // namespace

// The value is ignored: an empty reference takes four bytes too.
int ServerSessionMarshaller::SizeOf(std::shared_ptr<IServerSession> /*value*/) { return kReferenceSize; }

void ServerSessionMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<IServerSession> value,
                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                     std::shared_ptr<InterfaceBrokers> brokers) {
  EncodeReference(stream, std::move(value), handler, std::move(brokers));
}

// UsagelogServerProxy::registerClient uses this to turn its reply into a session proxy.
std::shared_ptr<IServerSession> ServerSessionMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                                std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                std::shared_ptr<InterfaceBrokers> brokers) {
  return DecodeReference<IServerSession>(stream, handler, std::move(brokers));
}

int UsagelogServerMarshaller::SizeOf(std::shared_ptr<IUsagelogServer> /*value*/) { return kReferenceSize; }

void UsagelogServerMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, std::shared_ptr<IUsagelogServer> value,
                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                      std::shared_ptr<InterfaceBrokers> brokers) {
  EncodeReference(stream, std::move(value), handler, std::move(brokers));
}

// The connector decodes the bootstrap reply's root with this, then goes on reading the version
// from the same stream, which now stands just past the id.
std::shared_ptr<IUsagelogServer> UsagelogServerMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                                  std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                  std::shared_ptr<InterfaceBrokers> brokers) {
  return DecodeReference<IUsagelogServer>(stream, handler, std::move(brokers));
}

}  // namespace vorn::iface::ulogi
