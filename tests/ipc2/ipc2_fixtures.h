// Fixtures of the ipc2 socket suites: a test stub with a small method table,
// a connector that reports ended connections, a registered server, request
// helpers, and a raw client that speaks frames byte by byte (for the bad
// input cases).
//
// Request layout of the test stub (as the interface modules of the system
// use it): i32 object id | u8 module id | i32 method id | arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <dus/dus.h>
#include <ipc2/ipc2.h>

namespace ipc2test {

namespace ipc2 = vorn::proglibs::ipc2;
using Bytes = std::vector<std::uint8_t>;

// Methods of TestStub.
enum Method : int {
  kEcho = 0,          // reply: the argument bytes
  kModuleIds = 1,     // reply: GetModuleId of each of kModuleNames, one byte each
  kThrow = 2,         // throws std::runtime_error("test stub failure")
  kEmptyReply = 3,    // returns an empty pointer
  kBlock = 4,         // waits until Gate::Open, then replies empty
  kExport = 5,        // exports a stub for (argument i32 key, "Extra"); reply: its id
  kRelease = 6,       // DecreaseStubReferenceCount(self, argument i32)
  kEchoString = 7,    // decodes a StringMarshaller string and echoes it back as one
  kUnregister = 8,    // calls UnregisterServerImpl from inside the call; reply empty
  kBigReply = 9,      // reply: argument i32 bytes of 0xAB
  kSleep = 10,        // sleeps argument i32 ms; reply empty
  kWhere = 11,        // reply: the address of the request's first byte, 8 bytes (the
                      // arguments are ignored), to see where the runtime placed it
};

// The module list of the suites (the one the usage-log interface uses).
const std::vector<std::string>& ModuleNames();

// Where a blocked call waits, and how a test sees it entered.
class Gate {
 public:
  void Enter();                 // called by the stub; waits for Open
  bool WaitEntered(std::chrono::milliseconds timeout);
  void Open();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Held by every stub the test server makes; its release shows that the
// connection's stubs were dropped.
struct Implementation {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::weak_ptr<ipc2::Connector> connector;
  std::atomic<int> echoes{0};  // kEcho calls served
};

class TestStub final : public ipc2::IStub, public std::enable_shared_from_this<TestStub> {
 public:
  TestStub(void* key, int id, std::shared_ptr<Implementation> impl, std::string name);
  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return key_; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int n) override { return count_ -= n; }
  bool GetStubFlag() override { return true; }

 private:
  void* key_;
  int id_;
  std::shared_ptr<Implementation> impl_;
  std::string name_;
  int count_ = 1;
};

ipc2::StubFactory TestStubFactory(std::shared_ptr<Implementation> impl, std::string name);

// A connector that counts the connections that ended and what they held.
class TestConnector final : public ipc2::Connector {
 public:
  void Disconnected(std::shared_ptr<ipc2::ConnectionHandler> handler) override;
  void ClientConnected(std::shared_ptr<ipc2::Ipc::DataConnection> connection) override;
  using ipc2::Connector::Disconnected;
  // Waits until `count` connections completed their setup in all.
  bool WaitConnected(int count, std::chrono::milliseconds timeout);
  // Waits until `count` connections ended in all.
  bool WaitDisconnected(int count, std::chrono::milliseconds timeout);
  int DisconnectedCount();
  // Stubs the ended connections still held when they reported (all 0 when
  // the runtime dropped them first).
  std::vector<std::size_t> StubsAtDisconnect();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int disconnected_ = 0;
  int connected_ = 0;
  std::vector<std::size_t> stubsAtDisconnect_;
};

// A server registered on tag "ULOGI" with TestStub as its root; unregistered
// when it goes.
class TestServer {
 public:
  explicit TestServer(std::string checksum = "0123456789ABCDEF0123456789ABCDEF");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::shared_ptr<TestConnector> connector = std::make_shared<TestConnector>();
  std::shared_ptr<Implementation> impl = std::make_shared<Implementation>();
  int key = 0;  // the root object's key
};

// A client connection to "ULOGI" with ModuleNames().
std::shared_ptr<ipc2::ConnectionHandler> Connect(const std::string& instance = "");

// Sends a request for `method` of object `objectId` with `args`; the reply
// bytes, or nullopt for an empty reply.
std::optional<Bytes> Call(const std::shared_ptr<ipc2::ConnectionHandler>& handler, int method,
                          const Bytes& args = {}, int objectId = 0);
Bytes IntBytes(int value);
Bytes Concat(std::initializer_list<Bytes> parts);
// Appends `text` as StringMarshaller writes it.
void PutString(Bytes& out, const std::string& text);

// True while the endpoint is there: its socket file, or a pipe of its name.
bool EndpointExists(const std::string& instance = "");

// The system's text for a connect to an endpoint where nothing serves.
std::string NoServerReason();

// True when a record of the runtime (tag "IPC2") in `capture` contains `text`.
bool AnyRecordContains(const dus::ScopedCapture& capture, const std::string& text);

// The endpoint of "ULOGI" in the current runtime directory (a socket path,
// or on Windows a pipe name).
std::string Endpoint(const std::string& instance = "");

// A client that writes and reads frames by hand, over a Unix socket or the
// client end of a named pipe.
class RawClient {
 public:
  // Connects to `path` (throws std::runtime_error when it cannot).
  explicit RawClient(const std::string& path);
  // Takes over a connected socket (one end of a socketpair, say), or on
  // Windows a pipe's handle value.
  explicit RawClient(int connectedFd) : fd_(connectedFd) {}
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  struct Frame {
    std::uint8_t type = 0;
    Bytes payload;
  };
  static Bytes FrameBytes(std::uint8_t type, const Bytes& payload);
  static Bytes HelloPayload(const std::string& tag, const std::vector<std::string>& modules,
                            std::uint16_t version = 1, const std::string& instance = "");
  static Bytes RequestPayload(int objectId, int method, const Bytes& args = {});

  // Writes bytes as they stand; false when the write failed.
  bool Write(const Bytes& bytes);
  bool WriteFrame(std::uint8_t type, const Bytes& payload) { return Write(FrameBytes(type, payload)); }
  // Hello with ModuleNames(), then reads the welcome; true when it came.
  bool Handshake();
  // The next frame; nullopt at the end of the stream, on error or after
  // `timeout`.
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // True when the server closed the connection (end of stream or reset)
  // within `timeout`, ignoring frames that came before.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  // Not on Windows: a pipe has no half close.
  void ShutdownWrite();
  int Fd() const { return fd_; }

 private:
  bool ReadExact(std::uint8_t* at, std::size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

// Frame types on the wire.
constexpr std::uint8_t kHello = 1, kWelcome = 2, kRequest = 3, kReply = 4, kFailure = 5;

}  // namespace ipc2test
