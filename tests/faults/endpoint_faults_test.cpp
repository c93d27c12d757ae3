// What a server finds at its endpoint and in its runtime directory: a stale
// socket file, a file that is no socket, a live server, a directory that is
// not safe. Each is handled clearly, and nothing that is not ours is removed.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "child_process.h"
#include "memory_server.h"
#include "raw_peer.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::EndpointIn;
using ulogi::test::MemoryServer;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

bool ServerAnswers(const std::string& name) {
  auto root = u::IUsagelogServer::Connect();
  auto session = root ? root->registerClient(name) : nullptr;
  if (!session) return false;
  session->logUiAction(u::UiAction(name + ":0"));
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EndpointFaults, StaleSocketFileIsReplacedAndServed) {
  TempRuntimeDir dir;
  {
    // A socket file that nothing listens on any more, as a crashed server leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, EndpointIn(dir.Path()).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto server = std::make_shared<MemoryServer>();
  ASSERT_NO_THROW(MemoryServer::Serve(server));
  EXPECT_TRUE(ServerAnswers("after the stale socket"));
  ASSERT_EQ(server->Sessions().size(), 1u);
  EXPECT_EQ(server->Sessions()[0]->NextOf("after the stale socket"), 1u);
  MemoryServer::Stop();
}

TEST(EndpointFaults, FileThatIsNoSocketIsRefusedAndLeftAsItWas) {
  TempRuntimeDir dir;
  dus::ScopedCapture quiet;
  const std::string endpoint = EndpointIn(dir.Path());
  std::ofstream(endpoint) << "not a socket\n";
  try {
    MemoryServer::Serve(std::make_shared<MemoryServer>());
    ADD_FAILURE() << "registration over a regular file succeeded";
  } catch (const ipc2::RegistrationError& e) {
    EXPECT_NE(std::string(e.what()).find(endpoint), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(endpoint), "not a socket\n");
  MemoryServer::Stop();
}

TEST(EndpointFaults, SecondServerIsRefusedWhileTheFirstGoesOnAnswering) {
  TempRuntimeDir dir;
  dus::ScopedCapture quiet;
  // The first server lives in a child, started before this process makes
  // any thread of the runtime.
  ChildProcess first([](const ChildContext& context) {
    auto server = std::make_shared<MemoryServer>();
    MemoryServer::Serve(server);
    context.Ready();
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(first.WaitReady(20s));

  // Told apart from every other refusal, so a program can say "already served".
  EXPECT_THROW(MemoryServer::Serve(std::make_shared<MemoryServer>()), ipc2::EndpointInUseError);
  EXPECT_TRUE(ServerAnswers("of the first server"));
  MemoryServer::Stop();  // of the refused registration: must leave the first alone
  EXPECT_TRUE(ServerAnswers("still the first server"));
}

TEST(EndpointFaults, UnsafeRuntimeDirectoryIsRefusedClearly) {
  dus::ScopedCapture quiet;
  struct Case {
    const char* name;
    mode_t mode;
    bool foreignOwner;
  };
  const Case cases[] = {
      {"writable by everyone", 0777, false},
      {"writable by others", 0702, false},
      {"owned by another user", 0700, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
    if (c.foreignOwner) {
      if (::geteuid() != 0) {
        std::cout << "[ skipped row ] '" << c.name << "' needs root to give the directory away\n";
        continue;
      }
      ASSERT_EQ(::chown(dir.Path().c_str(), 65534, 65534), 0);
    }
    try {
      MemoryServer::Serve(std::make_shared<MemoryServer>());
      ADD_FAILURE() << "a server registered in a directory " << c.name;
      MemoryServer::Stop();
    } catch (const ipc2::RegistrationError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.Path()), std::string::npos) << e.what();
    }
    try {
      u::IUsagelogServer::Connect();
      ADD_FAILURE() << "a client connected through a directory " << c.name;
    } catch (const ipc2::ConnectError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.Path()), std::string::npos) << e.what();
    }
    if (c.foreignOwner) {
      ASSERT_EQ(::chown(dir.Path().c_str(), ::geteuid(), ::getegid()), 0);
    }
  }
}

TEST(EndpointFaults, MissingRuntimeDirectoryIsMadePrivate) {
  TempRuntimeDir parent;
  const std::string dir = parent.File("made-by-the-server");
  ScopedEnv runtimeDir("IPC2_RUNTIME_DIR", dir);
  MemoryServer::Serve(std::make_shared<MemoryServer>());
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(ServerAnswers("in a new directory"));
  MemoryServer::Stop();
}

}  // namespace
