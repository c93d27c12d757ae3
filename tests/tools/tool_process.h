// Helpers for the tools' tests: a scratch directory, running the programs
// as real processes with their output in files, and a usage-log server
// process that the test starts, signals and restarts.
//
// Every wait is bounded: a process that does not end in time is killed and
// the test fails on its status, so a fault shows as a failure, not a hang.
// Children inherit the test's environment (IPC2_RUNTIME_DIR from a
// TempRuntimeDir). Use from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace usagelog::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it by the destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timedOut = false;
  std::string Describe() const;
};

// A child process running a program, its standard input read from a file
// and its output written to files. The destructor kills (SIGKILL) and
// reaps a child still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& inPath, const std::string& outPath,
          const std::string& errPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal);
  // Waits up to `timeout` for the child to end, then kills it.
  ExitStatus Wait(std::chrono::milliseconds timeout);
  // True once the child has ended (it is reaped by Wait).
  bool Ended() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// Polls `condition` until it holds or `timeout` passes; returns its last
// value. For waiting on another process's progress without fixed sleeps.
template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A usage-log server process on the runtime directory in effect and the
// database `db` (empty: none given, so the default location), started by
// the constructor and serving when it returns (it has printed its serving
// line).
class ServerProcess {
 public:
  ServerProcess(const ScratchDir& scratch, const std::string& db, std::vector<std::string> extraArgs = {});
  ~ServerProcess();

  // Whether it started serving; the output says why not.
  bool serving() const { return serving_; }
  void Signal(int signal) { process_.Signal(signal); }
  ExitStatus Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return process_.Wait(timeout); }
  // SIGTERM and wait.
  ExitStatus Stop();
  std::string out() const { return ReadFile(outPath_); }
  std::string err() const { return ReadFile(errPath_); }
  pid_t pid() const { return process_.pid(); }

 private:
  static int counter_;
  std::string outPath_;
  std::string errPath_;
  Process process_;
  bool serving_ = false;
};

// The programs under test.
std::string ServerPath();
std::string ReportPath();
std::string QueryPath();
std::string ExamplePath();
std::string TestClientPath();

}  // namespace usagelog::test

#include <thread>

namespace usagelog::test {

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace usagelog::test
