#include <usagelog/shipcursor.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>


namespace usagelog {
namespace {

constexpr const char* kHeader = "usagelog-ship cursor 1";
// A cursor is three short lines; more is no cursor.
constexpr std::size_t kMostCursorBytes = 4096;

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw CursorError(what + " '" + path + "': " + std::strerror(errno));
}

void WriteAll(int fd, const std::string& bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("cannot write cursor file", path);
    done += static_cast<std::size_t>(n);
  }
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::optional<ShipCursor> ReadCursorFile(const std::string& path) {
  // Read by the server's retention too, perhaps in a directory others share:
  // no link is followed, no pipe waited on, nobody else's file believed, and
  // no more read than a cursor takes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  if (fd < 0) Fail("cannot read cursor file", path);
  struct stat st {};
  const bool examined = ::fstat(fd, &st) == 0;
  const int examineError = errno;
  std::string bytes;
  if (examined && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    char buffer[kMostCursorBytes + 1];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int readError = errno;
        ::close(fd);
        errno = readError;
        Fail("cannot read cursor file", path);
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > kMostCursorBytes) break;
    }
  }
  ::close(fd);
  if (!examined) {
    errno = examineError;
    Fail("cannot examine cursor file", path);
  }
  if (!S_ISREG(st.st_mode)) throw CursorError("cursor file '" + path + "' is not a regular file");
  if (st.st_uid != ::geteuid()) {
    throw CursorError("cursor file '" + path + "' belongs to uid " + std::to_string(st.st_uid) +
                      ", not to this process's");
  }
  if (bytes.size() > kMostCursorBytes) {
    throw CursorError("cursor file '" + path + "' is not a usagelog-ship cursor (over " +
                      std::to_string(kMostCursorBytes) + " bytes)");
  }
  std::istringstream lines(bytes);
  std::string header;
  std::string controllerWord;
  std::string shippedWord;
  ShipCursor cursor;
  std::string rest;
  const bool read = std::getline(lines, header) && lines >> controllerWord >> cursor.controller &&
                    lines >> shippedWord >> cursor.shipped;
  lines >> std::ws;
  std::getline(lines, rest);
  if (!read || header != kHeader || controllerWord != "controller" || shippedWord != "shipped" || !rest.empty() ||
      cursor.shipped < 0) {
    throw CursorError("cursor file '" + path + "' is not a usagelog-ship cursor (expected the lines '" + kHeader +
                      "', 'controller ID', 'shipped N')");
  }
  return cursor;
}

void WriteCursorFile(const std::string& path, const ShipCursor& cursor) {
  const std::string temporary = path + ".new";
  const std::string text = std::string(kHeader) + "\ncontroller " + cursor.controller + "\nshipped " +
                           std::to_string(cursor.shipped) + "\n";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail("cannot create cursor file", temporary);
  try {
    WriteAll(fd, text, temporary);
    if (::fsync(fd) != 0) Fail("cannot sync cursor file", temporary);
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    Fail("cannot replace cursor file", path);
  }
  const std::string dir = DirectoryOf(path);
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace usagelog
