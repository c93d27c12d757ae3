/*
 * Runs a test body or a program in a forked child and lets the parent wait until it is ready or
 * has ended. A pipe joins the two: the child writes one byte per step and the parent polls the
 * read end. Once waitpid has collected the child its pid may be reused, so Kill, Wait and the
 * destructor signal it only while reaped_ is false.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace ulogi::test {
namespace {

void MakePipe(int fds[2]) {
  // Close-on-exec keeps the ends out of programs started later. A stray write end would hide the
  // end of file from WaitReady.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("ChildProcess: pipe2 failed: ") + std::strerror(errno));
  }
}

pid_t Fork() {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("ChildProcess: fork failed: ") + std::strerror(errno));
  return pid;
}

}  // namespace

void ChildContext::Ready() const {
  if (readyFd_ < 0) return;
  const char byte = 1;
  while (::write(readyFd_, &byte, 1) < 0 && errno == EINTR) {
  }
}

void SignalReady(const char* token) {
  const int fd = std::atoi(token);
  const char byte = 1;
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

ChildProcess::ChildProcess(std::function<int(const ChildContext&)> body) {
  int fds[2];
  MakePipe(fds);
  pid_ = Fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    int code = kChildThrew;
    try {
      // An exception must not unwind into the child's copy of the test's stack, so it is swallowed
      // and code stays kChildThrew.
      code = body(ChildContext(fds[1]));
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  readyFd_ = fds[0];
}

// A failed execv is not thrown here: the child ends with 127, which Wait reports.
ChildProcess ChildProcess::Exec(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess::Exec: empty argv");
  int fds[2];
  MakePipe(fds);
  ChildProcess child;
  child.pid_ = Fork();
  if (child.pid_ == 0) {
    ::close(fds[0]);
    ::fcntl(fds[1], F_SETFD, 0);  // the write end survives exec
    std::vector<std::string> args = argv;
    args.push_back(std::to_string(fds[1]));
    std::vector<char*> raw;
    // raw points into the strings of args, so the descriptor number is appended first; a later
    // push_back could move them.
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  child.readyFd_ = fds[0];
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), readyFd_(other.readyFd_), reaped_(other.reaped_), status_(other.status_) {
  // Leaves the source with nothing to kill, reap or close.
  other.pid_ = -1;
  other.readyFd_ = -1;
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (readyFd_ >= 0) ::close(readyFd_);
}

bool ChildProcess::WaitReady(std::chrono::milliseconds timeout) {
  if (readyFd_ < 0) return false;
  pollfd pfd{readyFd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew after an interrupted poll. With a timeout of 0 it rounds to
    // 0, not below, so a byte already written is still found.
    if (left.count() < 0) return false;
    const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char byte = 0;
    ssize_t n;
    while ((n = ::read(readyFd_, &byte, 1)) < 0 && errno == EINTR) {
    }
    // Takes one byte, so two Ready calls serve two WaitReady calls. A read of 0 bytes means the
    // child ended without signalling.
    return n == 1;
  }
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

ChildStatus ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Returns 0 while the child runs, so the loop looks again every 2 ms until the deadline.
    const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) break;
    if (rc < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("ChildProcess: waitpid failed: ") + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait without a limit ends soon; the status is still
      // decoded below.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    status_.exited = true;
    status_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    status_.signal = WTERMSIG(status);
  }
  return status_;
}

ChildStatus RunInChild(std::function<int()> body, std::chrono::milliseconds timeout) {
  ChildProcess child([&body](const ChildContext&) { return body(); });
  return child.Wait(timeout);
}

}  // namespace ulogi::test
