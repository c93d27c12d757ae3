/*
 * Runs the server side and the client side of the socket suites. Call encodes a request and sends
 * it; on the server TestStub::Receive decodes it, acts on the method number and builds its answer
 * with Reply. Stubs made by one factory share an Implementation, through which a test sees served
 * echoes and holds calls at the Gate. TestConnector counts connections as they start and end,
 * under a mutex, and wakes the tests that wait for a total. A TestServer has to exist before
 * Connect is called.
 */
#include "ipc2_fixtures.h"

#include <stdexcept>
#include <thread>

#include "testing.h"

namespace ipc2test {
namespace {

// Reads four bytes, lowest first: 4, 1, 0, 0 gives 4 + 256 = 260. The bytes are widened to
// unsigned before the shift, since a top byte of 128 or more would not fit a signed int.
int ReadInt(ipc2::ByteStream& stream) {
  const unsigned char* b = stream.Read(4);
  return static_cast<int>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                          std::uint32_t{b[3]} << 24);
}

// The stream is allocated at exactly the reply's size. An empty reply is a stream of size 0, not a
// null pointer, and skips Write because data() of an empty vector may be null.
std::shared_ptr<ipc2::ByteStream> Reply(const std::shared_ptr<ipc2::ConnectionHandler>& handler, const Bytes& bytes) {
  auto reply = handler->Allocate(static_cast<int>(bytes.size()));
  if (!bytes.empty()) reply->Write(bytes.data(), static_cast<unsigned>(bytes.size()));
  return reply;
}

}  // namespace

// Writes the byte length first and no terminator: "ab" becomes 2, 0, 0, 0, 'a', 'b'.
void PutString(Bytes& out, const std::string& text) {
  const Bytes length = IntBytes(static_cast<int>(text.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), text.begin(), text.end());
}

const std::vector<std::string>& ModuleNames() {
  static const std::vector<std::string> names = {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"};
  return names;
}

// Announces the entry before waiting, so WaitEntered can return while the call is still blocked.
// The gate never closes again, so calls that enter after Open pass straight through.
void Gate::Enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++entered_;
  cv_.notify_all();
  cv_.wait(lock, [this] { return open_; });
}

bool Gate::WaitEntered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return entered_ > 0; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

TestStub::TestStub(void* key, int id, std::shared_ptr<Implementation> impl, std::string name)
    : key_(key), id_(id), impl_(std::move(impl)), name_(std::move(name)) {}

// The stream arrives with the object id already read, so the module id comes first. Arguments
// start after the method number, and an unknown method gets a null pointer, as kEmptyReply does.
std::shared_ptr<ipc2::ByteStream> TestStub::Receive(std::shared_ptr<ipc2::ByteStream> request,
                                                    std::shared_ptr<ipc2::ConnectionHandler> handler) {
  request->Read(1);  // module id
  const int method = ReadInt(*request);
  switch (method) {
    case kEcho: {
      ++impl_->echoes;
      const unsigned size = request->Remaining();
      const unsigned char* bytes = request->Read(size);
      return Reply(handler, Bytes(bytes, bytes + size));
    }
    case kModuleIds: {
      Bytes ids;
      for (const auto& name : ModuleNames()) ids.push_back(handler->GetModuleId(name));
      ids.push_back(handler->GetModuleId("unknown"));
      return Reply(handler, ids);
    }
    case kThrow:
      throw std::runtime_error("test stub failure");
    case kEmptyReply:
      return nullptr;
    case kBlock:
      impl_->gate->Enter();
      return Reply(handler, {});
    case kExport: {
      static int keys[16];
      // The mask keeps the index within the 16 keys, also for negative input: 17 gives 1 and -1
      // gives 15. Equal indexes share a key, so a repeated export returns the same stub and id.
      const int index = ReadInt(*request) & 15;
      auto stub = handler->GetOrCreateStub(&keys[index], "Extra", TestStubFactory(impl_, "Extra"));
      return Reply(handler, IntBytes(stub->GetObjectId()));
    }
    case kRelease:
      // shared_from_this needs the stub to be owned by a shared_ptr, which TestStubFactory
      // ensures.
      handler->DecreaseStubReferenceCount(shared_from_this(), ReadInt(*request), name_);
      return Reply(handler, {});
    case kEchoString: {
      const std::string text = ipc2::StringMarshaller::Decode(request, handler);
      Bytes out;
      PutString(out, text);
      return Reply(handler, out);
    }
    case kUnregister:
      if (auto connector = impl_->connector.lock()) connector->UnregisterServerImpl();
      return Reply(handler, {});
    case kBigReply:
      return Reply(handler, Bytes(static_cast<std::size_t>(ReadInt(*request)), 0xAB));
    case kSleep:
      std::this_thread::sleep_for(std::chrono::milliseconds(ReadInt(*request)));
      return Reply(handler, {});
    case kWhere: {
      // Sent lowest byte first, always as 8 bytes.
      const auto address = reinterpret_cast<std::uintptr_t>(request->Data());
      Bytes bytes(8);
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(address >> (8 * i));
      return Reply(handler, bytes);
    }
    default:
      return nullptr;
  }
}

