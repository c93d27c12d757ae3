// The tools' plain forms: time text, bytes helpers and the JSON form of
// reports, which usagelog-query writes and --batch reads back.
#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/bytes.h>
#include <usagelog/jsonform.h>
#include <usagelog/listjson.h>
#include <usagelog/timetext.h>

namespace {

using namespace usagelog;

// Holds each byte value from 0x00 to 0xFF once, in order. As a whole it is not valid UTF-8 (0x80
// follows 0x7F with no lead byte), so a text helper has to cope with control bytes, NUL and broken
// sequences at once.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// Checks both directions from one table: the number must print as the text, and the text must read
// back as the number. That catches an error in one direction that a round trip alone would hide if
// the other direction shared it.
TEST(TimeText, FormatsAndReadsBackEveryRange) {
  struct Case {
    std::int64_t micros;
    const char* text;
  };
  // Times before 1970 need rounding down, not towards zero: -1 is second -1 plus 999999
  // microseconds, hence 23:59:59.999999 on the day before. Years above 9999 take a plus sign, and
  // the last two rows are the ends of the 64-bit range.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {1798047126123456, "2026-12-23T17:32:06.123456Z"},
      {951782400000000, "2000-02-29T00:00:00.000000Z"},
      {253402300799999999, "9999-12-31T23:59:59.999999Z"},
      {253402300800000000, "+10000-01-01T00:00:00.000000Z"},
      {-62167219200000000, "0000-01-01T00:00:00.000000Z"},
      {-62167219200000001, "-0001-12-31T23:59:59.999999Z"},
      {std::numeric_limits<std::int64_t>::max(), "+294247-01-10T04:00:54.775807Z"},
      {std::numeric_limits<std::int64_t>::min(), "-290308-12-21T19:59:05.224192Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTime(c.micros), c.text);
    // Starts at a value that is in no row, so a parse that reports success without storing a
    // result is noticed.
    std::int64_t back = 42;
    ASSERT_TRUE(ParseTime(c.text, &back));
    EXPECT_EQ(back, c.micros);
  }
}

TEST(TimeText, ReadsShortFractionsAndRejectsMalformedTimes) {
  std::int64_t micros = 0;
  ASSERT_TRUE(ParseTime("1970-01-01T00:00:01Z", &micros));
  EXPECT_EQ(micros, 1000000);
  ASSERT_TRUE(ParseTime("1970-01-01T00:00:00.5Z", &micros));
  EXPECT_EQ(micros, 500000);
  // The two rows with six-digit years lie one microsecond outside the 64-bit range: the largest
  // time ends in .775807, so .775808 must be refused rather than wrap round. A five-digit year
  // without its sign is refused too.
  const char* bad[] = {"",
                       "1970-01-01",
                       "1970-01-01T00:00:00",
                       "1970-01-01T00:00:00.Z",
                       "1970-01-01T00:00:00.1234567Z",
                       "1970-13-01T00:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "1970-01-01T24:00:00Z",
                       "1970-01-01T00:60:00Z",
                       "1970-01-01 00:00:00Z",
                       "10000-01-01T00:00:00Z",
                       "+294247-01-10T04:00:54.775808Z",
                       "-290308-12-21T19:59:05.224191Z",
                       "1970-01-01T00:00:00Zjunk"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // A failed parse must leave the caller's variable as it was; the 7 shows any partial write.
    std::int64_t untouched = 7;
    EXPECT_FALSE(ParseTime(text, &untouched));
    EXPECT_EQ(untouched, 7);
  }
}

TEST(Bytes, Utf8CheckIsStrict) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The sequences marked false have the right general shape but break one rule each. C0 AF, for
  // example, spells the slash 2F in two bytes, and UTF-8 allows only the shortest spelling.
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {std::string("zero\0inside", 11), true},
      {"\xC3\xA9", true},            // é
      {"\xF0\x9F\x96\xA8", true},    // a printer emoji
      {"\xC3", false},               // cut short
      {"\xC0\xAF", false},           // overlong
      {"\xE0\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},       // surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    // Traced as hex because several of these values are not printable text.
    SCOPED_TRACE(HexEncode(c.bytes));
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
  }
}

