/*
 * Checks the directory and files of an SQLite database and makes the missing ones with a fixed
 * mode. The constructor judges the directory first, then every file, and only then creates
 * anything; a refusal is thrown as a DatabaseError of kind CannotOpen. What it made is recorded,
 * so that RemoveMade can take it back.
 */
#include "databasefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reportstore.h"

namespace usagelog {
namespace {

constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};

[[noreturn]] void Refuse(const std::string& what) { throw DatabaseError(DatabaseError::Kind::CannotOpen, what); }

// The mask drops the file type bits: 0100640 becomes "0640", and a sticky directory shows as
// "1777".
std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "a.db" gives ".", "/a.db" gives "/", and "/var/lib/a.db" gives "/var/lib".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Checks an existing file of the database (or notes that it is missing);
// in a shared directory it must be the server's own.
bool Inspect(const std::string& file, bool shared, struct stat& st) {
  // lstat looks at the link itself; with stat the symbolic link test below could never be true.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    Refuse("cannot inspect database file '" + file + "': " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) Refuse("database file '" + file + "' is a symbolic link; it is not followed");
  if (!S_ISREG(st.st_mode)) Refuse("database file '" + file + "' is not a regular file");
  if (shared && st.st_uid != ::geteuid()) {
    Refuse("database file '" + file + "' in a directory others may write belongs to uid " +
           std::to_string(st.st_uid) + "; expected uid " + std::to_string(::geteuid()));
  }
  return true;
}

// Makes `file`, failing if anything is there already.
void Make(const std::string& file, mode_t mode) {
  int fd;
  do {
    // O_EXCL makes a file that appeared since Inspect an error instead of taking it over.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Refuse("cannot create database file '" + file + "': " + std::strerror(errno));
  // The exact mode, whatever the umask.
  const bool moded = ::fchmod(fd, mode) == 0;
  // Saved because close and unlink may overwrite errno before the message is built.
  const int error = errno;
  ::close(fd);
  if (!moded) {
    ::unlink(file.c_str());
    Refuse("cannot set the mode of database file '" + file + "': " + std::strerror(error));
  }
}

}  // namespace

DatabaseFiles::DatabaseFiles(const std::string& path, DatabaseAccess access) : path_(path) {
  const mode_t mode = access == DatabaseAccess::Group ? 0640 : 0600;
  const std::string directory = DirectoryOf(path);
  struct stat st;
  if (::stat(directory.c_str(), &st) != 0) {
    Refuse("cannot open database '" + path + "': directory '" + directory + "': " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) Refuse("database directory '" + directory + "' is not a directory");
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Group write counts as others too: mode 0775 is refused, while 1777 passes and makes the
  // directory shared, so each file's owner is checked as well.
  if (othersWrite && (st.st_mode & S_ISVTX) == 0) {
    Refuse("database directory '" + directory + "' may be written by others (mode " + Octal(st.st_mode) +
           "); expected a directory only its owner may write, or a sticky one");
  }
  if (!othersWrite && st.st_uid != ::geteuid() && st.st_uid != 0) {
    Refuse("database directory '" + directory + "' belongs to uid " + std::to_string(st.st_uid) +
           "; expected uid " + std::to_string(::geteuid()) + " or root");
  }
  const bool shared = othersWrite;

  // Everything is looked at before anything is made.
  struct stat file;
  const bool exists = Inspect(path, shared, file);
  std::vector<std::string> missingSides;
  for (const char* suffix : kSideFiles) {
    struct stat info;
    // Inspect comes first because it also refuses bad files, whatever the directory. Only in a
    // shared directory are a missing -wal and -shm made ahead; -journal is inspected but never
    // made here.
    if (!Inspect(path + suffix, shared, info) && shared && std::string(suffix) != "-journal") {
      missingSides.push_back(path + suffix);
    }
  }
  if (exists && (file.st_mode & S_IROTH) != 0) {
    warning_ = "database '" + path + "' may be read by every user (mode " + Octal(file.st_mode) +
               "); chmod 600 it to keep the reports private";
  }
  if (!exists) {
    Make(path, mode);
    madeDatabase_ = true;
    made_.push_back(path);
  }
  for (const std::string& side : missingSides) {
    try {
      Make(side, mode);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the files made so far are removed
      // here.
      RemoveMade();
      throw;
    }
    made_.push_back(side);
  }
}

void DatabaseFiles::RemoveMade() {
  // When the database is of this run, whatever SQLite added beside it is too.
  if (madeDatabase_) {
    for (const char* suffix : kSideFiles) made_.push_back(path_ + suffix);
  }
  for (const std::string& file : made_) {
    // The list may name files that never existed or name one twice, so each is looked at again;
    // only regular files of this user are removed.
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(file.c_str());
  }
  made_.clear();
  madeDatabase_ = false;
}

}  // namespace usagelog
