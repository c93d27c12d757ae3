/*
 * Checks the text forms of the sibling modules' value types: how times, enumerators and log
 * messages are streamed, and how enumerator names are parsed. Most tests walk a table of cases,
 * and SCOPED_TRACE puts the failing row into the report. Streamed makes the string that is
 * compared, and CheckEnumText applies one set of checks to three enums, each test handing it that
 * enum's functions and expected texts. The clock reading of DateTime::now and the equality of
 * LogMessage are covered as well.
 */
#include <chrono>
#include <climits>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <datetime/datetime.h>
#include <gtest/gtest.h>
#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>

namespace {

using vorn::iface::datetime::DateTime;
using vorn::iface::licenses::LicenseName;
using vorn::iface::logmonitor::LogMessage;
using vorn::iface::logmonitor::Severity;
using vorn::iface::systemconfig::ModuleType;
using namespace std::string_literals;

template <class T>
std::string Streamed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(SiblingText, DateTimeIsIso8601WithMicrosecondsInUtc) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  // A negative count has to be rounded down, not towards zero: -1 is second -1 plus 999999
  // microseconds, hence 23:59:59.999999 on the day before. Years outside 0000 to 9999 carry a
  // sign, and neighbouring rows one microsecond apart pin both borders. 1900 has no 29 February
  // while 2000 has one, and the INT64 limits cover both ends of the range.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1797960726123456, "2026-12-22T17:32:06.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-14182940000000, "1969-07-20T20:17:40.000000Z"},
      {951782400000000, "2000-02-29T00:00:00.000000Z"},
      {1709251199999999, "2024-02-29T23:59:59.999999Z"},
      {-2203891200000000, "1900-03-01T00:00:00.000000Z"},
      {-62135596800000000, "0001-01-01T00:00:00.000000Z"},
      {-62167219200000000, "0000-01-01T00:00:00.000000Z"},
      {-62167219200000001, "-0001-12-31T23:59:59.999999Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
      {INT64_MIN, "-290308-12-21T19:59:05.224192Z"},
      {INT64_MAX, "+294247-01-10T04:00:54.775807Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Streamed returns a std::string, so this compares characters although c.text is a plain
    // pointer.
    EXPECT_EQ(Streamed(DateTime{c.micros}), c.text);
  }
}

TEST(SiblingText, NowIsTheSystemClockInMicroseconds) {
  using std::chrono::microseconds;
  using std::chrono::system_clock;
  // The two readings bracket now(), so no exact value is needed. Equality is allowed below because
  // all three can fall into the same microsecond.
  const auto before = std::chrono::duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  const DateTime now = DateTime::now();
  const auto after = std::chrono::duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now.microseconds);
  EXPECT_LE(now.microseconds, after);
}

// Names of every enumerator, the Name(<n>) form of other values, and
// parsing that accepts exactly the names.
template <class E>
struct EnumText {
  std::string (*text)(E);
  bool (*parse)(const std::string&, E*);
  // Must hold at least one pair, because CheckEnumText takes its first value as the starting value
  // for the failed parses.
  std::vector<std::pair<E, std::string>> named;
  std::vector<std::pair<E, std::string>> unnamed;
  std::vector<std::string> notNames;
};

// Runs three passes over the table: names must survive text and parse, other values must give
// their numbered form, and texts that are not names must be refused.
template <class E>
void CheckEnumText(const EnumText<E>& t) {
  for (const auto& [value, name] : t.named) {
    SCOPED_TRACE(name);
    EXPECT_EQ(t.text(value), name);
    EXPECT_EQ(Streamed(value), name);
    E parsed{};
    // A failure here leaves this helper at once, so parsed is not compared when it was never set.
    ASSERT_TRUE(t.parse(name, &parsed));
    EXPECT_EQ(parsed, value);
  }
  for (const auto& [value, text] : t.unnamed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(t.text(value), text);
    EXPECT_EQ(Streamed(value), text);
  }
  for (const std::string& text : t.notNames) {
    SCOPED_TRACE("not a name: '" + text + "'");
    // Starts from a known enumerator, so that a parse that writes before it fails can be noticed.
    E parsed = t.named.front().first;
    EXPECT_FALSE(t.parse(text, &parsed));
    EXPECT_EQ(parsed, t.named.front().first) << "a failed parse must leave the value alone";
  }
}

