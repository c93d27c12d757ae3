// The runtime directory and the endpoints in it.
//
// The directory is IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else
// /tmp/ipc2-<uid>. A server makes it (mode 0700) when it is missing; both
// ends refuse a directory that is a symbolic link or that others may write,
// and a server refuses one it does not own. IPC2_ALLOW_GID (a group number
// or name) opens the directory (0710) and the socket (0660) to that group.
//
// The endpoint of a tag is <dir>/<tag>.sock, of a tag and an instance
// <dir>/<tag>-<instance>.sock; its lock file is the endpoint's path with
// ".lock" appended. Tags and instances must match [A-Za-z0-9_.-]{1,64}.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::proglibs::ipc2::detail {

struct AccessGroup {
  bool set = false;
  std::uint32_t gid = 0;
};

// True when `name` matches [A-Za-z0-9_.-]{1,64}.
bool IsValidEndpointName(const std::string& name);

// The directory named by the environment.
std::string RuntimeDirPath();

// Reads IPC2_ALLOW_GID. Returns an empty text, or what is wrong with it.
std::string ReadAccessGroup(AccessGroup& group);

// For a server: makes the directory if it is missing and checks it, giving
// it the access group when one is set. Returns an empty text, or the reason
// it cannot be used.
std::string PrepareServerDir(const std::string& dir, const AccessGroup& group);

// For a client: checks the directory. Returns an empty text, or the reason
// it cannot be trusted.
std::string CheckClientDir(const std::string& dir, const AccessGroup& group);

// Where a client connects: <dir>/<tag>.sock or <dir>/<tag>-<instance>.sock
// on POSIX; the names must be valid.
std::string EndpointPath(const std::string& dir, const std::string& tag,
                         const std::string& instance);

// The lock file a server of the endpoint holds while serving.
std::string LockPath(const std::string& dir, const std::string& tag, const std::string& instance);

}  // namespace vorn::proglibs::ipc2::detail
