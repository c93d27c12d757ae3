/*
 * Parses durations into microseconds and sizes into bytes, refusing anything beyond the signed
 * 64-bit range. Both parsers read digits with ReadNumber, then scale and add with MultiplyAdd,
 * which test for overflow before calculating. Results are stored only on success.
 */
#include <usagelog/quantities.h>

#include <cctype>
#include <limits>

namespace usagelog {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Reads the digits at text[*pos] into *value; false when there are none or
// they pass the 64-bit range.
bool ReadNumber(std::string_view text, std::size_t* pos, std::int64_t* value) {
  const std::size_t start = *pos;
  std::int64_t v = 0;
  for (; *pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9'; ++*pos) {
    const int digit = text[*pos] - '0';
    // Rearranged from v * 10 + digit > kMax so that the test itself cannot overflow. The maximum
    // ends in 807: after the digits up to 80, a 7 still fits and an 8 is refused.
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return *pos > start;
}

bool MultiplyAdd(std::int64_t a, std::int64_t factor, std::int64_t* sum) {
  // Dividing avoids the overflow being tested for. The factor must be positive and *sum not
  // negative.
  if (a > kMax / factor) return false;
  if (a * factor > kMax - *sum) return false;
  *sum += a * factor;
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Parts add up in any order and may repeat: "1h30m" is 3600 + 1800 seconds, stored as 5400000000.
// Units are lower case only.
bool ParseDuration(std::string_view text, std::int64_t* micros) {
  constexpr std::int64_t kSecond = 1000000;
  std::int64_t total = 0;
  std::size_t pos = 0;
  if (text.empty()) return false;
  while (pos < text.size()) {
    std::int64_t count;
    // Each number needs a unit, so "90" alone fails.
    if (!ReadNumber(text, &pos, &count) || pos == text.size()) return false;
    std::int64_t unit;
    switch (text[pos++]) {
      case 's': unit = kSecond; break;
      case 'm': unit = 60 * kSecond; break;
      case 'h': unit = 3600 * kSecond; break;
      case 'd': unit = 86400 * kSecond; break;
      case 'w': unit = 7 * 86400 * kSecond; break;
      default: return false;
    }
    if (!MultiplyAdd(count, unit, &total)) return false;
  }
  *micros = total;
  return true;
}

// Units ignore case and are powers of 1024, with or without the 'i': "64K", "64kb" and "64KiB" all
// give 65536.
bool ParseByteSize(std::string_view text, std::int64_t* bytes) {
  struct Unit {
    const char* name;
    std::int64_t factor;
  };
  static const Unit kUnits[] = {
      {"", 1},           {"B", 1},
      {"K", 1LL << 10},  {"KB", 1LL << 10},  {"KiB", 1LL << 10},
      {"M", 1LL << 20},  {"MB", 1LL << 20},  {"MiB", 1LL << 20},
      {"G", 1LL << 30},  {"GB", 1LL << 30},  {"GiB", 1LL << 30},
      {"T", 1LL << 40},  {"TB", 1LL << 40},  {"TiB", 1LL << 40},
  };
  std::size_t pos = 0;
  std::int64_t count;
  if (!ReadNumber(text, &pos, &count)) return false;
  for (const Unit& unit : kUnits) {
    // The whole rest of the text must equal the unit, so the empty name matches only when nothing
    // follows the digits.
    if (!EqualsIgnoringCase(text.substr(pos), unit.name)) continue;
    std::int64_t total = 0;
    if (!MultiplyAdd(count, unit.factor, &total)) return false;
    *bytes = total;
    return true;
  }
  return false;
}

}  // namespace usagelog
