// The times usagelog-query takes for --since, --until (and a prune's
// --before): an ISO 8601 time, or one relative to now.
//
//   2026-12-22T17:32:06Z, 2026-12-22T17:32:06.5+01:00, 2026-12-22 17:32
//       a time; without a zone it is local time; the seconds and the
//       fraction (up to six digits) may be left out
//   2026-12-22          the start of that day, local time
//   30s, 15m, 1h, 2d, 1w   that long before now
//   now, today, yesterday  now; the start of today or yesterday, local time
#pragma once

#include <cstdint>
#include <string>

namespace usagelog {

// Reads `text` as one of the forms above, `now` being the current time
// (microseconds since the Unix epoch). False for any other text.
bool ParseQueryTime(const std::string& text, std::int64_t now, std::int64_t* micros);

// What ParseQueryTime accepts, for error messages.
extern const char* const kQueryTimeForms;

}  // namespace usagelog