ipc2::StubFactory TestStubFactory(std::shared_ptr<Implementation> impl, std::string name) {
  return [impl, name](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler>) {
    return std::make_shared<TestStub>(key, id, impl, name);
  };
}

// Asks the handler for its stub count before locking mutex_, so no call into the handler is made
// under that lock. A handler of another type counts as 0 stubs.
void TestConnector::Disconnected(std::shared_ptr<ipc2::ConnectionHandler> handler) {
  std::size_t stubs = 0;
  if (auto basic = std::dynamic_pointer_cast<ipc2::BasicConnectionHandler>(handler)) stubs = basic->StubCount();
  std::lock_guard<std::mutex> lock(mutex_);
  ++disconnected_;
  stubsAtDisconnect_.push_back(stubs);
  cv_.notify_all();
}

void TestConnector::ClientConnected(std::shared_ptr<ipc2::Ipc::DataConnection>) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++connected_;
  cv_.notify_all();
}

// `count` is a total since the connector was made, so waiting for a second client takes 2, and a
// total already reached returns at once.
bool TestConnector::WaitConnected(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return connected_ >= count; });
}

bool TestConnector::WaitDisconnected(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return disconnected_ >= count; });
}

int TestConnector::DisconnectedCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnected_;
}

std::vector<std::size_t> TestConnector::StubsAtDisconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stubsAtDisconnect_;
}

TestServer::TestServer(std::string checksum) {
  // The connector and the checksum are set before registering, because clients may connect and
  // call as soon as the endpoint exists.
  impl->connector = connector;
  connector->SetProtocolChecksum(checksum);
  connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", &key, TestStubFactory(impl, "UsagelogServer"),
                                ModuleNames());
}

TestServer::~TestServer() {
  // Opened first, so a call still blocked in kBlock can finish before the server is unregistered.
  impl->gate->Open();
  connector->UnregisterServerImpl();
}

std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::string& instance) {
  return std::make_shared<ipc2::Connector>()->ConnectImpl("ULOGI", instance, ModuleNames());
}

Bytes IntBytes(int value) {
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::optional<Bytes> Call(const std::shared_ptr<ipc2::ConnectionHandler>& handler, int method, const Bytes& args,
                          int objectId) {
  // 9 bytes of header: 4 for the object id, 1 for the module id and 4 for the method.
  auto request = handler->Allocate(9 + static_cast<int>(args.size()));
  ipc2::IntMarshaller::Encode(request, objectId, handler);
  ipc2::ByteMarshaller::Encode(request, handler->GetModuleId("ulogi"), handler);
  ipc2::IntMarshaller::Encode(request, method, handler);
  if (!args.empty()) request->Write(args.data(), static_cast<unsigned>(args.size()));
  auto reply = handler->Send(request, true);
  // No stream at all gives nullopt, while a reply of zero bytes gives an empty Bytes. A caller can
  // thus tell kEmptyReply from the empty answer of kBlock.
  if (!reply) return std::nullopt;
  const unsigned size = reply->Remaining();
  const unsigned char* bytes = reply->Read(size);
  // Copied out before Free, as `bytes` points into the reply's own storage.
  Bytes out(bytes, bytes + size);
  handler->Free(reply);
  return out;
}

bool AnyRecordContains(const dus::ScopedCapture& capture, const std::string& text) {
  for (const auto& entry : capture.entries()) {
    if (entry.tag == "IPC2" && entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Endpoint(const std::string& instance) { return ipc2::detail::EndpointOf("ULOGI", instance); }

}  // namespace ipc2test
