#include <usagelog/timetext.h>

#include <chrono>
#include <cstdio>
#include <limits>

namespace usagelog {
namespace {

constexpr std::int64_t kMicrosPerDay = 86400LL * 1000000LL;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the usual
// era-based conversion, exact for every year in range).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` decimal digits at text[*pos].
bool Digits(const std::string& text, std::size_t* pos, std::size_t count, std::int64_t* value) {
  if (*pos + count > text.size()) return false;
  std::int64_t v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += count;
  *value = v;
  return true;
}

bool Literal(const std::string& text, std::size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

}  // namespace

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FormatTime(std::int64_t micros) {
  // Truncate, then step back a day for a negative remainder: no product
  // can leave the 64-bit range this way.
  std::int64_t days = micros / kMicrosPerDay;
  std::int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  CivilFromDays(days, &year, &month, &day);
  const long long fraction = rest % 1000000;
  rest /= 1000000;
  char yearText[32];
  if (year >= 0 && year <= 9999) {
    std::snprintf(yearText, sizeof yearText, "%04lld", static_cast<long long>(year));
  } else if (year < 0) {
    std::snprintf(yearText, sizeof yearText, "-%04lld", -static_cast<long long>(year));
  } else {
    std::snprintf(yearText, sizeof yearText, "+%lld", static_cast<long long>(year));
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", yearText, month, day,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60), fraction);
  return text;
}

bool ParseTime(const std::string& text, std::int64_t* micros) {
  std::size_t pos = 0;
  bool negative = false;
  bool expanded = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    expanded = true;
    ++pos;
  }
  std::size_t yearDigits = 0;
  while (pos + yearDigits < text.size() && text[pos + yearDigits] >= '0' && text[pos + yearDigits] <= '9') {
    ++yearDigits;
  }
  // Four digits, or more with a sign; six digits already pass the 64-bit range.
  if (yearDigits < 4 || (yearDigits > 4 && !expanded) || yearDigits > 7) return false;
  std::int64_t year, month, day, hour, minute, second;
  if (!Digits(text, &pos, yearDigits, &year)) return false;
  if (negative) year = -year;
  if (!Literal(text, &pos, '-') || !Digits(text, &pos, 2, &month) || !Literal(text, &pos, '-') ||
      !Digits(text, &pos, 2, &day) || !Literal(text, &pos, 'T') || !Digits(text, &pos, 2, &hour) ||
      !Literal(text, &pos, ':') || !Digits(text, &pos, 2, &minute) || !Literal(text, &pos, ':') ||
      !Digits(text, &pos, 2, &second)) {
    return false;
  }
  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && count < 7) {
      fraction = fraction * 10 + (text[pos] - '0');
      ++pos;
      ++count;
    }
    if (count == 0 || count > 6) return false;
    for (; count < 6; ++count) fraction *= 10;
  }
  if (!Literal(text, &pos, 'Z') || pos != text.size()) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<unsigned>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const std::int64_t timeOfDay = ((hour * 60 + minute) * 60 + second) * 1000000 + fraction;
  std::int64_t result;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &result) ||
      __builtin_add_overflow(result, timeOfDay, &result)) {
    // Near the lower end of the range the day's start lies before it while
    // the time itself does not; count from the next day's start instead.
    std::int64_t next;
    if (__builtin_mul_overflow(days + 1, kMicrosPerDay, &next) ||
        __builtin_add_overflow(next, timeOfDay - kMicrosPerDay, &result)) {
      return false;
    }
  }
  *micros = result;
  return true;
}

}  // namespace usagelog
