/*
 * Converts the text of a query time to microseconds since the Unix epoch, trying the fixed words,
 * then a span before now, then an ISO 8601 time. Small scanners move a shared position through the
 * text and report failure by returning false, so a form is accepted when the whole text fits it.
 * Times with a zone are computed as UTC and shifted by the offset; those without one go through
 * the C library's local time, which takes daylight saving into account.
 */
#include "querytime.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include <usagelog/timetext.h>

namespace usagelog {

const char* const kQueryTimeForms =
    "an ISO 8601 time (2026-12-22T17:32:06Z, 2026-12-22 17:32, 2026-12-22) or a relative one "
    "(30s, 15m, 1h, 2d, 1w, now, today, yesterday)";

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int fraction = 0;  // microseconds
};

// Reads exactly `count` digits. On failure neither the position nor the value changes. Callers
// here ask for at most 4 digits, so the int cannot overflow.
bool Digits(const std::string& text, std::size_t* pos, std::size_t count, int* value) {
  if (*pos + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += count;
  *value = v;
  return true;
}

// Moves on only when the character matches, so callers can also use it for an optional separator
// by ignoring the result or branching on it.
bool Literal(const std::string& text, std::size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// The fields as UTC, through the tools' own time text, which checks every
// field's range.
bool UtcMicros(const Fields& f, std::int64_t* micros) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", f.year, f.month, f.day, f.hour, f.minute,
                f.second, f.fraction);
  return ParseTime(text, micros);
}

// The UTC conversion comes first purely as a range check: mktime would accept 30 February and
// quietly turn it into a day in March.
bool LocalMicros(const Fields& f, std::int64_t* micros) {
  std::int64_t checked;
  if (!UtcMicros(f, &checked)) return false;
  std::tm tm{};
  tm.tm_year = f.year - 1900;
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  // A negative value makes mktime find out itself whether daylight saving applies on that date;
  // zero would claim standard time and shift summer times.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  // (Also the one second before the epoch, which no query needs.)
  if (seconds == static_cast<std::time_t>(-1)) return false;
  *micros = static_cast<std::int64_t>(seconds) * kMicrosPerSecond + f.fraction;
  return true;
}

// The local date of `micros`, at midnight, moved by `days`.
bool LocalDayStart(std::int64_t micros, int days, std::int64_t* result) {
  const std::time_t seconds = static_cast<std::time_t>(micros / kMicrosPerSecond);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return false;
  // The day may become 0 here: yesterday, seen from 1 March, is day 0 of March, which mktime
  // normalises to the last day of February. Moving the calendar day instead of subtracting 24
  // hours stays right across a daylight saving change.
  tm.tm_mday += days;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t start = std::mktime(&tm);
  if (start == static_cast<std::time_t>(-1)) return false;
  *result = static_cast<std::int64_t>(start) * kMicrosPerSecond;
  return true;
}

bool Relative(const std::string& text, std::int64_t now, std::int64_t* micros) {
  // At least one digit and the unit are needed; the upper limit keeps the count within 11 digits.
  if (text.size() < 2 || text.size() > 12) return false;
  std::int64_t unit;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    case 'w': unit = 7 * 86400; break;
    default: return false;
  }
  std::int64_t count = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    count = count * 10 + (text[i] - '0');  // at most 11 digits: no overflow
  }
  std::int64_t span;
  // "90m" gives 90 * 60 * 1000000 = 5400000000 microseconds before now. A long count such as
  // "99999999999w" overflows 64 bits in the product and is rejected.
  if (__builtin_mul_overflow(count, unit * kMicrosPerSecond, &span) || __builtin_sub_overflow(now, span, micros)) {
    return false;
  }
  return true;
}

// A zone designator at text[pos..]: Z, +HH, +HH:MM, +HHMM (or -). Sets
// *offset to seconds east of UTC; *local when there is none.
bool Zone(const std::string& text, std::size_t pos, bool* local, int* offset) {
  *local = pos == text.size();
  *offset = 0;
  if (*local) return true;
  if (text[pos] == 'Z' || text[pos] == 'z') return pos + 1 == text.size();
  if (text[pos] != '+' && text[pos] != '-') return false;
  const int sign = text[pos] == '-' ? -1 : 1;
  ++pos;
  int hours = 0, minutes = 0;
  if (!Digits(text, &pos, 2, &hours)) return false;
  if (pos < text.size()) {
    // The colon is optional, so its result is ignored: "+0530" and "+05:30" both give 19800. After
    // "+05:" the two minute digits are missing and the text is refused.
    Literal(text, &pos, ':');
    if (!Digits(text, &pos, 2, &minutes)) return false;
  }
  if (pos != text.size() || hours > 23 || minutes > 59) return false;
  *offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

// The date is required; time, seconds, fraction and zone may be left out, and missing fields stay
// 0. A zone may follow the date directly, so "2026-12-22Z" is midnight UTC.
bool Absolute(const std::string& text, std::int64_t* micros) {
  Fields f;
  std::size_t pos = 0;
  if (!Digits(text, &pos, 4, &f.year) || !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &f.month) ||
      !Literal(text, &pos, '-') || !Digits(text, &pos, 2, &f.day)) {
    return false;
  }
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!Digits(text, &pos, 2, &f.hour) || !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &f.minute)) {
      return false;
    }
    if (Literal(text, &pos, ':')) {
      if (!Digits(text, &pos, 2, &f.second)) return false;
      if (Literal(text, &pos, '.') || Literal(text, &pos, ',')) {
        int digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (++digits > 6) return false;
          f.fraction = f.fraction * 10 + (text[pos++] - '0');
        }
        if (digits == 0) return false;
        // Scales the digits read to microseconds: ".5" is read as 5 with one digit, and five more
        // multiplications give 500000.
        for (; digits < 6; ++digits) f.fraction *= 10;
      }
    }
  }
  bool local;
  int offset;
  if (!Zone(text, pos, &local, &offset)) return false;
  if (local) return LocalMicros(f, micros);
  // The fields are first taken as if they were UTC, then the offset is subtracted: 17:32:06+01:00
  // loses 3600 seconds and becomes 16:32:06 UTC.
  if (!UtcMicros(f, micros)) return false;
  *micros -= static_cast<std::int64_t>(offset) * kMicrosPerSecond;
  return true;
}

}  // namespace

// Works on a local result, so the caller's value is untouched when the text is refused.
bool ParseQueryTime(const std::string& text, std::int64_t now, std::int64_t* micros) {
  std::int64_t result;
  bool ok;
  if (text == "now") {
    result = now;
    ok = true;
  } else if (text == "today") {
    ok = LocalDayStart(now, 0, &result);
  } else if (text == "yesterday") {
    ok = LocalDayStart(now, -1, &result);
  } else {
    // The two forms cannot be confused: a relative time is digits plus a unit letter, while an
    // absolute one needs a hyphen after four digits.
    ok = Relative(text, now, &result) || Absolute(text, &result);
  }
  if (ok) *micros = result;
  return ok;
}

}  // namespace usagelog
