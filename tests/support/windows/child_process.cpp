// Child processes on Windows: programs only (no fork). The ready pipe is an
// anonymous pipe whose inheritable write end the program gets as the
// handle's number in its last argument.
#include "child_process.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace ulogi::test {
namespace {

HANDLE AsHandle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// One argument quoted as the C runtime of the child splits it again.
std::string Quote(const std::string& arg) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote. Before other
    // characters the count stays as it was.
    quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // Trailing backslashes are doubled so that the last one does not escape the closing quote.
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::runtime_error Failure(const std::string& what) {
  return std::runtime_error("ChildProcess: " + what + " failed (error " + std::to_string(GetLastError()) + ")");
}

}  // namespace

void SignalReady(const char* token) {
  const HANDLE pipe = AsHandle(static_cast<std::intptr_t>(std::strtoll(token, nullptr, 10)));
  const char byte = 1;
  DWORD written = 0;
  WriteFile(pipe, &byte, 1, &written, nullptr);
}

ChildProcess ChildProcess::Exec(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess::Exec: empty argv");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw Failure("CreatePipe");
  // The child should inherit the write end alone, so the read end loses the inherit flag that
  // CreatePipe gave both.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  std::string commandLine;
  for (const auto& arg : argv) commandLine += Quote(arg) + " ";
  // An inherited handle has the same value in the child, so its decimal number is enough for
  // SignalReady to find the pipe.
  commandLine += std::to_string(reinterpret_cast<std::intptr_t>(writeEnd));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  // The parent's copy has to go: while it is open the pipe never breaks, and WaitReady could not
  // notice that the child ended.
  CloseHandle(writeEnd);
  if (!started) {
    CloseHandle(readEnd);
    throw Failure("CreateProcess(" + argv[0] + ")");
  }
  CloseHandle(info.hThread);
  ChildProcess child;
  child.pid_ = static_cast<pid_t>(info.dwProcessId);
  child.process_ = info.hProcess;
  // Windows handles carry 32 significant bits, so one fits an int and AsHandle can widen it again.
  child.readyFd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(readEnd));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      readyFd_(other.readyFd_),
      process_(other.process_),
      killedBy_(other.killedBy_),
      reaped_(other.reaped_),
      status_(other.status_) {
  // The emptied source then closes and terminates nothing in its destructor, and its Kill and Wait
  // return at once.
  other.pid_ = -1;
  other.readyFd_ = -1;
  other.process_ = nullptr;
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (process_ != nullptr) {
    if (!reaped_) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
  }
  if (readyFd_ != -1) CloseHandle(AsHandle(readyFd_));
}

bool ChildProcess::WaitReady(std::chrono::milliseconds timeout) {
  if (readyFd_ == -1) return false;
  const HANDLE pipe = AsHandle(readyFd_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An anonymous pipe cannot be waited on with a time limit: look at it.
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;  // the child ended
    if (available > 0) {
      char byte = 0;
      DWORD got = 0;
      return ReadFile(pipe, &byte, 1, &got, nullptr) && got == 1;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Windows has no signals to send, so the number is kept for Wait to report. Signal 9, for example,
// ends the process with code 137, but Wait shows signal 9 and no exit code.
void ChildProcess::Kill(int signal) {
  if (process_ == nullptr || reaped_) return;
  killedBy_ = signal;
  TerminateProcess(process_, 128 + static_cast<unsigned>(signal));
}

// The first call settles the result and later calls return the stored status. A child still
// running at the timeout is terminated, and its status then says timedOut only, even if Kill was
// called before.
ChildStatus ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (reaped_ || process_ == nullptr) return status_;
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
    status_.timedOut = true;
  }
  reaped_ = true;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  if (killedBy_ != 0 && !status_.timedOut) {
    status_.signal = killedBy_;
  } else if (!status_.timedOut) {
    status_.exited = true;
    status_.exitCode = static_cast<int>(code);
  }
  return status_;
}

}  // namespace ulogi::test
