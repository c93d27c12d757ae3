// The named-pipe transport of Windows, run under the emulator: calls in one
// process and across two, the one server of an endpoint, the call timeout
// against a hung server, a killed peer on either end, the connection limit
// and one user's share at and past them, the hello and frame timeouts
// against a silent client, and the one setting that has no meaning here.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <dus/dus.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "child_process.h"
#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ChildProcess;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// How long a peer process may take to start and report that it is ready.
constexpr auto kReady = std::chrono::seconds(20);

// A client end of the endpoint's pipe that sends nothing by itself.
class SilentClient {
 public:
  // Opens the pipe but sends no hello. OPEN_EXISTING fails when no server has made the pipe, which
  // leaves INVALID_HANDLE_VALUE for Connected() to tell. The handle is not opened for overlapped
  // use, so reads on it block.
  SilentClient()
      : pipe_(CreateFileA(ipc2::detail::EndpointOf("ULOGI", "").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr)) {}
  ~SilentClient() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
  }
  // The destructor closes the handle, so a copy would close it a second time.
  SilentClient(const SilentClient&) = delete;
  SilentClient& operator=(const SilentClient&) = delete;
  bool Connected() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // The pipe's access list in SDDL ("D:P(A;;...;;;<user>)..."), or why not.
  std::string AccessList() const {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // `dacl` points into `descriptor`, which the call allocates, so only the descriptor is freed
    // below. Reading the list needs the READ_CONTROL right, which GENERIC_READ brings along.
    const DWORD err = GetSecurityInfo(pipe_, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
    if (err != ERROR_SUCCESS) return "GetSecurityInfo failed with error " + std::to_string(err);
    char* text = nullptr;
    std::string sddl = "cannot convert";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
      sddl = text;
      // The text is a separate allocation, freed once it is copied into `sddl`.
      LocalFree(text);
    }
    LocalFree(descriptor);
    return sddl;
  }
  // Everything the server sends until it closes the pipe.
  std::string ReadToEnd() {
    // ReadFile fails once the server has closed its end and the bytes before that are read, which
    // ends the loop. There is no time limit: the call returns only if the server does close.
    std::string got;
    char buffer[512];
    DWORD n = 0;
    while (ReadFile(pipe_, buffer, sizeof buffer, &n, nullptr) && n > 0) got.append(buffer, n);
    return got;
  }

 private:
  HANDLE pipe_;
};

// Registers another test server on "ULOGI": the text of its refusal, or
// empty when it was let serve (it is unregistered again then).
std::string RefusalOfAnotherServer() {
  // Goes through a plain Connector, not a TestServer, so that the refusal can be caught here as
  // text. Exceptions other than RegistrationError go on to the caller.
  auto impl = std::make_shared<Implementation>();
  auto connector = std::make_shared<ipc2::Connector>();
  int key = 0;
  try {
    connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", &key, TestStubFactory(impl, "UsagelogServer"),
                                  ModuleNames());
  } catch (const ipc2::RegistrationError& e) {
    return e.what();
  }
  // Without this the trial server could keep the endpoint from the test's next one.
  connector->UnregisterServerImpl();
  return {};
}

ChildProcess StartPeer(const char* role) {
  // The caller's TempRuntimeDir must stand already, as the child finds its endpoint through
  // IPC2_RUNTIME_DIR. Once ready, a "serve" peer is registered and a "client" or "exit" peer has
  // had its call answered. A peer that does not get ready is reported as a failure but still
  // returned.
  ChildProcess peer = ChildProcess::Exec({IPC2_PIPE_PEER, role});
  EXPECT_TRUE(peer.WaitReady(kReady)) << "the " << role << " process got ready";
  return peer;
}

