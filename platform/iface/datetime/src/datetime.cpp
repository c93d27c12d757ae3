#include <datetime/datetime.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>

namespace vorn::iface::datetime {
namespace {

// Floor division, so that times before the epoch fall on the day they
// belong to; no overflow for any int64 (the divisor is far from -1).
std::int64_t FloorDiv(std::int64_t value, std::int64_t divisor, std::int64_t* remainder) {
  std::int64_t quotient = value / divisor;
  std::int64_t rest = value % divisor;
  if (rest < 0) {
    rest += divisor;
    --quotient;
  }
  *remainder = rest;
  return quotient;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01, for any day an
// int64 microsecond count can reach.
CivilDate CivilFromDays(std::int64_t days) {
  days += 719468;  // shift the epoch to 0000-03-01
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  const std::int64_t year = static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

}  // namespace

DateTime DateTime::now() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return DateTime{std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count()};
}

bool operator==(const DateTime& a, const DateTime& b) { return a.microseconds == b.microseconds; }
bool operator!=(const DateTime& a, const DateTime& b) { return !(a == b); }

std::ostream& operator<<(std::ostream& os, const DateTime& value) {
  std::int64_t microsOfDay = 0;
  const std::int64_t days = FloorDiv(value.microseconds, 86400LL * 1000000LL, &microsOfDay);
  const CivilDate date = CivilFromDays(days);
  const auto secondsOfDay = static_cast<unsigned>(microsOfDay / 1000000);
  const auto micros = static_cast<unsigned>(microsOfDay % 1000000);

  // Years outside 0000..9999 take the expanded form: a sign and at least
  // four digits (year 0 is 1 BC, -0001 is 2 BC).
  char year[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(year, sizeof year, "%04" PRId64, date.year);
  } else if (date.year > 9999) {
    std::snprintf(year, sizeof year, "+%" PRId64, date.year);
  } else {
    std::snprintf(year, sizeof year, "-%04" PRId64, -date.year);
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s-%02u-%02uT%02u:%02u:%02u.%06uZ", year, date.month, date.day,
                secondsOfDay / 3600, secondsOfDay / 60 % 60, secondsOfDay % 60, micros);
  return os << text;
}

}  // namespace vorn::iface::datetime
