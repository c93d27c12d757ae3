// Times as the tools write them: microseconds since the Unix epoch (UTC),
// as in datetime::DateTime, and their ISO 8601 text.
//
// Text form: 2026-12-22T17:32:06.123456Z, always with six fraction digits.
// Years outside 0000..9999 use the expanded form with a sign (+12345-…,
// -0001-…), so every 64-bit microsecond count has a text and comes back
// from it unchanged. Used for every time in the database and in JSON.
#pragma once

#include <cstdint>
#include <string>

namespace usagelog {

// The current time.
std::int64_t NowMicros();

std::string FormatTime(std::int64_t micros);

// Reads the text form; the fraction may have 0 to 6 digits (none: also no
// dot). False, leaving *micros unchanged, for any other text or a time
// outside the 64-bit range.
bool ParseTime(const std::string& text, std::int64_t* micros);

}  // namespace usagelog
