// ChildProcess: runs a function (or a program) in a forked child process, for
// tests that need two processes: a server and a client, a peer that is killed
// mid-call, a peer of another user.
//
// The child runs the function and ends with _exit(<its result>), so nothing
// of the test program's own exit handling runs twice; an exception out of
// the function ends it with kChildThrew. The child can tell the parent it is
// ready (for example serving) with ChildContext::Ready; the parent waits for
// that with WaitReady instead of sleeping.
//
// On Windows only Exec is there (no fork): a child runs a program, and a
// kill ends it with TerminateProcess (the status then names the signal
// asked for).
//
// Ownership: a ChildProcess owns its child; the destructor kills (SIGKILL)
// and reaps a child that is still running. Not copyable. Use it from one
// thread. Fork only from a test thread while no other thread of the test
// holds a lock the child will need (the child starts with one thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ulogi::test {

// How a child ended.
struct ChildStatus {
  bool exited = false;    // ended by _exit/exit; exitCode is valid
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, or 0
  bool timedOut = false;  // did not end in time and was killed by Wait
  // "exit code N", "signal N", "timed out"; for test messages.
  std::string Describe() const;
};

// Given to the child's function.
class ChildContext {
 public:
  explicit ChildContext(int readyFd) : readyFd_(readyFd) {}
  // Tells the parent the child reached a point (ready, inside a call...):
  // each call is one step for the parent's WaitReady.
  void Ready() const;

 private:
  int readyFd_;
};

// In a program started by Exec: tells the parent it is ready, through the
// token the program got as its last argument.
void SignalReady(const char* token);

class ChildProcess {
 public:
  // Exit code of a child whose function threw.
  static constexpr int kChildThrew = 125;

  // Forks and runs `body` in the child (not on Windows).
  explicit ChildProcess(std::function<int(const ChildContext&)> body);
  // Forks and execs `argv[0]` with `argv`. The write end of the ready pipe
  // is passed as the text of the last argument (a file descriptor number);
  // the program writes one byte to it when it is ready.
  static ChildProcess Exec(const std::vector<std::string>& argv);
  ~ChildProcess();

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess& operator=(ChildProcess&&) = delete;

  pid_t Pid() const { return pid_; }
  // True when the child called Ready (or wrote a byte) once more within
  // `timeout`; false when it did not, or ended first.
  bool WaitReady(std::chrono::milliseconds timeout);
  // Sends `signal` to a child that is still running.
  void Kill(int signal);
  // Waits for the child to end; after `timeout` it is killed (SIGKILL) and
  // the status says timedOut. A second Wait returns the same status.
  ChildStatus Wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int readyFd_ = -1;  // parent's read end of the ready pipe
  void* process_ = nullptr;  // Windows: the child's process handle
  int killedBy_ = 0;         // Windows: the signal Kill was asked for
  bool reaped_ = false;
  ChildStatus status_;
};

// Runs `body` in a child and waits up to `timeout` for it to end (not on
// Windows).
ChildStatus RunInChild(std::function<int()> body, std::chrono::milliseconds timeout);

}  // namespace ulogi::test
