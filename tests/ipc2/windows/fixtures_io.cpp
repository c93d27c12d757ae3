// The system side of the fixtures on Windows: RawClient over the client
// end of a named pipe, read with a time limit by looking at what is queued
// (PeekNamedPipe). A pipe has no half close, so ShutdownWrite is not
// offered here.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <thread>

#include "ipc2_fixtures.h"

namespace ipc2test {
namespace {

HANDLE AsHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// Bytes queued to read: > 0, 0 when none yet, -1 once the server closed.
long Queued(int fd) {
  DWORD available = 0;
  if (!PeekNamedPipe(AsHandle(fd), nullptr, 0, nullptr, &available, nullptr)) return -1;
  return static_cast<long>(available);
}

}  // namespace

RawClient::RawClient(const std::string& path) {
  const HANDLE pipe =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("connect to " + path + " failed (error " + std::to_string(GetLastError()) + ")");
  }
  // Handles of a 64-bit process fit 32 bits.
  fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(pipe));
}

RawClient::~RawClient() {
  if (fd_ != -1) CloseHandle(AsHandle(fd_));
}

bool RawClient::Write(const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(AsHandle(fd_), bytes.data() + done, chunk, &n, nullptr)) return false;
    done += n;
  }
  return true;
}

bool RawClient::ReadExact(std::uint8_t* at, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const long queued = Queued(fd_);
    if (queued < 0) return false;
    if (queued == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, static_cast<std::size_t>(queued)));
    if (!ReadFile(AsHandle(fd_), at, want, &n, nullptr) || n == 0) return false;
    at += n;
    size -= n;
  }
  return true;
}

bool RawClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t scratch[4096];
  for (;;) {
    const long queued = Queued(fd_);
    if (queued < 0) return true;
    if (queued > 0) {
      DWORD n = 0;
      if (!ReadFile(AsHandle(fd_), scratch, sizeof scratch < static_cast<std::size_t>(queued) ? sizeof scratch
                                                                                                 : static_cast<DWORD>(queued),
                    &n, nullptr)) {
        return true;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool EndpointExists(const std::string& instance) {
  if (WaitNamedPipeA(Endpoint(instance).c_str(), 1)) return true;
  const DWORD err = GetLastError();
  return err == ERROR_SEM_TIMEOUT || err == ERROR_PIPE_BUSY;
}

// By its number: the text differs between Windows and its emulator.
std::string NoServerReason() { return "(error 2)"; }  // ERROR_FILE_NOT_FOUND

}  // namespace ipc2test
