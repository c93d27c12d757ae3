// Durations and byte sizes as operators write them on a command line:
// "90s", "15m", "36h", "30d", "2w", "1h30m"; "500000", "64K", "10MiB", "2G".
// Shared by the server's retention options and the query tool's relative
// times.
//
// Durations: one or more <digits><unit> groups, units s, m, h, d (86400 s)
// and w (7 d); the result is in microseconds. Sizes: <digits> with an
// optional unit, K/KiB, M/MiB, G/GiB, T/TiB in powers of 1024 (either case,
// an optional B); the result is in bytes. Both refuse signs, blanks,
// fractions, other units and values past the 64-bit range.
#pragma once

#include <cstdint>
#include <string_view>

namespace usagelog {

bool ParseDuration(std::string_view text, std::int64_t* micros);
bool ParseByteSize(std::string_view text, std::int64_t* bytes);

}  // namespace usagelog
