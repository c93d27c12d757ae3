// Fuzz target: a hostile client against a live server connection.
//
// Each input is one connection, served through the runtime's own serving
// code on one end of a socketpair, with a real IUsagelogServer behind the
// usage-log stubs. The target plays the client from the input:
//
//   byte 0     bit 0 set: the hello is taken from the input (u16 n, n bytes)
//              instead of a valid one
//   then ops until the input ends, op = next byte % 4:
//     0 request  u16 n, n bytes: sent as one request frame
//     1 call     u8 object id (signed), u8 module id, u8 method id (mod 16),
//                u16 n, n argument bytes: a request frame from these
//     2 frame    u8 type, u16 n, n bytes: a frame of any type
//     3 raw      u16 n, n bytes sent as they are
// After a request the target waits for its one answer (a reply or failure
// frame) or the end of the connection. After a frame of another type or
// raw bytes it stops sending and reads until the end.
//
// Required: the server never hangs, answers every request with a reply or
// failure frame, and when the connection ends every stub, session and the
// server implementation itself are released.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "fuzz_server.h"
#include "fuzz_support.h"
#include "fuzz_wire.h"
#include "testing.h"

namespace {

namespace ipc2 = vorn::proglibs::ipc2;
namespace u = vorn::iface::ulogi;
using namespace ulogi::fuzz;

ipc2::detail::ServeOptions OptionsFor(std::shared_ptr<FuzzServer> server) {
  auto brokers = u::MakeInterfaceBrokers();
  ipc2::detail::ServeOptions options;
  options.tag = "ULOGI";
  options.serverName = "UsagelogServer";
  options.objectKey = static_cast<u::IUsagelogServer*>(server.get());
  options.modules = {"ulogi", "licenses", "logmonitor", "datetime", "systemconfig"};
  options.checksum = kProtocolChecksum;
  options.rootFactory = [server, brokers](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
    return brokers->ulogiBroker->makeUsagelogServerStub(key, id, std::move(handler), brokers, server);
  };
  return options;
}

// Plays the client; returns when it has nothing more to send.
void PlayClient(int fd, InputReader& input) {
  const std::uint8_t flags = input.U8();
  const Bytes hello = (flags & 1) ? input.Take(input.U16()) : UsagelogHello();
  if (!SendAll(fd, Frame(kHello, hello))) return;
  const ReadResult welcome = ReadFrame(fd);
  if (welcome.kind == ReadResult::End) return;
  if (!(flags & 1)) Require(welcome.type == kWelcome, "a valid hello was not answered with a welcome");
  if (welcome.type != kWelcome) return;

  while (!input.Empty()) {
    Bytes frame;
    bool request = true;
    switch (input.U8() % 4) {
      case 0:
        frame = Frame(kRequest, input.Take(input.U16()));
        break;
      case 1: {
        const auto object = static_cast<std::int8_t>(input.U8());
        const std::uint8_t module = input.U8();
        const int method = input.U8() % 16;
        frame = Frame(kRequest, Request(object, module, method, input.Take(input.U16())));
        break;
      }
      case 2: {
        const std::uint8_t type = input.U8();
        frame = Frame(type, input.Take(input.U16()));
        request = type == kRequest;
        break;
      }
      default:
        frame = input.Take(input.U16());
        request = false;
        break;
    }
    if (!SendAll(fd, frame)) return;
    if (!request) return;
    const ReadResult answer = ReadFrame(fd);
    if (answer.kind == ReadResult::End) return;
    Require(answer.type == kReply || answer.type == kFailure,
            "a request was answered with a frame of type " + std::to_string(answer.type));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  {
    auto server = std::make_shared<FuzzServer>();
    std::thread serving([fd = fds[1], options = OptionsFor(server)] {
      Require(ipc2::detail::ServeConnectedSocket(fd, options), "the peer check refused our own socket");
    });
    server.reset();

    InputReader input(data, size);
    PlayClient(fds[0], input);
    ::shutdown(fds[0], SHUT_WR);
    DrainUntilEnd(fds[0]);
    serving.join();
  }
  ::close(fds[0]);
  Require(FuzzServer::Alive() == 0, "the server or a session outlived its connection (" +
                                        std::to_string(FuzzServer::Alive()) + " alive)");
  return 0;
}
