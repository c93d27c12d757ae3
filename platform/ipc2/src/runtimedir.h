// The runtime directory and the endpoints in it.
//
// The directory is IPC2_RUNTIME_DIR, else $XDG_RUNTIME_DIR/ipc2, else
// /tmp/ipc2-<uid>. A server makes it (mode 0700) when it is missing; it
// never changes an existing one. Both ends refuse a directory that is a
// symbolic link or that its group or others may write; a server refuses one
// it does not own, a client one owned by anyone but itself, root and the
// uid it trusts as its server (IPC2_SERVER_UID). IPC2_ALLOW_GID (a group
// number or name) gives a directory the server makes that group and mode
// 0710, and the socket the group and mode 0660.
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

// For a server: makes the directory if it is missing (giving a new one the
// access group when one is set) and checks it. Returns an empty text, or
// the reason it cannot be used.
std::string PrepareServerDir(const std::string& dir, const AccessGroup& group);

// For a client: checks the directory. Returns an empty text, or the reason
// it cannot be trusted. The access group earns a directory no trust.
std::string CheckClientDir(const std::string& dir, const AccessGroup& group);

// For a client: reads IPC2_SERVER_UID (a uid or user name a client trusts
// as its server besides its own and the system's). Returns an empty text,
// or what is wrong with it; `set` tells whether one was named.
std::string ReadTrustedServer(bool& set, std::uint32_t& uid);

// Where a client connects: <dir>/<tag>.sock or <dir>/<tag>-<instance>.sock
// on POSIX; the names must be valid.
std::string EndpointPath(const std::string& dir, const std::string& tag,
                         const std::string& instance);

// The lock file a server of the endpoint holds while serving.
std::string LockPath(const std::string& dir, const std::string& tag, const std::string& instance);

}  // namespace vorn::proglibs::ipc2::detail
