// The endpoint on Linux: runtime directory checks and modes, the lock
// against another process, stale and live sockets, paths that are not
// sockets.
#include <gtest/gtest.h>

#include <dus/dus.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;
namespace fs = std::filesystem;

// A socket file at `path` with nothing listening on it, as a crashed
// server leaves it.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // bind creates the file, and closing the descriptor does not remove it, so the path stays behind
  // without a listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// lstat judges the path itself and not the target of a link. The mask keeps the setuid, setgid and
// sticky bits, so a match with 0700 also shows that none of them is set.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Throws ipc2::RegistrationError when the endpoint cannot be taken, which is the outcome the tests
// calling it expect.
void Register(const std::shared_ptr<ipc2::Connector>& connector, std::shared_ptr<Implementation> impl, int* key) {
  connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", key, TestStubFactory(impl, "UsagelogServer"),
                                ModuleNames());
}

TEST(Ipc2Registration, StaleSocketFileIsReplaced) {
  TempRuntimeDir dir;
  MakeStaleSocket(Endpoint());
  // Checks the setup: without the leftover file, a successful registration would say nothing about
  // replacing one.
  ASSERT_TRUE(fs::exists(Endpoint()));
  TestServer server;
  auto client = Connect();
  EXPECT_TRUE(Call(client, kEcho).has_value());
}

TEST(Ipc2Registration, SecondLiveServerOnTheEndpointIsRefused) {
  TempRuntimeDir dir;
  TestServer server;
  // A second connector in the same process. Some file locks, such as fcntl record locks, do not
  // conflict within one process, so this case is tested apart from the child below.
  auto other = std::make_shared<TestConnector>();
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  try {
    Register(other, impl, &key);
    FAIL() << "expected RegistrationError";
  } catch (const ipc2::RegistrationError& e) {
    // The message has to name the endpoint, so that a reader can tell which one is taken.
    EXPECT_NE(std::string(e.what()).find(Endpoint()), std::string::npos) << e.what();
  }
  // From another process as well.
  const auto status = ulogi::test::RunInChild(
      [&] {
        // Only the expected exception gives exit code 0; a registration that succeeds gives 1.
        try {
          Register(std::make_shared<ipc2::Connector>(), impl, &key);
        } catch (const ipc2::RegistrationError&) {
          return 0;
        }
        return 1;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  // The first server is untouched.
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
}

TEST(Ipc2Registration, LiveListenerWithoutTheLockIsNotReplaced) {
  TempRuntimeDir dir;
  // This listener is set up by hand and takes no lock, so the lock alone cannot show that the
  // endpoint is in use.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, Endpoint().c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Listening is what sets this socket apart from a stale one: a socket that is only bound refuses
  // connections.
  ASSERT_EQ(::listen(fd, 4), 0);
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  EXPECT_THROW(Register(std::make_shared<ipc2::Connector>(), impl, &key), ipc2::RegistrationError);
  // The refused registration must leave the file in place, as it still belongs to the listener.
  EXPECT_TRUE(fs::exists(Endpoint()));
  ::close(fd);
}

TEST(Ipc2Registration, PathThatIsNotASocketIsNeverRemoved) {
  TempRuntimeDir dir;
  { std::ofstream(Endpoint()) << "keep me"; }
  auto impl = std::make_shared<Implementation>();
  int key = 0;
  EXPECT_THROW(Register(std::make_shared<ipc2::Connector>(), impl, &key), ipc2::RegistrationError);
  // Reading the text back shows that the file was neither removed nor emptied or made anew; mere
  // existence would not prove that.
  std::ifstream in(Endpoint());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST(Ipc2Registration, RuntimeDirectoryIsMadePrivateAndTheSocketOwnerOnly) {
  TempRuntimeDir parent;
  // Only a name so far: the server has to create the directory, and so chooses its mode.
  const std::string dir = parent.File("made");
  ScopedEnv env("IPC2_RUNTIME_DIR", dir);
  TestServer server;
  EXPECT_EQ(ModeOf(dir), 0700u);
  // Without an allowed group the socket is open to its owner only.
  EXPECT_EQ(ModeOf(Endpoint()), 0600u);
  EXPECT_TRUE(Call(Connect(), kEcho).has_value());
}

TEST(Ipc2Registration, XdgRuntimeDirIsUsedWhenNoRuntimeDirIsNamed) {
  TempRuntimeDir parent;
  // XDG_RUNTIME_DIR counts only while IPC2_RUNTIME_DIR is not set, hence the unsetenv that
  // follows. The socket then goes into an ipc2 subdirectory of it.
  ScopedEnv xdg("XDG_RUNTIME_DIR", parent.Path());
  ::unsetenv("IPC2_RUNTIME_DIR");
  {
    // The server lives in this block, so that its destruction can be seen to remove the socket
    // afterwards.
    TestServer server;
    EXPECT_TRUE(fs::is_socket(parent.File("ipc2/ULOGI.sock")));
    EXPECT_TRUE(Call(Connect(), kEcho).has_value());
  }
  EXPECT_FALSE(fs::exists(parent.File("ipc2/ULOGI.sock")));
  ::setenv("IPC2_RUNTIME_DIR", parent.Path().c_str(), 1);  // restored by TempRuntimeDir
}

TEST(Ipc2Registration, UnsafeRuntimeDirectoriesAreRefusedByBothEnds) {
  struct Case {
    const char* name;
    // Gets a directory that is private and owned by the caller, and breaks one property of it, so
    // a refusal can be traced to that property.
    std::function<void(const std::string&)> spoil;
    bool rootOnly;
  };
  const Case cases[] = {
      {"writable by others", [](const std::string& d) { ::chmod(d.c_str(), 0777); }, false},
      {"writable by its group", [](const std::string& d) { ::chmod(d.c_str(), 0770); }, false},
      {"a symbolic link",
       [](const std::string& d) {
         // The real directory keeps its mode and owner under the new name, so the link is the only
         // thing wrong.
         fs::rename(d, d + ".real");
         fs::create_directory_symlink(d + ".real", d);
       },
       false},
      {"owned by another user", [](const std::string& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a directory to another user needs root, so without it this case is passed over and
    // the others still run.
    if (c.rootOnly && ::geteuid() != 0) continue;
    TempRuntimeDir parent;
    const std::string dir = parent.File("rt");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    ScopedEnv env("IPC2_RUNTIME_DIR", dir);
    c.spoil(dir);
    auto impl = std::make_shared<Implementation>();
    int key = 0;
    EXPECT_THROW(Register(std::make_shared<ipc2::Connector>(), impl, &key), ipc2::RegistrationError);
    if (std::string(c.name) != "owned by another user") {
      EXPECT_THROW(Connect(), ipc2::ConnectError);
    }
    // In the link case this removes the link and not its target, which stays under the parent
    // directory.
    fs::remove(dir);
  }
}

}  // namespace
