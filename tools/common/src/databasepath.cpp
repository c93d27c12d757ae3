/*
 * Chooses a default database path from the environment, and creates and checks the directory a
 * database is to live in. DefaultDatabasePath only builds text; PrepareDatabaseDirectory touches
 * the file system, first making missing directories and then inspecting the last one. Both explain
 * a failure through their string pointer, which they leave alone on success.
 */
#include <usagelog/databasepath.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace usagelog {
namespace {

constexpr const char* kFileName = "usage.db";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // "usage.db" gives ".", "/usage.db" gives "/", and "/a/b/usage.db" gives "/a/b".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p, 0700 for what it makes.
bool MakeDirectories(const std::string& directory, std::string* error) {
  struct stat st;
  // Anything that exists ends the recursion, even a file or a link; PrepareDatabaseDirectory
  // checks the type of the final directory itself.
  if (::lstat(directory.c_str(), &st) == 0) return true;
  if (errno != ENOENT) {
    *error = "cannot reach directory '" + directory + "': " + std::strerror(errno);
    return false;
  }
  const std::string parent = DirectoryOf(directory);
  // "/" and "." are their own parents, which is where the recursion stops.
  if (parent != directory && !MakeDirectories(parent, error)) return false;
  // EEXIST is accepted because another process may create the directory after the lstat above.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create directory '" + directory + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string DefaultDatabasePath(std::string* why) {
  const std::string state = Env("STATE_DIRECTORY");
  // systemd may list several directories separated by ':'; the first is used.
  if (!state.empty()) return state.substr(0, state.find(':')) + "/" + kFileName;
  const std::string xdg = Env("XDG_STATE_HOME");
  // A relative value is ignored and HOME is tried next.
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/usagelog/" + kFileName;
  const std::string home = Env("HOME");
  if (!home.empty() && home[0] == '/') return home + "/.local/state/usagelog/" + kFileName;
  *why = "no default database location: none of STATE_DIRECTORY, XDG_STATE_HOME and HOME is set to an absolute path";
  return "";
}

bool PrepareDatabaseDirectory(const std::string& databasePath, std::string* error) {
  const std::string directory = DirectoryOf(databasePath);
  if (!MakeDirectories(directory, error)) return false;
  struct stat st;
  // lstat, unlike stat, reports on a link itself, which the next check depends on.
  if (::lstat(directory.c_str(), &st) != 0) {
    *error = "cannot reach directory '" + directory + "': " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *error = "database directory '" + directory + "' is a symbolic link; expected a directory";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "database directory '" + directory + "' is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = "database directory '" + directory + "' belongs to uid " + std::to_string(st.st_uid) +
             "; expected uid " + std::to_string(::geteuid());
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *error = "database directory '" + directory + "' is writable by others; expected mode 0700 or 0755";
    return false;
  }
  return true;
}

}  // namespace usagelog
