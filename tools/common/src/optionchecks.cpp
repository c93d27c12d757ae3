/*
 * Builds CLI11 validators whose errors say what was expected and what was given. Each wraps a
 * function that returns an empty string to accept the input or a message to refuse it. The input
 * arrives by reference, and the choice and quantity checks use this to replace the typed text with
 * a normal form before CLI11 converts it. The integer and non-empty checks leave it as typed.
 */
#include <usagelog/optionchecks.h>

#include <cctype>
#include <charconv>

#include <usagelog/bytes.h>
#include <usagelog/quantities.h>

namespace usagelog {
namespace {

std::string Got(const std::string& input) { return ", got '" + PrintableText(input) + "'"; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "a", "a or b", "a, b or c".
std::string Alternatives(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// A validator that adds nothing to the help.
CLI::Validator Quiet(std::function<std::string(std::string&)> check, const char* name) {
  return CLI::Validator(std::move(check), "", name);
}

// A quantity greater than zero, its text replaced by the number `parse`
// reads from it.
CLI::Validator Quantity(bool (*parse)(std::string_view, std::int64_t*), const char* expected, const char* what) {
  // Zero gets its own message because it parses correctly but is not useful as a limit. For a
  // duration, "15m" is replaced by "900000000", its length in microseconds.
  return Quiet(
      [parse, expected, what](std::string& input) -> std::string {
        std::int64_t value = 0;
        if (!parse(input, &value)) return std::string("expected ") + expected + Got(input);
        if (value == 0) return std::string("expected ") + what + " greater than zero" + Got(input);
        input = std::to_string(value);
        return "";
      },
      "Quantity");
}

}  // namespace

namespace detail {

// names[i] goes with replacements[i], so the second list must be at least as long as the first.
// The first name that matches wins.
CLI::Validator Choice(std::vector<std::string> names, std::vector<std::string> replacements) {
  return Quiet(
      [names = std::move(names), replacements = std::move(replacements)](std::string& input) -> std::string {
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (!EqualsIgnoringCase(input, names[i])) continue;
          input = replacements[i];
          return "";
        }
        return "expected " + Alternatives(names) + Got(input);
      },
      "OneOf");
}

}  // namespace detail

CLI::Validator OneOf(std::vector<std::string> names) {
  // Copied before `names` is moved away. Replacing a name with itself still has an effect: the
  // input takes the listed spelling, whatever case was typed.
  std::vector<std::string> same = names;
  return detail::Choice(std::move(names), std::move(same));
}

CLI::Validator IntegerIn(std::int64_t min, std::int64_t max) {
  return Quiet(
      [min, max](std::string& input) -> std::string {
        std::int64_t value = 0;
        const char* end = input.data() + input.size();
        const auto [ptr, ec] = std::from_chars(input.data(), end, value);
        // A number too large for 64 bits still counts as a number, so that the user is told the
        // range and not that it isn't an integer. from_chars moves ptr past all the digits even
        // then. "12x" stops at the 'x', so ptr differs from end and the input is no number.
        const bool number = !input.empty() && ptr == end && (ec == std::errc() || ec == std::errc::result_out_of_range);
        if (number && ec == std::errc() && value >= min && value <= max) return "";
        if (!number) return "expected an integer" + Got(input);
        return "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) + Got(input);
      },
      "IntegerIn");
}

CLI::Validator Duration() { return Quantity(ParseDuration, "a duration such as 90s, 15m, 36h, 30d or 2w", "a duration"); }

CLI::Validator ByteSize() { return Quantity(ParseByteSize, "a size such as 500000, 64K, 10M or 2G", "a size"); }

CLI::Validator NotEmpty(const std::string& what) {
  return Quiet(
      [what](std::string& input) -> std::string { return input.empty() ? "expected " + what + ", got an empty text" : ""; },
      "NotEmpty");
}

}  // namespace usagelog
