// The system calls of dus on Windows. A log file is opened for appending
// only (FILE_APPEND_DATA), so the lines of several processes never
// overwrite each other, and then used through the C runtime's descriptors
// like standard error.
#include "system.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace dus::detail {
namespace {

// Windows allocates the message buffer, so it is copied and then released with LocalFree. When
// there is no message, the text is "error" and the number. Trailing line breaks are cut so that
// the text fits inside a sentence.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD size = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = size != 0 && text != nullptr ? std::string(text, size) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

}  // namespace

int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

std::string UtcTimestamp() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  auto milliOfSecond = static_cast<int>(millis % 1000);
  // A time before 1970 leaves a negative rest: -1500 ms splits into -1 s and -500 ms, which
  // becomes -2 s and 500 ms.
  if (milliOfSecond < 0) {
    milliOfSecond += 1000;
    --seconds;
  }
  std::tm utc{};
  char text[64];
  // gmtime_s takes the result first and returns zero on success.
  if (gmtime_s(&utc, &seconds) != 0) return "0000-00-00T00:00:00.000Z";
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliOfSecond);
  return text;
}

int OpenForAppend(const std::string& path, std::string* error) {
  // Not inherited by child processes, like O_CLOEXEC.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = ErrorText(GetLastError());
    return -1;
  }
  // On success the descriptor owns the handle. _O_BINARY keeps the C runtime from turning each
  // newline into a carriage return and a newline.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY | _O_WRONLY);
  if (fd == -1) {
    *error = "cannot make a descriptor of the file";
    // No descriptor took over the handle, so it is still owned here and would leak.
    CloseHandle(file);
  }
  return fd;
}

bool WriteLine(int fd, const std::string& line) {
  const char* at = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // _write returns an int, so a chunk is held to 1 GiB to keep its count in range; a line of 1.5
    // GiB takes at least two calls.
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    const int written = _write(fd, at, chunk);
    if (written < 0) return false;
    at += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace dus::detail
