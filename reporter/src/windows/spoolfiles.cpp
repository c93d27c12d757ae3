// The spool's file operations on Windows. The spool file gets the access
// its directory gives (a user's own profile directory is private to the
// user); it is locked with LockFileEx, never opened through a reparse
// point, and replaced with MoveFileExW.
#include "../spoolfiles.h"

#include <windows.h>

#include <string>
#include <utility>

namespace vorn::iface::ulogi::reporter {

namespace {

// Converts UTF-8 to UTF-16 in two calls, the first measuring and the second filling. Empty text
// returns early because the system call treats a length of zero as an error; a failed conversion
// also gives an empty string.
std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
  return wide;
}

// The system allocates the message, so it is copied and then released with LocalFree. A code
// without a message reads as its number, such as "error 1234". The closing period and line break
// are cut so that the reason fits inside a longer sentence.
std::string Reason(DWORD code) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 && text ? std::string(text, n) : "error " + std::to_string(code);
  if (text) ::LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) reason.pop_back();
  return reason;
}

// Must follow the failed call directly, since a later system call can replace the thread's last
// error. The result is false so that callers can return it as their own.
bool Fail(std::string* error, const std::string& what) {
  *error = what + ": " + Reason(::GetLastError());
  return false;
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Opens `path` unless it is a reparse point (a link); INVALID_HANDLE_VALUE
// with *error otherwise.
HANDLE OpenPlain(const std::string& path, DWORD access, DWORD share, DWORD disposition, std::string* error) {
  // The reparse flag opens a link itself instead of following it, so the attributes read below are
  // the link's own. Checking through the handle judges the very object that was opened, with no
  // gap in which the name could be pointed elsewhere.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), access, share, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    Fail(error, "cannot open '" + path + "'");
    return h;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    *error = "cannot open '" + path + "': it is a link";
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool WriteAll(HANDLE h, const void* data, std::size_t size, std::string* error) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes pieces of 1, 1 and 0.5. A short write carries on where it stopped; after a failure,
    // part of the data may already be in the file.
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!::WriteFile(h, next, chunk, &written, nullptr)) return Fail(error, "write");
    next += written;
    size -= written;
  }
  return true;
}

}  // namespace

SpoolFile::~SpoolFile() { Close(); }

// The source is left closed, so that one object owns the handle and it is closed once.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  // Without this test, assigning an object to itself would close the handle it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

void SpoolFile::Close() {
  if (handle_ != kNone) ::CloseHandle(AsHandle(handle_));
  // Makes a second Close, or the destructor after it, do nothing.
  handle_ = kNone;
}

bool SpoolFile::Lock(const std::string& path, std::string* error) {
  Close();
  // Read and write sharing lets a second reporter open the file and get as far as the lock call,
  // where the conflict can be named. Delete sharing is left out, so the lock file cannot be
  // removed or renamed while it is open.
  HANDLE h = OpenPlain(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  OVERLAPPED at{};
  // One byte is enough, since each reporter asks for the same one, and it may lie past the end of
  // an empty file.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Saved before CloseHandle can change it.
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    *error = "cannot lock '" + path + "': " +
             (code == ERROR_LOCK_VIOLATION ? std::string("another reporter uses this spool") : Reason(code));
    return false;
  }
  // The lock lasts as long as this handle stays open, so the object must live as long as the spool
  // is in use.
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool SpoolFile::OpenAppend(const std::string& path, std::string* error) {
  Close();
  // Append access without general write access puts each write at the end of the file, so no seek
  // is needed. The share mode refuses other writers but lets the file be renamed while it is open
  // here.
  HANDLE h = OpenPlain(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_ALWAYS, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool SpoolFile::Append(const void* data, std::size_t size, std::string* error) {
  return WriteAll(AsHandle(handle_), data, size, error);
}

ReadResult ReadSpoolFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* error) {
  bytes->clear();
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    // Only the file itself may be absent: a missing directory on the path has another code and is
    // reported as Failed.
    if (code == ERROR_FILE_NOT_FOUND) return ReadResult::Missing;
    *error = "cannot open '" + path + "': " + Reason(code);
    return ReadResult::Failed;
  }
  // Caught here to give a clear reason, as a directory would otherwise fail in the open below.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *error = "'" + path + "' is not a regular file";
    return ReadResult::Failed;
  }
  HANDLE h = OpenPlain(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                       error);
  if (h == INVALID_HANDLE_VALUE) return ReadResult::Failed;
  ReadResult result = ReadResult::Read;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    Fail(error, "cannot examine '" + path + "'");
    result = ReadResult::Failed;
  } else if (static_cast<unsigned long long>(size.QuadPart) > maxBytes) {
    *error = "the file holds " + std::to_string(size.QuadPart) + " bytes, more than a spool may (" +
             std::to_string(maxBytes) + ")";
    result = ReadResult::TooLarge;
  }
  char buffer[65536];
  // Reads to the end rather than relying on the size found above, because the share mode lets
  // others write meanwhile. The bound is therefore checked again before each block is kept.
  while (result == ReadResult::Read) {
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      Fail(error, "cannot read '" + path + "'");
      result = ReadResult::Failed;
    } else if (n == 0) {
      break;
    } else if (bytes->size() + n > maxBytes) {
      *error = "the file grew past the size a spool may have while it was read";
      result = ReadResult::TooLarge;
    } else {
      bytes->append(buffer, n);
    }
  }
  ::CloseHandle(h);
  // A failure midway leaves no partial content with the caller.
  if (result != ReadResult::Read) bytes->clear();
  return result;
}

bool ReplaceSpoolFile(const std::string& path, const std::string& bytes, std::string* error) {
  const std::string temporary = path + ".new";
  // Made anew: a link left at the name is removed, never written through.
  ::DeleteFileW(Wide(temporary).c_str());
  // CREATE_NEW fails if the name has come back since the deletion, and a share mode of 0 keeps
  // others out until the handle is closed.
  HANDLE h = OpenPlain(temporary, GENERIC_WRITE, 0, CREATE_NEW, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(h, bytes.data(), bytes.size(), error);
  // On the disk before it takes the spool's place.
  if (ok && !::FlushFileBuffers(h)) ok = Fail(error, "cannot flush '" + temporary + "'");
  ::CloseHandle(h);
  // Comes after the close, because the handle allows no delete sharing and would block the rename.
  if (ok && !::MoveFileExW(Wide(temporary).c_str(), Wide(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ok = Fail(error, "cannot rename '" + temporary + "' to '" + path + "'");
  }
  if (!ok) ::DeleteFileW(Wide(temporary).c_str());
  return ok;
}

bool MoveSpoolFile(const std::string& path, const std::string& to, std::string* error) {
  // Without the replace flag an existing file at `to` makes the rename fail, so it is not
  // overwritten.
  if (!::MoveFileExW(Wide(path).c_str(), Wide(to).c_str(), 0)) {
    return Fail(error, "cannot rename '" + path + "' to '" + to + "'");
  }
  return true;
}

}  // namespace vorn::iface::ulogi::reporter
