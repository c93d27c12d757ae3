/*
 * Works out where the endpoints live from the environment and checks that no other user could swap
 * the sockets there. A server runs PrepareServerDir, which may create the directory, and later
 * SetSocketAccess on its bound socket; a client runs CheckClientDir, which changes nothing. Both
 * checks share Inspect and CheckWriters. Functions that can fail return a text naming the problem,
 * empty on success, and pass settings back through reference parameters.
 */
#include "runtimedir.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "socket.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

std::string Describe(const std::string& dir) { return "runtime directory '" + dir + "'"; }

std::string OctalMode(mode_t mode) {
  char text[8];
  // The mask drops the file type bits, so a directory's 040710 prints as "0710"; four digits and
  // the NUL fit in the buffer.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What is wrong with `st` for a directory that only its owner may write;
// empty when nothing is.
std::string CheckWriters(const std::string& dir, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) {
    return Describe(dir) + " may be written by others (mode " + OctalMode(st.st_mode) +
           "); expected no write access for others";
  }
  if ((st.st_mode & S_IWGRP) != 0) {
    return Describe(dir) + " may be written by its group " + std::to_string(st.st_gid) + " (mode " +
           OctalMode(st.st_mode) + "); expected no group write access";
  }
  return {};
}

std::string Inspect(const std::string& dir, struct stat& st) {
  // lstat looks at the link itself; stat would follow it, and the symbolic link test below could
  // never match.
  if (::lstat(dir.c_str(), &st) != 0) return LastSystemMessage("cannot use " + Describe(dir));
  if (S_ISLNK(st.st_mode)) return Describe(dir) + " is a symbolic link; expected a directory";
  if (!S_ISDIR(st.st_mode)) return Describe(dir) + " is not a directory";
  return {};
}

}  // namespace

// A variable that is set but empty counts as unset. The last choice carries the effective uid, so
// each user gets a separate directory under /tmp.
std::string RuntimeDirPath() {
  const char* explicitDir = std::getenv("IPC2_RUNTIME_DIR");
  if (explicitDir != nullptr && *explicitDir != '\0') return explicitDir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/ipc2";
  return "/tmp/ipc2-" + std::to_string(::geteuid());
}

std::string ReadAccessGroup(AccessGroup& group) {
  group = AccessGroup{};
  const char* text = std::getenv("IPC2_ALLOW_GID");
  if (text == nullptr || *text == '\0') return {};
  const std::string value = text;
  // Text made only of digits is taken as a number and never looked up as a name.
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits at most, 999999999, fit in 32 bits and keep std::stoul from throwing.
    if (value.size() > 9) return "IPC2_ALLOW_GID: group number '" + value + "' is out of range";
    group.set = true;
    group.gid = static_cast<gid_t>(std::stoul(value));
    return {};
  }
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  const int rc = ::getgrnam_r(value.c_str(), &entry, buffer.data(), buffer.size(), &found);
  // A name that does not exist gives rc 0 with `found` null, so both have to be tested.
  if (rc != 0 || found == nullptr) {
    return "IPC2_ALLOW_GID: expected a group number or the name of a group, got '" + value + "'";
  }
  group.set = true;
  // `found` points to `entry`, whose strings lie in `buffer`; only the number is copied out, as
  // both end with this function.
  group.gid = found->gr_gid;
  return {};
}

