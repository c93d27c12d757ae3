// dus: the diagnostics library. Traces and fatal records, one line each.
//
// Output: one line per trace and per fatal record, on standard error, or
// appended to the file named by DUS_LOG_FILE:
//   <UTC time ISO 8601 with ms> <pid> <tag> <TRACE|FATAL> [<code>] <file>:<line> <function>: <text>
// for example
//   2026-12-22T17:32:06.123Z 4711 ULOGI FATAL [11504] ulogistub:120 vorn::iface::ulogi::ServerSessionStub::Receive: unknown method id 9
// The bracketed code appears on FATAL lines only: a TRACE line goes on with
// <file> right after the word TRACE. The text after ": " may be empty.
// The log file is opened once, on the first line, with O_APPEND, and each
// line goes out with a single write, so lines of several processes sharing
// the file never interleave. If it cannot be opened, one line says so on
// standard error, which then takes every line.
// Control characters and bytes outside printable ASCII in any field are
// escaped (\n, \t, \\, \xNN), so one record is always one line.
//
// Trace level: DUS_TRACE_LEVEL (an integer, default 0), read once, like
// DUS_LOG_FILE and DUS_ABORT_ON_FATAL, on the first use of the library. A
// value that is not a whole integer counts as 0.
// A fatal record never ends the process; the caller carries on
// (DUS_ABORT_ON_FATAL=1 makes it abort, for debugging).
//
// Threading: every function may be called from any thread; lines are never
// interleaved.
#pragma once

#include <string>
#include <vector>

#include <dus/export.h>

// A fatal record made by dus_sds_fatal, to be written by dus_sds_log.
struct DUS_EXPORT DusRecord {
  int kind = 0;
  int code = 0;
  std::string text;
};

// Nonzero when `level` <= the configured trace level.
DUS_EXPORT int trace_enabled(int level);
// The trace message for `text`: the text itself.
DUS_EXPORT std::string dus_trc_msg(const std::string& text);
// Writes (or captures) one trace line. A null file, function or tag is
// written as "?".
DUS_EXPORT void dus_trc_log(const char* file, int line, const char* function, const char* tag,
                            const std::string& message);
// A fatal record of `kind` with `code` and `text`; writes nothing.
DUS_EXPORT DusRecord dus_sds_fatal(int kind, int code, const std::string& text);
// Writes (or captures) the record's FATAL line and returns, unless
// DUS_ABORT_ON_FATAL=1, which aborts after the line is out.
DUS_EXPORT void dus_sds_log(const char* file, int line, const char* function, const char* tag,
                            const DusRecord& record);

namespace dus {

enum class EntryKind { Trace, Fatal };

// One trace line or fatal record, as a capture holds it.
struct DUS_EXPORT Entry {
  EntryKind kind = EntryKind::Trace;
  int recordKind = 0;  // first argument of dus_sds_fatal; 0 for a trace
  int code = 0;        // the record's code; 0 for a trace
  std::string file;    // the source name given, e.g. "ulogistub"
  int line = 0;
  std::string function;  // the fully qualified name given
  std::string tag;       // e.g. "ULOGI"
  std::string text;      // the record's text, or the trace message
};

// Test seam: while a capture lives, every trace and fatal record made on any
// thread is collected instead of written. Captures do not nest.
class DUS_EXPORT ScopedCapture {
 public:
  // Throws std::logic_error while another capture lives.
  ScopedCapture();
  // Ends the capture and drops what it collected.
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // A copy of the entries collected so far, in order.
  std::vector<Entry> entries() const;
};

// The escaped form of `text` used in output lines.
DUS_EXPORT std::string Escape(const std::string& text);

}  // namespace dus
