// Calls against a hand-made Unix socket server (Linux only): a server that
// completes the setup and then takes no more bytes.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// A server that completes the setup and then reads nothing more.
class DeafServer {
 public:
  // bind and listen run before the thread starts, so a client that connects right after
  // construction already finds the endpoint. The thread accepts one connection.
  DeafServer() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Endpoint().c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      RawClient peer(fd);
      auto hello = peer.ReadFrame();
      Bytes welcome = {1, 0};
      // After the two leading bytes come the integers 0 and 5 and then five one-byte ids, one per
      // entry of ModuleNames(). "datetime" is the fourth name, hence the 4 the test expects.
      welcome = Concat({welcome, IntBytes(0), IntBytes(5), {1, 2, 3, 4, 5}});
      peer.WriteFrame(kWelcome, welcome);
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return done_; });
    });
  }
  // Wakes the thread and joins it before closing the listener it used. A client has to have
  // connected by then, since the thread begins by waiting in accept.
  ~DeafServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

TEST(Ipc2Calls, RequestTheServerDoesNotTakeFailsAfterTheCallTimeout) {
  TempRuntimeDir dir;
  ScopedEnv timeout("IPC2_CALL_TIMEOUT_MS", "200");
  DeafServer server;
  auto client = Connect();
  EXPECT_EQ(client->GetModuleId("datetime"), 4);
  dus::ScopedCapture capture;
  auto request = client->Allocate(8 << 20);
  // 8 << 20 is 8388608 bytes, far more than a Unix socket buffers by default. With no reader the
  // write cannot finish, so Send gives up after the 200 ms set above and the connection counts as
  // lost.
  request->Write(Bytes(8 << 20, 1).data(), 8 << 20);
  EXPECT_EQ(client->Send(request, true), nullptr);
  EXPECT_FALSE(ipc2::detail::IsClientConnected(client));
  EXPECT_TRUE(AnyRecordContains(capture, "sending a request failed"));
}

}  // namespace