TEST(Ipc2Pipes, CallsGoBothWaysAndAFailureKeepsTheConnection) {
  TempRuntimeDir dir;
  TestServer server;
  auto client = Connect();
  EXPECT_EQ(ipc2::detail::ProtocolChecksumOf(client), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(Call(client, kEcho, {7, 0, 255}), (Bytes{7, 0, 255}));
  EXPECT_EQ(Call(client, kModuleIds), (Bytes{1, 2, 3, 4, 5, 0})) << "an unknown module has id 0";
  {
    dus::ScopedCapture capture;
    EXPECT_FALSE(Call(client, kThrow).has_value());
  }
  EXPECT_EQ(Call(client, kEcho, {9}), (Bytes{9}));
  // A missing reply becomes an empty one, which fails the comparison below instead of reading an
  // optional without a value.
  const Bytes big = Call(client, kBigReply, IntBytes(300000)).value_or(Bytes{});
  EXPECT_EQ(big, Bytes(300000, 0xAB));
}

TEST(Ipc2Pipes, ConnectWithoutServerNamesTheEndpoint) {
  TempRuntimeDir dir;
  try {
    Connect();
    // Reached only if Connect() does not throw.
    FAIL() << "expected ConnectError";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("\\\\.\\pipe\\ipc2."), std::string::npos) << e.what();
  }
}

TEST(Ipc2Pipes, TwoRuntimeDirectoriesAreTwoEndpoints) {
  TempRuntimeDir first;
  TestServer server;
  {
    // While this second directory stands, Connect() looks for another endpoint, where nobody
    // serves. At the end of the block the first directory counts again, and the server made under
    // it is found.
    TempRuntimeDir second;
    EXPECT_THROW(Connect(), ipc2::ConnectError);
  }
  EXPECT_TRUE(Call(Connect(), kEcho, {1}).has_value());
}

TEST(Ipc2Pipes, ASecondServerOnOneEndpointIsRefusedInThisProcessAndAnother) {
  TempRuntimeDir dir;
  {
    ChildProcess other = StartPeer("serve");
    EXPECT_NE(RefusalOfAnotherServer().find("lock"), std::string::npos) << "refused by the other's lock";
    EXPECT_EQ(Call(Connect(), kEcho, {3}), (Bytes{3})) << "the first server still serves";
    other.Kill(9);
    // Windows releases the lock and the pipe as the process ends, so the end is waited for;
    // otherwise the TestServer below could still meet the old lock.
    other.Wait(std::chrono::seconds(10));
  }
  // Its lock went with the killed process: the endpoint is free again.
  TestServer server;
  EXPECT_NE(RefusalOfAnotherServer(), "") << "refused in the same process";
  EXPECT_EQ(Call(Connect(), kEcho, {4}), (Bytes{4}));
}

TEST(Ipc2Pipes, APipeOfTheEndpointsNameMadeByAnotherIsNeverJoined) {
  // Someone made the pipe first, without the lock: serving beside it would
  // let that one answer our clients.
  TempRuntimeDir dir;
  // The lock is left free here, so the refusal has to come from the pipe itself.
  // PIPE_UNLIMITED_INSTANCES leaves room for further instances of the name, so that an instance
  // limit is not what turns the server away.
  const HANDLE squatter = CreateNamedPipeA(ipc2::detail::EndpointOf("ULOGI", "").c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                                           nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  const std::string refusal = RefusalOfAnotherServer();
  EXPECT_NE(refusal.find("another server is live"), std::string::npos) << refusal;
  // The name goes with the last handle to the pipe, and the endpoint can be registered again.
  CloseHandle(squatter);
  TestServer server;
  EXPECT_EQ(Call(Connect(), kEcho, {8}), (Bytes{8})) << "the name is ours once it is free";
}

TEST(Ipc2Pipes, HungServerCallReturnsEmptyAtTheCallTimeout) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "300");
  TestServer server;
  auto client = Connect();
  dus::ScopedCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Call(client, kBlock).has_value());
  // Only the lower bound is checked: the call must not give up before its 300 ms, while a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
  EXPECT_FALSE(Call(client, kEcho).has_value()) << "later calls return at once";
  // Lets the blocked handler return, so that the server gets to the end of this connection, which
  // the next line waits for before the fixtures go.
  server.impl->gate->Open();
  EXPECT_TRUE(server.connector->WaitDisconnected(1, std::chrono::seconds(10)));
}

