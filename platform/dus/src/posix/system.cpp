/*
 * Wraps the POSIX calls for the process id, the clock and the output descriptor. WriteLine works
 * on the descriptor from OpenForAppend or on standard error, and keeps a SigpipeGuard alive for
 * its whole write loop. Failures come back as return values.
 */
#include "system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace dus::detail {
namespace {

// Blocks SIGPIPE on the calling thread while it lives, and swallows a
// SIGPIPE that the guarded write raised, so that a closed reader of
// standard error cannot end the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the write did not come from it, so the destructor must leave that
    // one in place.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    // This must happen before the old mask is restored, or unblocking would deliver the signal.
    if (raised_ && !wasPending_) {
      const timespec zero{0, 0};
      // The zero timeout makes this a poll: it takes the pending signal or fails at once, and only
      // an interrupted call is repeated.
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling buffer.
  auto result = strerror_r(error, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    return result == 0 ? buffer : "error " + std::to_string(error);
  }
}

}  // namespace

int ProcessId() { return static_cast<int>(getpid()); }

std::string UtcTimestamp() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  time_t seconds = static_cast<time_t>(millis / 1000);
  auto milliOfSecond = static_cast<int>(millis % 1000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 ms splits into 0 s
  // and -1 ms, which becomes -1 s and 999 ms.
  if (milliOfSecond < 0) {
    milliOfSecond += 1000;
    --seconds;
  }
  tm utc{};
  char text[64];
  if (gmtime_r(&seconds, &utc) == nullptr) return "0000-00-00T00:00:00.000Z";
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliOfSecond);
  return text;
}

int OpenForAppend(const std::string& path, std::string* error) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) *error = ErrnoText(errno);
  return fd;
}

bool WriteLine(int fd, const std::string& line) {
  SigpipeGuard guard;
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = write(fd, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      // The write also raised a SIGPIPE, which is blocked and pending; the guard takes it on
      // return.
      if (errno == EPIPE) guard.Raised();
      return false;
    }
    // After a short write of 40 bytes out of 100, the loop goes on at byte 40 with 60 left.
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace dus::detail
