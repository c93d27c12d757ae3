// The file operations of the spool, the one place of the reporter that
// differs by operating system (posix/spoolfiles.cpp, windows/spoolfiles.cpp).
//
// Spool files are private to their user: created with owner-only access,
// never through a symbolic link, and locked so that two reporters never
// share one spool. Every failure returns false with the system's reason in
// *error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::iface::ulogi::reporter {

// An open file: the spool for appending, or its lock.
class SpoolFile {
 public:
  SpoolFile() = default;
  ~SpoolFile();
  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  bool IsOpen() const { return handle_ != kNone; }
  void Close();

  // Takes an exclusive lock on `path` (created when missing) without
  // waiting; false with *error naming the reason, also when another
  // reporter holds it.
  bool Lock(const std::string& path, std::string* error);
  // Opens `path` for appending, creating it when missing.
  bool OpenAppend(const std::string& path, std::string* error);
  // Appends all `size` bytes with as few system calls as the system allows.
  bool Append(const void* data, std::size_t size, std::string* error);

 private:
  // A descriptor, or a Windows handle.
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

enum class ReadResult {
  Read,      // *bytes holds the whole file
  Missing,   // there is no file
  TooLarge,  // a regular file over the size asked for; nothing read
  Failed,    // it cannot be read, or it is not a regular file
};
// Reads the whole of `path` into *bytes, unless it holds more than
// `maxBytes`.
ReadResult ReadSpoolFile(const std::string& path, std::size_t maxBytes, std::string* bytes, std::string* error);
// Writes `bytes` as the new content of `path`: into `path`.new, then
// renamed over it, so a crash leaves the old content or the new.
bool ReplaceSpoolFile(const std::string& path, const std::string& bytes, std::string* error);
// Renames `path` to `to`.
bool MoveSpoolFile(const std::string& path, const std::string& to, std::string* error);

}  // namespace vorn::iface::ulogi::reporter
