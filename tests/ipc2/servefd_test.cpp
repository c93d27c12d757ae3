// Serving an already-connected socket through the server connection code,
// the entry point of fuzz and fault tests.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "ipc2_fixtures.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using namespace std::chrono_literals;

// Runs the server's connection code on one end of a socket pair, with no endpoint or registration,
// while a RawClient drives the other end by hand. Serving blocks until the connection ends, so it
// runs through std::async and the tests bound the wait to 10 seconds. The pair closes neither
// descriptor itself: the client owns the first, and the second is handed to the serving call.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  int fds[2] = {-1, -1};
};

// The key is kept as a pointer, so it must outlive the serving. The factory holds a reference to
// the implementation for as long as the options exist.
ipc2::detail::ServeOptions Options(const std::shared_ptr<Implementation>& impl, int* key) {
  ipc2::detail::ServeOptions options;
  options.serverName = "UsagelogServer";
  options.objectKey = key;
  options.rootFactory = TestStubFactory(impl, "UsagelogServer");
  options.modules = ModuleNames();
  options.checksum = "C";
  return options;
}

TEST(Ipc2ServeConnectedSocket, ServesHelloAndRequestsUntilThePeerCloses) {
  Pair pair;
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  const long baseline = impl.use_count();
  auto served = std::async(std::launch::async, [&] { return ipc2::detail::ServeConnectedSocket(pair.fds[1], Options(impl, &key)); });
  {
    // Leaving this block closes the client's end, which is what lets the serving call return.
    RawClient client(pair.fds[0]);
    ASSERT_TRUE(client.Handshake());
    ASSERT_TRUE(client.WriteFrame(kRequest, RawClient::RequestPayload(0, kEcho, {4, 5})));
    auto reply = client.ReadFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, kReply);
    EXPECT_EQ(reply->payload, (Bytes{4, 5}));
    ASSERT_TRUE(client.WriteFrame(kRequest, RawClient::RequestPayload(0, kExport, IntBytes(3))));
    ASSERT_TRUE(client.ReadFrame());
    EXPECT_GT(impl.use_count(), baseline);
  }
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(impl.use_count(), baseline) << "every stub dropped at the end";
}

TEST(Ipc2ServeConnectedSocket, ArbitraryBytesEndTheConnectionWithoutHanging) {
  const Bytes inputs[] = {
      {},
      {0xff, 0xff, 0xff, 0xff, 0xff},
      RawClient::FrameBytes(kHello, {}),
      Concat({RawClient::FrameBytes(kHello, RawClient::HelloPayload("ULOGI", ModuleNames())),
              RawClient::FrameBytes(kRequest, RawClient::RequestPayload(0, kEchoString, IntBytes(-1))),
              {9, 9, 9}}),
  };
  // The inputs stop at different stages: no bytes at all, a length field of 4294967295, a hello
  // without payload, and a valid hello followed by a request with argument -1 and three bytes of
  // an unfinished header.
  for (const Bytes& input : inputs) {
    SCOPED_TRACE(input.size());
    Pair pair;
    auto impl = std::make_shared<Implementation>();
    int key = 0;
    RawClient client(pair.fds[0]);
    // Written before anyone reads, which works because these few bytes fit in the socket buffer.
    ASSERT_TRUE(client.Write(input));
    // Closes only the sending side: the server meets the end of the input, while the client can
    // still read and see the connection close.
    client.ShutdownWrite();
    auto served = std::async(std::launch::async, [&] { return ipc2::detail::ServeConnectedSocket(pair.fds[1], Options(impl, &key)); });
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    // Malformed input ends the connection but is not a failure of the serving call, so the result
    // is still true.
    EXPECT_TRUE(served.get());
    EXPECT_TRUE(client.WaitClosed());
  }
}

}  // namespace