std::string PrepareServerDir(const std::string& dir, const AccessGroup& group) {
  const bool made = ::mkdir(dir.c_str(), 0700) == 0;
  // EEXIST is no failure: the checks below decide whether what is already there will do.
  if (!made && errno != EEXIST) return LastSystemMessage("cannot create " + Describe(dir));
  struct stat st;
  if (std::string problem = Inspect(dir, st); !problem.empty()) return problem;
  if (st.st_uid != ::geteuid()) {
    return Describe(dir) + " belongs to uid " + std::to_string(st.st_uid) + "; expected uid " +
           std::to_string(::geteuid());
  }
  // An existing directory keeps its mode: one that others may write is
  // refused, whatever the access group, for a socket in it could be
  // replaced by anyone.
  if (std::string problem = CheckWriters(dir, st); !problem.empty()) return problem;
  if (made && group.set) {
    // Only the directory just made gets the group (through a descriptor, so
    // the same directory that was made and checked).
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) return LastSystemMessage("cannot open " + Describe(dir));
    // A uid of -1 leaves the owner as it is. The group changes before the mode, so the directory's
    // earlier group never gets the 0710 access.
    if (::fchown(fd.Get(), static_cast<uid_t>(-1), group.gid) != 0) {
      return LastSystemMessage("cannot give " + Describe(dir) + " the group " + std::to_string(group.gid));
    }
    // With 0710 the group can reach a socket whose name it knows, but can neither list the
    // directory nor replace files in it.
    if (::fchmod(fd.Get(), 0710) != 0) return LastSystemMessage("cannot set the mode of " + Describe(dir));
  }
  return {};
}

// `uid` is written only when `set` ends up true, so callers must test `set` before they use it.
// The parsing follows ReadAccessGroup: digits are a uid, other text is a user name.
std::string ReadTrustedServer(bool& set, std::uint32_t& uid) {
  set = false;
  const char* text = std::getenv("IPC2_SERVER_UID");
  if (text == nullptr || *text == '\0') return {};
  const std::string value = text;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    if (value.size() > 9) return "IPC2_SERVER_UID: uid '" + value + "' is out of range";
    set = true;
    uid = static_cast<std::uint32_t>(std::stoul(value));
    return {};
  }
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwnam_r(value.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return "IPC2_SERVER_UID: expected a uid or the name of a user, got '" + value.substr(0, 128) + "'";
  }
  set = true;
  uid = found->pw_uid;
  return {};
}

// The access group parameter is unnamed because it has no say here. Even a trusted owner's
// directory is refused when its group or others may write to it.
std::string CheckClientDir(const std::string& dir, const AccessGroup&) {
  bool trustedSet = false;
  std::uint32_t trustedServer = 0;
  if (std::string problem = ReadTrustedServer(trustedSet, trustedServer); !problem.empty()) return problem;
  struct stat st;
  if (std::string problem = Inspect(dir, st); !problem.empty()) return problem;
  const bool trustedOwner = st.st_uid == ::geteuid() || st.st_uid == 0 || (trustedSet && st.st_uid == trustedServer);
  if (!trustedOwner) {
    return Describe(dir) + " belongs to uid " + std::to_string(st.st_uid) + "; expected uid " +
           std::to_string(::geteuid()) + ", root" + (trustedSet ? " or uid " + std::to_string(trustedServer) : "");
  }
  return CheckWriters(dir, st);
}

std::string EndpointPath(const std::string& dir, const std::string& tag, const std::string& instance) {
  // Tag "a" and instance "b" in "/run/x" give "/run/x/a-b.sock"; without an instance it is
  // "/run/x/a.sock".
  return dir + "/" + tag + (instance.empty() ? "" : "-" + instance) + ".sock";
}

std::string LockPath(const std::string& dir, const std::string& tag, const std::string& instance) {
  return EndpointPath(dir, tag, instance) + ".lock";
}

// Listener::Open calls this between bind and listen, so the mode is in place before a peer can
// connect. The group is set ahead of 0660, so that the group the file was made with is not let in
// meanwhile.
std::string SetSocketAccess(const std::string& path, const AccessGroup& group) {
  if (group.set) {
    if (::chown(path.c_str(), static_cast<uid_t>(-1), group.gid) != 0) {
      return LastSystemMessage("cannot give socket '" + path + "' the group " + std::to_string(group.gid));
    }
    if (::chmod(path.c_str(), 0660) != 0) return LastSystemMessage("cannot set the mode of socket '" + path + "'");
    return {};
  }
  if (::chmod(path.c_str(), 0600) != 0) return LastSystemMessage("cannot set the mode of socket '" + path + "'");
  return {};
}

}  // namespace vorn::proglibs::ipc2::detail
