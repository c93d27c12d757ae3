// The few operating-system calls of dus, kept in one place: the process id,
// the UTC clock, and appending whole lines to a file descriptor.
#pragma once

#include <string>

namespace dus::detail {

// The id of this process.
int ProcessId();

// The current UTC time as ISO 8601 with milliseconds,
// e.g. 2026-12-22T17:32:06.123Z.
std::string UtcTimestamp();

// Opens `path` for appending (created with mode 0600 if missing; O_APPEND so
// that lines of several processes never overwrite each other, O_CLOEXEC).
// Returns the descriptor, or -1 with the system's reason in `error`.
int OpenForAppend(const std::string& path, std::string* error);

// Writes `line` to `fd` with one write call where the system allows (a
// short write goes on with the rest), retrying EINTR. A reader that went
// away does not raise SIGPIPE. Returns false when the line could not be
// written.
bool WriteLine(int fd, const std::string& line);

// The descriptor of standard error.
constexpr int kStandardError = 2;

}  // namespace dus::detail