TEST(Bytes, PrintableTextEscapesWhatATerminalWouldInterpret) {
  EXPECT_EQ(PrintableText("a\nb\tc\\d"), "a\\nb\\tc\\\\d");
  // The length is given because the text holds a NUL, where a plain C string would end. ESC, NUL
  // and the stray FF become \x escapes, while the printable "[2J" between them stays.
  EXPECT_EQ(PrintableText(std::string("\x1b[2J\0\xff", 6)), "\\x1b[2J\\x00\\xff");
  EXPECT_EQ(PrintableText("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Bytes, HexRoundTripsEveryByteAndRejectsBadDigits) {
  std::string back;
  ASSERT_TRUE(HexDecode(HexEncode(AllBytes()), &back));
  EXPECT_EQ(back, AllBytes());
  // Digits are accepted in either case. The two refusals below differ: "abc" has an odd number of
  // digits, "zz" has characters that are not hex digits.
  EXPECT_TRUE(HexDecode("C3a9", &back));
  EXPECT_EQ(back, "\xC3\xA9");
  EXPECT_FALSE(HexDecode("abc", &back));
  EXPECT_FALSE(HexDecode("zz", &back));
}

Report Make(ReportKind kind) {
  Report report;
  report.kind = kind;
  return report;
}

// One report of every kind, with the values that are hardest to carry.
std::vector<Report> HardReports() {
  // The variable r is assigned afresh from Make for each kind with content, so no field of an
  // earlier report leaks into the next one.
  std::vector<Report> reports;
  Report r = Make(ReportKind::UiAction);
  r.description = AllBytes();
  reports.push_back(r);
  r = Make(ReportKind::Installation);
  r.description = "";
  reports.push_back(r);
  r = Make(ReportKind::Workflow);
  r.description = "job \"42\" \xE2\x9C\x93";
  reports.push_back(r);
  r = Make(ReportKind::Settings);
  r.strings = {"", std::string("a\0b", 3), "\xFF\xFE", "ok"};
  reports.push_back(r);
  reports.push_back(Make(ReportKind::Product));  // empty list
  r = Make(ReportKind::Licenses);
  // Mixes numbers that may have a licence name with ones that do not, such as 99, and the ends of
  // the int range. Unnamed numbers must survive as plain integers.
  r.numbers = {0, 3, 99, -1, INT_MIN, INT_MAX};
  reports.push_back(r);
  r = Make(ReportKind::Accessories);
  r.numbers = {6, 1000};
  reports.push_back(r);
  r = Make(ReportKind::Message);
  r.message.time.microseconds = std::numeric_limits<std::int64_t>::min();
  r.message.severity = logmonitor::Severity::Fatal;
  r.message.source = "\x80source";
  r.message.code = INT_MIN;
  // Twelve bytes: two words of five, the line break and the closing NUL, which the explicit length
  // keeps.
  r.message.text = std::string("line1\nline2\0", 12);
  reports.push_back(r);
  reports.push_back(Make(ReportKind::NotifyFirst));
  reports.push_back(Make(ReportKind::NotifyLast));
  reports.push_back(Make(ReportKind::NotifyServer));
  return reports;
}

// Takes each hard report through the line a dump writes and back through the reader of replayed
// lines. Only the report is compared at the end; id, session, client and receipt time belong to
// the stored row and are not part of what the reader returns.
TEST(JsonForm, EveryKindSurvivesDumpAndReplay) {
  for (const Report& report : HardReports()) {
    SCOPED_TRACE(KindName(report.kind));
    StoredReport stored;
    stored.id = 9;
    stored.session = 4;
    // A lone lead byte, so the client name also has to pass through the form for bytes that are
    // not text.
    stored.client = "\xC3";
    stored.received = 1;
    stored.report = report;
    const std::string line = JsonText(StoredReportToJson(stored));
    // One report has to stay on one line, since a batch holds a report per line. The message text
    // above contains a real line break, which must come out escaped.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(ReportFromJsonText(line), report) << line;
  }
}

TEST(JsonForm, WritesReadableNamesAndMarksBytesThatAreNotText) {
  StoredReport stored;
  stored.id = 3;
  stored.report = Make(ReportKind::Licenses);
  // 0 has a licence name and is written as "ColorPrinting"; 99 has none and stays a number.
  // Session and client are left unset, which gives the two nulls, and the unset receipt time
  // prints as the start of 1970.
  stored.report.numbers = {0, 99};
  EXPECT_EQ(JsonText(StoredReportToJson(stored)),
            R"({"id":3,"session":null,"client":null,"kind":"licenses","received":"1970-01-01T00:00:00.000000Z",)"
            R"("value":["ColorPrinting",99]})");
  // C3 needs a continuation byte after it and 28 is a plain parenthesis, so the whole value turns
  // to hex, not just the faulty byte.
  EXPECT_EQ(JsonText(BytesToJson("\xC3\x28")), R"({"hex":"c328"})");
  EXPECT_EQ(JsonText(BytesToJson("fine")), R"("fine")");
  stored.report = Make(ReportKind::NotifyServer);
  // A kind without content leaves the key out entirely instead of writing null.
  EXPECT_EQ(StoredReportToJson(stored).count("value"), 0u);
}

TEST(JsonForm, RejectsBadLinesNamingWhatIsWrong) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // Each expected text is a fragment of the message, so wording around it may change. Elements are
  // counted from 1: in ["a",1] the number is element 2. The value 4294967296 is 2 to the power 32,
  // which would turn into 0 if it were cut to 32 bits instead of refused.
  const Case cases[] = {
      {"not json", "not valid JSON"},
      {"[1]", "expected a JSON object"},
      {R"({"value":"x"})", "\"kind\""},
      {R"({"kind":"shout"})", "kind: expected one of message"},
      {R"({"kind":7})", "kind: expected one of"},
      {R"({"kind":"ui-action"})", "ui-action: expected a \"value\""},
      {R"({"kind":"ui-action","value":5})", "ui-action value: expected a string or {\"hex\""},
      {R"({"kind":"ui-action","value":{"hex":"abc"}})", "even number of hex digits"},
      {R"({"kind":"settings","value":"a"})", "settings value: expected an array"},
      {R"({"kind":"settings","value":["a",1]})", "settings element 2"},
      {R"({"kind":"licenses","value":["Stapling","Bogus"]})", "licenses element 2: expected a licence name"},
      {R"({"kind":"licenses","value":[1.5]})", "licenses element 1: expected an integer"},
      {R"({"kind":"accessories","value":[4294967296]})", "accessories element 1: expected a 32-bit integer"},
      {R"({"kind":"message","value":"x"})", "message value: expected an object"},
      {R"({"kind":"message","value":{"severity":"Loud"}})", "message severity"},
      {R"({"kind":"message","value":{"time":"yesterday"}})", "message time"},
      {R"({"kind":"message","value":{"code":"12"}})", "message code: expected an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      ReportFromJsonText(c.line);
      // Reached only when the bad line was accepted. An exception of another type is not caught
      // here, so it fails the test as well.
      ADD_FAILURE() << "accepted";
    } catch (const FormError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

// Long texts are checked eight bytes at a time: a byte that matters must be
// found at every place in and around a word, and in the tail.
TEST(Bytes, ChecksFindAByteThatMattersAtEveryPlace) {
  // The two flags are independent: utf8 says the bytes are valid text, plain says they can stand
  // in JSON output unchanged. An accented letter is valid but not plain, whereas 0x7F is both.
  struct Special {
    std::string bytes;
    bool utf8;
    bool plain;
  };
  const Special specials[] = {
      {"\"", true, false}, {"\\", true, false}, {"\x1f", true, false}, {std::string(1, '\0'), true, false},
      {"\x7f", true, true}, {" ", true, true},     {"~", true, true},     {"\xc3\xa9", true, false},
      {"\xff", false, false}, {"\xc3", false, false}, {"\xed\xa0\x80", false, false},
  };
  for (const Special& special : specials) {
    // Lengths up to 24 span three words, and the position runs up to and including the end, giving
    // 325 texts for each special value.
    for (std::size_t length = 0; length <= 24; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        std::string text(length, 'p');
        text.insert(at, special.bytes);
        SCOPED_TRACE(HexEncode(text));
        EXPECT_EQ(IsValidUtf8(text), special.utf8);
        // The result is the length of the leading plain stretch. With ten filler bytes and a quote
        // inserted at 5 it is 5; with a tilde there it is the full 11.
        EXPECT_EQ(PlainJsonLength(text), special.plain ? text.size() : at);
        Report report;
        report.kind = ReportKind::Settings;
        // The second string shows that the writer resumes correctly after an element that needed
        // escaping or hex.
        report.strings = {text, std::string(length, 'q')};
        EXPECT_EQ(StringListJson(report.strings), JsonText(ValueToJson(report)));
      }
    }
  }
}

TEST(JsonForm, FillsTheOptionalFieldsOfAHandWrittenMessage) {
  // Taken before the parse, because a message without a time gets the current one and the last
  // check compares against this.
  const std::int64_t before = NowMicros();
  // The keys "id" and "extra" must be ignored: dumped lines carry fields of the stored row beside
  // kind and value.
  const Report report = ReportFromJsonText(R"({"kind":"message","value":{"text":"jam"},"id":1,"extra":true})");
  EXPECT_EQ(report.message.text, "jam");
  EXPECT_EQ(report.message.severity, logmonitor::Severity::Info);
  EXPECT_EQ(report.message.code, 0);
  EXPECT_EQ(report.message.source, "");
  EXPECT_GE(report.message.time.microseconds, before);
}

// The store writes a list's text element by element; it must be exactly the
// JSON form of the same report, so that what the query tool reads back and
// what a dump replays are the same.
TEST(ListJson, IsExactlyTheJsonFormOfTheSameList) {
  std::vector<std::string> every;
  // Built with a count and a character so that byte 0 becomes a string of length one instead of an
  // empty one.
  for (int b = 0; b < 256; ++b) every.push_back(std::string(1, static_cast<char>(b)));
  const std::vector<std::vector<std::string>> stringCases = {
      {},
      {""},
      {"", "", ""},
      {"duplex=on", "tray=2"},
      every,
      {AllBytes()},
      {"quote \" backslash \\ tab \t line\nbreak", "\x7f", "\xc3\xa9t\xc3\xa9", "\xc3", "a\0b"},
      {std::string("nul\0inside", 10)},
  };
  for (const auto& strings : stringCases) {
    Report report;
    report.kind = ReportKind::Settings;
    report.strings = strings;
    EXPECT_EQ(StringListJson(strings), JsonText(ValueToJson(report)));
  }
  const std::vector<std::vector<int>> numberCases = {
      {}, {0}, {1, 2, 3}, {-1, 1000000, INT_MIN, INT_MAX}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  // The kind matters to the writer because names depend on it: 0 is ColorPrinting only in a
  // licence list. The same numbers are therefore compared under both kinds.
  for (const ReportKind kind : {ReportKind::Licenses, ReportKind::Accessories}) {
    for (const auto& numbers : numberCases) {
      Report report;
      report.kind = kind;
      report.numbers = numbers;
      EXPECT_EQ(NumberListJson(kind, numbers), JsonText(ValueToJson(report)));
    }
  }
}

}  // namespace