TEST(Ipc2Pipes, TwoProcessesTalkAndAKilledServerIsDetected) {
  TempRuntimeDir dir;
  ChildProcess server = StartPeer("serve");
  auto client = Connect();
  EXPECT_EQ(Call(client, kEcho, {5, 6}), (Bytes{5, 6}));
  server.Kill(9);
  // The process must be gone before the next call, or that call could still be answered.
  server.Wait(std::chrono::seconds(10));
  dus::ScopedCapture capture;
  EXPECT_FALSE(Call(client, kEcho, {1}).has_value());
  EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
}

TEST(Ipc2Pipes, AKilledClientIsDetectedAndItsStubsDropped) {
  TempRuntimeDir dir;
  TestServer server;
  ChildProcess client = StartPeer("client");
  ASSERT_TRUE(server.connector->WaitConnected(1, std::chrono::seconds(10)));
  client.Kill(9);
  client.Wait(std::chrono::seconds(10));
  ASSERT_TRUE(server.connector->WaitDisconnected(1, std::chrono::seconds(10)));
  // One entry with the value 0: one connection ended, and it had no stubs left by then.
  EXPECT_EQ(server.connector->StubsAtDisconnect(), (std::vector<std::size_t>{0}));
}

TEST(Ipc2Pipes, AProcessThatEndsWhileServingEndsPromptlyAndCleanly) {
  TempRuntimeDir dir;
  ChildProcess peer = StartPeer("exit");
  const auto status = peer.Wait(std::chrono::seconds(20));
  // The peer returns 2 for bad arguments, 3 for a call without a reply and 4 for an exception, so
  // 0 means that it served itself a call and also came through static destruction.
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  EXPECT_THROW(Connect(), ipc2::ConnectError) << "its endpoint went with it";
}

TEST(Ipc2Pipes, ConnectionsAtTheLimitsAreServedAndOnePastThemIsRefused) {
  // Two connections may be served, by the limit of all or by one user's
  // share; a third is refused until one of them ends.
  struct Case {
    const char* name;
    const char* connections;
    const char* perUser;
  };
  // With "2" and "2" the second connection reaches both limits. With "8" and "2" six places are
  // left overall, so only the user's share can refuse the third.
  for (const Case& c : {Case{"connection limit", "2", "2"}, Case{"one user's share", "8", "2"}}) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    ScopedEnv limit("IPC2_MAX_CONNECTIONS", c.connections);
    ScopedEnv share("IPC2_MAX_CONNECTIONS_PER_UID", c.perUser);
    TestServer server;
    auto first = Connect();
    auto second = Connect();
    EXPECT_TRUE(Call(first, kEcho, {1}).has_value());
    EXPECT_TRUE(Call(second, kEcho, {2}).has_value());
    {
      dus::ScopedCapture capture;
      EXPECT_THROW(Connect(), ipc2::ConnectError);
    }
    first.reset();
    // The place counts as taken until the server has noticed the end, so connecting without this
    // wait could be refused still.
    ASSERT_TRUE(server.connector->WaitDisconnected(1, std::chrono::seconds(10)));
    EXPECT_TRUE(Call(Connect(), kEcho, {3}).has_value()) << "a place came free";
  }
}


TEST(Ipc2Pipes, AFrameThatStopsHalfwayClosesItsConnectionAtTheFrameTimeout) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_FRAME_TIMEOUT_MS", "300");
  TestServer server;
  dus::ScopedCapture capture;
  RawClient raw(Endpoint());
  ASSERT_TRUE(raw.Handshake());
  const Bytes frame = RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEcho, {1, 2, 3}));
  // Seven of the frame's 17 bytes: the 5-byte header and 2 of the 12 payload bytes. The server
  // knows the length by then and waits for 10 bytes that do not come.
  ASSERT_TRUE(raw.Write(Bytes(frame.begin(), frame.begin() + 7)));
  EXPECT_TRUE(raw.WaitClosed(std::chrono::seconds(10)));
  EXPECT_EQ(Call(Connect(), kEcho, {4}), (Bytes{4})) << "the others are served";
}

