/*
 * Runs programs as real child processes for the tests and collects how they ended and what they
 * printed. Process forks and execs with standard input, output and error redirected to files, so a
 * child can print any amount without blocking on a reader. RunProgram wraps one such run in its
 * own scratch directory. ServerProcess keeps a child running and polls its output file to learn
 * when it serves. Ending a child goes through Process::Wait, which reaps it once and remembers the
 * status.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace usagelog::test {
namespace {

int OpenOrThrow(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

// Exit code 3 gives exited true, code 3, signal 0. Death by SIGKILL gives exited false, code -1,
// signal 9.
ExitStatus StatusOf(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "usagelog-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's own writable buffer.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp(" + pattern + ") failed: " + std::strerror(errno));
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ExitStatus::Describe() const {
  // Tested first because a child killed at its deadline normally carries signal 9 as well.
  if (timedOut) return "timed out";
  if (exited) return "exit code " + std::to_string(code);
  return "signal " + std::to_string(signal);
}

Process::Process(const std::vector<std::string>& argv, const std::string& inPath, const std::string& outPath,
                 const std::string& errPath) {
  const int in = OpenOrThrow(inPath, O_RDONLY);
  const int out = OpenOrThrow(outPath, O_WRONLY | O_CREAT | O_TRUNC);
  const int err = OpenOrThrow(errPath, O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<char*> raw;
  // The pointers borrow argv's strings, which outlive the fork. Building the list beforehand means
  // the child allocates nothing between fork and exec.
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_ = ::fork();
  // dup2 clears close-on-exec on descriptors 0 to 2, so these survive execv. execv does not search
  // PATH, and if it fails the child ends with code 127.
  if (pid_ == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The test may have blocked signals in its own threads; start clean.
    sigset_t none;
    // The signal mask survives execv: a blocked SIGTERM would stay pending in a server, and Stop
    // would run into its timeout.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
}

Process::~Process() {
  if (!reaped_) {
    Signal(SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool Process::Ended() const {
  if (reaped_) return true;
  // Zeroed because waitid also returns 0 when the child is still running; si_pid then stays 0 and
  // the comparison fails.
  siginfo_t info{};
  // WNOWAIT leaves the child to be reaped by Wait.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void Process::Signal(int signal) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, signal);
}

ExitStatus Process::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  for (;;) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = StatusOf(raw);
      status_.timedOut = killed;
      return status_;
    }
    // With no status to be had, an empty one is recorded so that the loop ends.
    if (done < 0 && errno != EINTR) {
      reaped_ = true;
      status_ = ExitStatus();
      return status_;
    }
    // Checked after waitpid, so a child that has already ended is reported normally even with a
    // zero timeout. The kill is sent once, and the loop goes on until the child is reaped.
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout) {
  ScratchDir io;
  WriteFile(io.File("in"), input);
  RunResult result;
  {
    Process process(argv, io.File("in"), io.File("out"), io.File("err"));
    result.status = process.Wait(timeout);
  }
  result.out = ReadFile(io.File("out"));
  result.err = ReadFile(io.File("err"));
  return result;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << bytes;
  if (!file) throw std::runtime_error("cannot write " + path);
}

int ServerProcess::counter_ = 0;

namespace {

std::vector<std::string> ServerArgv(const std::string& db, std::vector<std::string> extra) {
  std::vector<std::string> argv{ServerPath()};
  if (!db.empty()) argv.insert(argv.end(), {"--db", db});
  // Extra arguments come last, after any --db.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

}  // namespace

// The counter rises once per server, so a restart in the same directory writes server-2.out beside
// server-1.out. The paths are declared before process_ and so are ready when it starts. If the
// server ends early, or prints no "serving" within WaitFor's 20 seconds, serving_ stays false and
// nothing is thrown.
ServerProcess::ServerProcess(const ScratchDir& scratch, const std::string& db, std::vector<std::string> extraArgs)
    : outPath_(scratch.File("server-" + std::to_string(++counter_) + ".out")),
      errPath_(scratch.File("server-" + std::to_string(counter_) + ".err")),
      process_(ServerArgv(db, std::move(extraArgs)), "/dev/null", outPath_, errPath_) {
  bool ended = false;
  WaitFor([&] {
    serving_ = out().find("serving") != std::string::npos;
    ended = !serving_ && process_.Ended();
    return serving_ || ended;
  });
}

ServerProcess::~ServerProcess() = default;

// A server still running after 30 seconds is killed by Wait, and the status says timed out.
ExitStatus ServerProcess::Stop() {
  process_.Signal(SIGTERM);
  return process_.Wait(std::chrono::seconds(30));
}

std::string ServerPath() { return USAGELOG_SERVER_PATH; }
std::string ReportPath() { return USAGELOG_REPORT_PATH; }
std::string QueryPath() { return USAGELOG_QUERY_PATH; }
std::string ExamplePath() { return USAGELOG_EXAMPLE_PATH; }
std::string TestClientPath() { return USAGELOG_TEST_CLIENT_PATH; }

}  // namespace usagelog::test
