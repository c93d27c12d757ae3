// The times usagelog-query takes, and its CSV fields, without the program.
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <usagelog/timetext.h>

#include "querytime.h"
#include "reportformats.h"

namespace {

using namespace usagelog;

std::int64_t Utc(const char* text) {
  std::int64_t micros = 0;
  EXPECT_TRUE(ParseTime(text, &micros)) << text;
  return micros;
}

// Runs the body with TZ set, restoring UTC after.
class InZone {
 public:
  explicit InZone(const char* zone) { Set(zone); }
  ~InZone() { Set("UTC"); }

 private:
  static void Set(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
};

TEST(QueryTime, ReadsIsoTimesRelativeTimesAndDayNames) {
  InZone zone("CET-1");  // one hour east of UTC, no daylight saving
  const std::int64_t now = Utc("2026-12-24T10:30:00.250000Z");
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2026-12-22T17:32:06Z", "2026-12-22T17:32:06.000000Z"},
      {"2026-12-22t17:32:06.5z", "2026-12-22T17:32:06.500000Z"},
      {"2026-12-22T17:32:06.123456+01:00", "2026-12-22T16:32:06.123456Z"},
      {"2026-12-22T17:32:06,5-0230", "2026-12-22T20:02:06.500000Z"},
      {"2026-12-22T17:32+05", "2026-12-22T12:32:00.000000Z"},
      {"2026-12-22 17:32", "2026-12-22T16:32:00.000000Z"},  // local
      {"2026-12-22T00:00:00", "2026-12-21T23:00:00.000000Z"},
      {"2026-12-22", "2026-12-21T23:00:00.000000Z"},
      {"2028-02-29", "2028-02-28T23:00:00.000000Z"},
      {"45s", "2026-12-24T10:29:15.250000Z"},
      {"15m", "2026-12-24T10:15:00.250000Z"},
      {"1h", "2026-12-24T09:30:00.250000Z"},
      {"2d", "2026-12-22T10:30:00.250000Z"},
      {"1w", "2026-12-17T10:30:00.250000Z"},
      {"0s", "2026-12-24T10:30:00.250000Z"},
      {"now", "2026-12-24T10:30:00.250000Z"},
      {"today", "2026-12-23T23:00:00.000000Z"},
      {"yesterday", "2026-12-22T23:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t micros = 0;
    ASSERT_TRUE(ParseQueryTime(c.text, now, &micros));
    EXPECT_EQ(FormatTime(micros), c.expected);
  }
}

TEST(QueryTime, RefusesEverythingElseLeavingTheResultAlone) {
  const char* const cases[] = {
      "", "h", "1", "1x", "-1h", "1.5h", "1 h", "99999999999h", "999999999999d", "Today", "tomorrow",
      "2026-12", "2026-13-01", "2026-02-29", "2026-12-32", "2026-12-22T24:00", "2026-12-22T17:60",
      "2026-12-22T17:32:61", "2026-12-22T17", "2026-12-22T17:32:06.", "2026-12-22T17:32:06.1234567Z",
      "2026-12-22T17:32Z+01", "2026-12-22T17:32+1", "2026-12-22T17:32+24:00", "2026-12-22T17:32:06ZZ",
      "+12026-12-22T17:32:06Z", "26-12-22",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::int64_t micros = 42;
    EXPECT_FALSE(ParseQueryTime(text, 0, &micros));
    EXPECT_EQ(micros, 42);
  }
}

TEST(CsvField, QuotesOnlyWhatMustBeQuoted) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"\"", "\"\"\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CsvField(c.text), c.expected);
  }
}

}  // namespace
