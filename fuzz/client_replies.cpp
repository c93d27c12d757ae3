// Fuzz target: a hostile server against a client.
//
// The target listens on the usage-log endpoint of a private runtime
// directory and plays the server from the input; the client side is the
// library itself: IUsagelogServer::Connect, registerClient, notifyServer,
// one call of every session method, and the two release messages when the
// proxies go.
//
//   byte 0     bit 0 set: the welcome payload is taken from the input
//              (u16 n, n bytes) instead of a valid one; bit 1 set: its
//              frame type too (one more byte, before the payload)
//   then, for each frame the client sends, op = next byte % 4:
//     0 reply    u16 n, n bytes: a reply frame with that payload
//     1 failure  u16 n, n bytes: a failure frame
//     2 frame    u8 type, u16 n, n bytes: a frame of any type
//     3 raw      u16 n, n bytes sent as they are; then the connection closes
//   once the input is used up the connection closes.
//
// Required: no crash, leak or undefined behaviour in the client, every call
// returns (a lost connection or damaged reply gives an empty result or an
// ipc2::Error, nothing else), and the client never hangs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "fuzz_support.h"
#include "fuzz_wire.h"

namespace {

namespace ipc2 = vorn::proglibs::ipc2;
namespace u = vorn::iface::ulogi;
using namespace ulogi::fuzz;

int listener = -1;

void Listen() {
  char pattern[] = "/tmp/ulogi-fuzz-XXXXXX";
  Require(::mkdtemp(pattern) != nullptr, "mkdtemp failed");
  setenv("IPC2_RUNTIME_DIR", pattern, 1);
  const std::string path = std::string(pattern) + "/ULOGI.sock";
  listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  Require(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind " + path);
  Require(::listen(listener, 4) == 0, "listen " + path);
}

// Plays the server on one accepted connection; returns when it is done.
void PlayServer(int fd, InputReader& input) {
  const ReadResult hello = ReadFrame(fd);
  Require(hello.kind == ReadResult::Frame && hello.type == kHello, "the client did not begin with a hello");
  const std::uint8_t flags = input.U8();
  const std::uint8_t welcomeType = (flags & 2) ? input.U8() : kWelcome;
  const Bytes welcome = (flags & 1) ? input.Take(input.U16()) : UsagelogWelcome();
  if (!SendAll(fd, Frame(welcomeType, welcome))) return;

  while (!input.Empty()) {
    const ReadResult request = ReadFrame(fd);
    if (request.kind == ReadResult::End) return;
    Require(request.type == kRequest, "the client sent a frame of type " + std::to_string(request.type));
    Bytes answer;
    bool last = false;
    switch (input.U8() % 4) {
      case 0: answer = Frame(kReply, input.Take(input.U16())); break;
      case 1: answer = Frame(kFailure, input.Take(input.U16())); break;
      case 2: {
        const std::uint8_t type = input.U8();
        answer = Frame(type, input.Take(input.U16()));
        break;
      }
      default:
        answer = input.Take(input.U16());
        last = true;
        break;
    }
    if (!SendAll(fd, answer) || last) return;
  }
}

// Everything a client does, in order.
void PlayClient() {
  namespace logmonitor = vorn::iface::logmonitor;
  std::shared_ptr<u::IUsagelogServer> root = u::IUsagelogServer::Connect();
  if (!root) return;
  std::shared_ptr<u::IServerSession> session = root->registerClient("fuzz-client");
  root->notifyServer();
  if (!session) return;
  logmonitor::LogMessage message;
  message.source = "fuzz";
  message.text = "hostile server";
  session->notifyFirst();
  session->logMessage(message);
  session->logLicenses({vorn::iface::licenses::Stapling});
  session->logSettings({"duplex=on"});
  session->logAccessories({vorn::iface::systemconfig::Finisher});
  session->logProductInformation({"model=C750"});
  session->logInstallationInformation(u::InstallationInformation("installed"));
  session->logWorkflowInformation(u::WorkflowInformation("workflow"));
  session->logUiAction(u::UiAction("button"));
  session->notifyLast();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietDiagnostics();
  // Nothing in the script leaves the client waiting, so a call that waits
  // for its timeout is itself a sign of a fault; keep it short.
  setenv("IPC2_CALL_TIMEOUT_MS", "3000", 0);
  setenv("IPC2_HELLO_TIMEOUT_MS", "3000", 0);
  Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader input(data, size);
  std::thread server([&input] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    Require(fd >= 0, "accept failed");
    PlayServer(fd, input);
    ::shutdown(fd, SHUT_WR);
    DrainUntilEnd(fd);
    ::close(fd);
  });
  try {
    PlayClient();
  } catch (const ipc2::Error&) {
    // A refused handshake or a damaged reply: documented, and the end.
  }
  server.join();
  return 0;
}