TEST(SiblingText, LicenseNamesAndOtherValues) {
  namespace l = vorn::iface::licenses;
  // The numbered form is output only: "LicenseName(1)" must be refused by the parser. Case and
  // surrounding spaces count too, and "Inserter" is a name of ModuleType, not of this enum.
  CheckEnumText<LicenseName>({
      l::LicenseNameText,
      l::ParseLicenseName,
      {{l::ColorPrinting, "ColorPrinting"}, {l::Stapling, "Stapling"}, {l::BookletMaking, "BookletMaking"},
       {l::SecurePrinting, "SecurePrinting"}, {l::JobAccounting, "JobAccounting"}, {l::Punching, "Punching"},
       {l::ScanToEmail, "ScanToEmail"}, {l::MobilePrinting, "MobilePrinting"}},
      {{LicenseName(8), "LicenseName(8)"}, {LicenseName(999), "LicenseName(999)"},
       {LicenseName(-1), "LicenseName(-1)"}, {LicenseName(INT_MIN), "LicenseName(-2147483648)"}},
      {"", "stapling", "Stapling ", " Stapling", "LicenseName(1)", "1", "Inserter"},
  });
}

TEST(SiblingText, ModuleTypeNamesAndOtherValues) {
  namespace s = vorn::iface::systemconfig;
  CheckEnumText<ModuleType>({
      s::ModuleTypeText,
      s::ParseModuleType,
      {{s::InputTray, "InputTray"}, {s::HighCapacityFeeder, "HighCapacityFeeder"}, {s::Stacker, "Stacker"},
       {s::Finisher, "Finisher"}, {s::Puncher, "Puncher"}, {s::BookletMaker, "BookletMaker"},
       {s::Scanner, "Scanner"}, {s::Inserter, "Inserter"}},
      {{ModuleType(8), "ModuleType(8)"}, {ModuleType(-42), "ModuleType(-42)"},
       {ModuleType(INT_MAX), "ModuleType(2147483647)"}},
      {"", "inputtray", "ModuleType(0)", "0", "Stapling"},
  });
}

TEST(SiblingText, SeverityNamesAndOtherValues) {
  namespace m = vorn::iface::logmonitor;
  // 6 is the first value after the six names, and 255 has to appear as decimal digits, not as a
  // character or a negative number.
  CheckEnumText<Severity>({
      m::SeverityText,
      m::ParseSeverity,
      {{Severity::Debug, "Debug"}, {Severity::Info, "Info"}, {Severity::Warning, "Warning"},
       {Severity::Error, "Error"}, {Severity::Critical, "Critical"}, {Severity::Fatal, "Fatal"}},
      {{Severity(6), "Severity(6)"}, {Severity(255), "Severity(255)"}},
      {"", "debug", "DEBUG", "Severity(0)", "0", "Warn"},
  });
}

TEST(SiblingText, LogMessageIsOneLineWithOutsideTextEscaped) {
  struct Case {
    const char* name;
    LogMessage message;
    const char* text;
  };
  // The fields are joined by single spaces, so an empty source leaves two spaces in a row and an
  // empty text leaves one at the end. The s suffix keeps the final NUL inside the string, where a
  // plain literal would end at it. Bytes from 0x80 up are escaped one by one, so a two-byte UTF-8
  // letter gives two \x groups.
  const Case cases[] = {
      {"plain", {DateTime{1}, Severity::Warning, "printer", 42, "Paper low"},
       "1970-01-01T00:00:00.000001Z Warning printer 42 Paper low"},
      {"empty strings and a negative code", {DateTime{-1}, Severity::Debug, "", -7, ""},
       "1969-12-31T23:59:59.999999Z Debug  -7 "},
      {"control characters and high bytes",
       {DateTime{0}, Severity::Fatal, "a\nb", 11504, "line1\r\nline2\t\\ \x01\x7f caf\xc3\xa9 \0"s},
       "1970-01-01T00:00:00.000000Z Fatal a\\nb 11504 line1\\r\\nline2\\t\\\\ \\x01\\x7f caf\\xc3\\xa9 \\x00"},
      {"severity outside the enumerators", {DateTime{0}, Severity(9), "s", 0, "t"},
       "1970-01-01T00:00:00.000000Z Severity(9) s 0 t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Streamed(c.message), c.text);
  }
}

TEST(SiblingText, LogMessagesAreEqualExactlyWhenEveryFieldIs) {
  const LogMessage base{DateTime{10}, Severity::Error, "src", 3, "text"};
  LogMessage copy = base;
  EXPECT_TRUE(copy == base);
  EXPECT_FALSE(copy != base);

  struct Case {
    const char* name;
    void (*change)(LogMessage&);
  };
  // Each row alters one field, so an operator that skips a field fails under that field's name.
  // The last row differs from "text" only by a trailing NUL, which a comparison of C strings would
  // miss.
  const Case cases[] = {
      {"time", [](LogMessage& m) { m.time.microseconds += 1; }},
      {"severity", [](LogMessage& m) { m.severity = Severity::Critical; }},
      {"source", [](LogMessage& m) { m.source += "x"; }},
      {"code", [](LogMessage& m) { m.code = -3; }},
      {"text", [](LogMessage& m) { m.text = "text\0"s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogMessage changed = base;
    c.change(changed);
    EXPECT_FALSE(changed == base);
    EXPECT_TRUE(changed != base);
    EXPECT_EQ(base.source, "src") << "a copy must be independent";
  }
}

}  // namespace
