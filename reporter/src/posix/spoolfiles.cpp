// The spool's file operations on POSIX systems.
#include "../spoolfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vorn::iface::ulogi::reporter {

namespace {

// O_NOFOLLOW makes an open fail when the last part of the path is a symbolic link. O_CLOEXEC keeps
// the descriptor out of programs started by exec; an inherited lock descriptor would keep the
// spool locked after this process ended.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW;
constexpr mode_t kPrivate = S_IRUSR | S_IWUSR;

// Reads errno, so it has to come before any other call that may change it. The result is false in
// every case, so that callers can return it directly.
bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

// A single write may take less than it was given, so the loop goes on with the rest: of 100 bytes
// with 60 taken, the next call offers 40. After a failure, the part already written stays in the
// file.
bool WriteAll(int fd, const void* data, std::size_t size, std::string* error) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(error, "write");
    }
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SpoolFile::~SpoolFile() { Close(); }

// The source is left with kNone, so its destructor does not close the descriptor that now belongs
// here.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and lose it.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

void SpoolFile::Close() {
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

bool SpoolFile::Lock(const std::string& path, std::string* error) {
  Close();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kOpenFlags, kPrivate);
  if (fd < 0) return Fail(error, "cannot open '" + path + "'");
  // Stored before the lock is tried, so that Close can release the descriptor when locking fails.
  handle_ = fd;
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock lasts as long as the
  // descriptor is open, so this object must live as long as the spool is in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    // The text is made before Close, whose system call may change errno.
    const std::string reason = busy ? "another reporter uses this spool" : std::strerror(errno);
    Close();
    *error = "cannot lock '" + path + "': " + reason;
    return false;
  }
  return true;
}

bool SpoolFile::OpenAppend(const std::string& path, std::string* error) {
  Close();
  // With O_APPEND every write lands at the end of the file, so no position has to be kept here.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, kPrivate);
  if (fd < 0) return Fail(error, "cannot open '" + path + "' for writing");
  handle_ = fd;
  return true;
}

bool SpoolFile::Append(const void* data, std::size_t size, std::string* error) {
  return WriteAll(static_cast<int>(handle_), data, size, error);
}

ReadResult ReadSpoolFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* error) {
  bytes->clear();
  // Not blocking: a pipe at the path is refused below, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | kOpenFlags);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    Fail(error, "cannot open '" + path + "'");
    return ReadResult::Failed;
  }
  // Each check that fails changes the result, which skips the read loop and leads to the common
  // close at the end. The caller gets bytes only with Read.
  ReadResult result = ReadResult::Read;
  struct stat st {};
  // Examines the open descriptor and not the path, so the file checked is the file read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    Fail(error, "cannot examine '" + path + "'");
    result = ReadResult::Failed;
  } else if (!S_ISREG(st.st_mode)) {
    *error = "'" + path + "' is not a regular file";
    result = ReadResult::Failed;
  } else if (st.st_uid != ::geteuid()) {
    // Another user's file would send its reports under this client's name.
    *error = "'" + path + "' belongs to uid " + std::to_string(st.st_uid) + ", not to this process's";
    result = ReadResult::Failed;
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::fchmod(fd, kPrivate) != 0) {
    Fail(error, "cannot make '" + path + "' private");
    result = ReadResult::Failed;
  } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    *error = "the file holds " + std::to_string(st.st_size) + " bytes, more than a spool may (" +
             std::to_string(maxBytes) + ")";
    result = ReadResult::TooLarge;
  }
  char buffer[65536];
  // The size is checked again while reading, as the file may grow after fstat. With a limit of 100
  // and 90 bytes held, a read of 10 is accepted and one of 11 ends in TooLarge.
  while (result == ReadResult::Read) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail(error, "cannot read '" + path + "'");
      result = ReadResult::Failed;
    } else if (n == 0) {
      break;
    } else if (bytes->size() + static_cast<std::size_t>(n) > maxBytes) {
      *error = "the file grew past the size a spool may have while it was read";
      result = ReadResult::TooLarge;
    } else {
      bytes->append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (result != ReadResult::Read) bytes->clear();
  return result;
}

bool ReplaceSpoolFile(const std::string& path, const std::string& bytes, std::string* error) {
  // Made beside the spool because rename cannot move a file to another file system.
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  // A leftover was just removed, so O_EXCL fails only if the name could not be freed or was taken
  // again.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, kPrivate);
  if (fd < 0) return Fail(error, "cannot create '" + temporary + "'");
  bool ok = WriteAll(fd, bytes.data(), bytes.size(), error);
  // On the disk before it takes the spool's place, and the rename after it:
  // a power loss then leaves the old content or the new, never an empty file.
  if (ok && ::fsync(fd) != 0) ok = Fail(error, "cannot flush '" + temporary + "'");
  // The close stands first in the condition so that it runs after a failure as well; testing ok
  // second keeps the earlier error message.
  if (::close(fd) != 0 && ok) ok = Fail(error, "cannot write '" + temporary + "'");
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = Fail(error, "cannot rename '" + temporary + "' to '" + path + "'");
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  const std::size_t slash = path.rfind('/');
  // The directory of "spool" is ".", that of "/spool" is "/", and that of "/a/b/spool" is "/a/b".
  // A rename changes the directory, so that is what gets synced.
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// An existing file at the target name is replaced.
bool MoveSpoolFile(const std::string& path, const std::string& to, std::string* error) {
  if (::rename(path.c_str(), to.c_str()) != 0) return Fail(error, "cannot rename '" + path + "' to '" + to + "'");
  return true;
}

}  // namespace vorn::iface::ulogi::reporter
