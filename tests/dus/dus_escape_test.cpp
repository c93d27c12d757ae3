/*
 * Checks dus::Escape against a table: printable ASCII, quotes included, stays as it is, newline,
 * carriage return, tab and backslash get short escapes, and other bytes become two lowercase hex
 * digits.
 */
#include <string>

#include <dus/dus.h>
#include <gtest/gtest.h>

namespace {

TEST(DusEscape, KeepsPrintableAsciiAndEscapesEverythingElse) {
  struct Case {
    const char* name;
    // A std::string with an explicit length can carry the embedded zero, where a plain literal
    // would end.
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"printable", "Stapling 42 \"quoted\" 'a' ~!", "Stapling 42 \"quoted\" 'a' ~!"},
      {"newline", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"embedded zero", std::string("a\0b", 3), "a\\x00b"},
      {"other control", "\x01\x1b\x1f", "\\x01\\x1b\\x1f"},
      {"delete", "\x7f", "\\x7f"},
      {"high bytes", "\x80\xff", "\\x80\\xff"},
      {"utf-8", "caf\xc3\xa9", "caf\\xc3\\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dus::Escape(c.text), c.expected);
  }
}

}  // namespace
