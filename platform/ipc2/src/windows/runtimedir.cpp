// The runtime directory and endpoints on Windows. The directory holds only
// the servers' lock files; an endpoint is a named pipe whose name is made
// of the user, a hash of the directory (so that two runtime directories are
// two separate sets of endpoints, as on POSIX), the tag and the instance.
#include "runtimedir.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pipe.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

std::string Describe(const std::string& dir) { return "runtime directory '" + dir + "'"; }

std::string Hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
  return text;
}

// FNV-1a: short, stable and the same in every build.
std::uint32_t NameHash(const std::string& text) {
  std::uint32_t hash = 2166136261u;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string Inspect(const std::string& dir) {
  const DWORD attributes = GetFileAttributesA(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return LastSystemMessage("cannot use " + Describe(dir));
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Describe(dir) + " is a link (reparse point); expected a directory";
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Describe(dir) + " is not a directory";
  return {};
}

}  // namespace

std::string RuntimeDirPath() {
  const char* explicitDir = std::getenv("IPC2_RUNTIME_DIR");
  if (explicitDir != nullptr && *explicitDir != '\0') return explicitDir;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') return std::string(local) + "\\ipc2";
  char temp[MAX_PATH + 1];
  const DWORD size = GetTempPathA(sizeof temp, temp);
  return (size != 0 && size < sizeof temp ? std::string(temp, size) : std::string("C:\\Windows\\Temp\\")) +
         "ipc2-" + OwnUserSid();
}

std::string ReadAccessGroup(AccessGroup& group) {
  group = AccessGroup{};
  const char* text = std::getenv("IPC2_ALLOW_GID");
  if (text == nullptr || *text == '\0') return {};
  return "IPC2_ALLOW_GID has no meaning on Windows (a pipe is open to its owner and the local system "
         "only); unset it";
}

std::string PrepareServerDir(const std::string& dir, const AccessGroup&) {
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return LastSystemMessage("cannot create " + Describe(dir));
  }
  return Inspect(dir);
}

// The client uses nothing in the directory; it checks the server's user on
// the pipe instead.
std::string CheckClientDir(const std::string&, const AccessGroup&) { return {}; }

// Pipe names have no owner to trust; a client checks its server's user on
// the pipe itself (CheckServerPeer), where no other user is trusted.
std::string ReadTrustedServer(bool& set, std::uint32_t&) {
  set = false;
  return {};
}

std::string EndpointPath(const std::string& dir, const std::string& tag, const std::string& instance) {
  return "\\\\.\\pipe\\ipc2." + OwnUserSid() + "." + Hex32(NameHash(dir)) + "." + tag +
         (instance.empty() ? "" : "-" + instance);
}

std::string LockPath(const std::string& dir, const std::string& tag, const std::string& instance) {
  return dir + "\\" + tag + (instance.empty() ? "" : "-" + instance) + ".lock";
}

}  // namespace vorn::proglibs::ipc2::detail
