// Who a client trusts and what an access group opens. Another local user
// (made for the test, when it runs as root) plants a server; a client speaks
// to no server but its own uid's, root's and the one it names, and sends it
// nothing first. An access group never makes an unsafe runtime directory
// acceptable, nor does the server change an existing directory's mode.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <optional>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "child_process.h"
#include "memory_server.h"
#include "raw_peer.h"
#include "scoped_user.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace ulogi::test;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

constexpr auto kGuard = 20s;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A stranger's listener at the endpoint, in a child: it reports through its
// exit code whether any byte came (1) or none (0) on the first connection.
ChildProcess PlantedServer(const ScopedUser& stranger, const TempRuntimeDir& dir) {
  return ChildProcess([&](const ChildContext& context) {
    if (!stranger.BecomeInChild()) return 10;
    RawListener listener(EndpointIn(dir.Path()));
    context.Ready();
    RawSocket socket = listener.Accept(kGuard);
    const ReadFrameResult first = socket.ReadFrame(2s);
    return first.kind == ReadFrameResult::Frame ? 1 : 0;
  });
}

TEST(Trust, ClientSendsNothingToAServerOfAnotherUid) {
  std::string why;
  const auto stranger = ScopedUser::Make(why);
  if (!stranger) GTEST_SKIP() << why;
  dus::ScopedCapture quiet;
  struct Case {
    const char* name;
    bool nameTheStranger;  // IPC2_SERVER_UID names the stranger's uid
    bool connects;
  };
  const Case cases[] = {
      {"a stranger's socket", false, false},
      {"the uid the client names", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    // Open only while the stranger plants its socket, as a careless
    // operator's directory once was.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    ChildProcess planted = PlantedServer(*stranger, dir);
    ASSERT_TRUE(planted.WaitReady(kGuard));
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
    std::optional<ScopedEnv> trusted;
    if (c.nameTheStranger) trusted.emplace("IPC2_SERVER_UID", std::to_string(stranger->Uid()));
    bool connected = false;
    std::string message;
    try {
      // The stranger never answers the hello: a short wait is enough.
      ScopedEnv hello("IPC2_HELLO_TIMEOUT_MS", "300");
      u::IUsagelogServer::Connect();
      connected = true;
    } catch (const ipc2::ConnectError& e) {
      message = e.what();
    }
    EXPECT_FALSE(connected);
    const ChildStatus status = planted.Wait(kGuard);
    ASSERT_TRUE(status.exited) << status.Describe();
    EXPECT_EQ(status.exitCode, c.connects ? 1 : 0) << (c.connects ? "the hello went out" : "something was sent");
    if (!c.connects) {
      EXPECT_NE(message.find("runs as uid " + std::to_string(stranger->Uid())), std::string::npos) << message;
    }
  }
}

// A server refused because of a stranger's socket says so, and is not told
// another server serves (which a program would report as "already served").
TEST(Trust, AServerNamesAStrangersSocketOnItsEndpointForWhatItIs) {
  std::string why;
  const auto stranger = ScopedUser::Make(why);
  if (!stranger) GTEST_SKIP() << why;
  dus::ScopedCapture quiet;
  TempRuntimeDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  ChildProcess planted([&](const ChildContext& context) {
    if (!stranger->BecomeInChild()) return 10;
    RawListener listener(EndpointIn(dir.Path()));
    context.Ready();
    for (;;) ::pause();
    return 0;
  });
  ASSERT_TRUE(planted.WaitReady(kGuard));
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0700), 0);
  try {
    MemoryServer::Serve(std::make_shared<MemoryServer>());
    ADD_FAILURE() << "a server registered over a stranger's socket";
    MemoryServer::Stop();
  } catch (const ipc2::EndpointInUseError& e) {
    ADD_FAILURE() << "a stranger's socket was taken for another server: " << e.what();
  } catch (const ipc2::RegistrationError& e) {
    EXPECT_NE(std::string(e.what()).find("a socket of uid " + std::to_string(stranger->Uid())), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("not this server's"), std::string::npos) << e.what();
  }
  MemoryServer::Stop();
}

TEST(Trust, AnAccessGroupMakesNoUnsafeDirectoryAcceptable) {
  dus::ScopedCapture quiet;
  ScopedEnv group("IPC2_ALLOW_GID", std::to_string(::getegid()));
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {
      {"writable by everyone", 0777},
      {"writable by others", 0733},
      {"writable by the access group", 0770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRuntimeDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), c.mode), 0);
    try {
      MemoryServer::Serve(std::make_shared<MemoryServer>());
      ADD_FAILURE() << "a server registered in a directory " << c.name;
      MemoryServer::Stop();
    } catch (const ipc2::RegistrationError& e) {
      EXPECT_NE(std::string(e.what()).find("may be written by"), std::string::npos) << e.what();
    }
    EXPECT_EQ(ModeOf(dir.Path()), c.mode) << "an existing directory keeps its mode";
    EXPECT_THROW(u::IUsagelogServer::Connect(), ipc2::ConnectError);
  }
}

TEST(Trust, ADirectoryTheServerMakesGetsTheAccessGroupAndAnExistingOneIsLeftAlone) {
  // As root a group the files would not get by themselves, so that the
  // group is seen to be given.
  const gid_t access = ::geteuid() == 0 ? 4242 : ::getegid();
  ScopedEnv group("IPC2_ALLOW_GID", std::to_string(access));
  {
    TempRuntimeDir parent;
    const std::string dir = parent.File("made");
    ScopedEnv runtimeDir("IPC2_RUNTIME_DIR", dir);
    MemoryServer::Serve(std::make_shared<MemoryServer>());
    EXPECT_EQ(ModeOf(dir), 0710u);
    EXPECT_EQ(ModeOf(EndpointIn(dir)), 0660u);
    for (const std::string& path : {dir, EndpointIn(dir)}) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_gid, access) << path;
    }
    MemoryServer::Stop();
  }
  {
    TempRuntimeDir dir;  // 0700: stays so
    MemoryServer::Serve(std::make_shared<MemoryServer>());
    EXPECT_EQ(ModeOf(dir.Path()), 0700u);
    MemoryServer::Stop();
  }
}

TEST(Trust, ClientRefusesADirectoryOfAnotherOwnerWhateverItsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another uid";
  dus::ScopedCapture quiet;
  TempRuntimeDir dir;
  ScopedEnv group("IPC2_ALLOW_GID", "4242");
  ASSERT_EQ(::chown(dir.Path().c_str(), 4243, 4242), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0750), 0);
  try {
    u::IUsagelogServer::Connect();
    ADD_FAILURE() << "a client trusted a directory of uid 4243";
  } catch (const ipc2::ConnectError& e) {
    EXPECT_NE(std::string(e.what()).find("belongs to uid 4243"), std::string::npos) << e.what();
  }
  ASSERT_EQ(::chown(dir.Path().c_str(), 0, 0), 0);
}

}  // namespace