TEST(Ipc2Pipes, UnregisteringEndsTheConnectionsAndFreesTheEndpoint) {
  TempRuntimeDir dir;
  auto server = std::make_unique<TestServer>();
  auto client = Connect();
  EXPECT_TRUE(Call(client, kEcho, {1}).has_value());
  // Unregisters the server while the client is still connected; its next call must end without a
  // reply instead of hanging.
  server.reset();
  {
    dus::ScopedCapture capture;
    EXPECT_FALSE(Call(client, kEcho, {1}).has_value());
  }
  EXPECT_THROW(Connect(), ipc2::ConnectError);
  TestServer again;
  EXPECT_TRUE(Call(Connect(), kEcho, {2}).has_value());
}

TEST(Ipc2Pipes, AClientWithoutHelloGetsAFailureFrameAtTheHelloTimeout) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_HELLO_TIMEOUT_MS", "300");
  TestServer server;
  dus::ScopedCapture capture;
  SilentClient silent;
  ASSERT_TRUE(silent.Connected());
  const auto start = std::chrono::steady_clock::now();
  const std::string got = silent.ReadToEnd();
  // `start` is taken after the pipe was opened, so the server's 300 ms may have begun a little
  // earlier; the bound leaves 50 ms for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // u32 length | type 5 (failure) | the reason
  const std::string reason = "no hello in time";
  // 5 bytes of header and 16 of text make 21. Byte 4, behind the four length bytes, is the type.
  // Nothing may follow the text.
  ASSERT_EQ(got.size(), 5 + reason.size());
  EXPECT_EQ(static_cast<unsigned char>(got[4]), 5u);
  EXPECT_EQ(got.substr(5), reason);
  EXPECT_EQ(Call(Connect(), kEcho, {1}), (Bytes{1})) << "the server goes on serving";
}

TEST(Ipc2Pipes, ThePipeIsOpenToItsUserAndTheLocalSystemOnly) {
  TempRuntimeDir dir;
  TestServer server;
  SilentClient client;
  ASSERT_TRUE(client.Connected());
  const std::string acl = client.AccessList();
  // Protected (no inherited entries), two entries: this user's and SY's.
  EXPECT_EQ(acl.rfind("D:P(A;;", 0), 0u) << acl;
  EXPECT_NE(acl.find(";;;SY)"), std::string::npos) << acl;
  // Each entry opens one parenthesis, so two of them are two entries. With SY found above and
  // S-1-5-21-, the start of an ordinary account's SID, found below, both are accounted for.
  EXPECT_EQ(std::count(acl.begin(), acl.end(), '('), 2) << acl;
  EXPECT_EQ(acl.find(";;;WD)"), std::string::npos) << "no entry for everyone: " << acl;
  EXPECT_NE(acl.find(";;;S-1-5-21-"), std::string::npos) << "one for the user: " << acl;
}

TEST(Ipc2Pipes, AnAccessGroupIsRefusedSinceItHasNoMeaningHere) {
  TempRuntimeDir dir;
  ScopedEnv group("IPC2_ALLOW_GID", "100");
  // Both ends must refuse the setting: first the server's registration, then the client's
  // Connect(). No server runs at that point, yet the error must speak of the setting and not of a
  // missing endpoint.
  const std::string refusal = RefusalOfAnotherServer();
  EXPECT_NE(refusal.find("no meaning on Windows"), std::string::npos) << refusal;
  try {
    Connect();
    FAIL() << "expected ConnectError";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("no meaning on Windows"), std::string::npos) << e.what();
  }
}

}  // namespace
