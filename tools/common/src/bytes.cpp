/*
 * Checks, measures and re-encodes byte strings that may hold any value, keeping no state between
 * calls. SequenceLength alone decides what well-formed UTF-8 is, for both IsValidUtf8 and
 * PrintableText. IsValidUtf8 and PlainJsonLength first skip plain text in eight-byte words and
 * leave the exact position to a bytewise step.
 */
#include <usagelog/bytes.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace usagelog {
namespace {

// Multiplying by this repeats a small value in all eight bytes: 0x20 becomes 0x2020202020202020.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The copy allows any alignment. Byte order does not matter, since the tests ask whether some byte
// matches, not which. Eight bytes must be readable at `at`.
std::uint64_t Load8(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Nonzero when a byte of `word` is below `n` (n <= 0x80, no byte of
// `word` at or above 0x80).
constexpr std::uint64_t AnyBelow(std::uint64_t word, unsigned n) {
  // A byte below n borrows and gets its top bit set: 0x1F - 0x20 gives 0xFF, while 0x41 - 0x20
  // gives 0x21. A borrow can also mark the next byte, but only after a real hit, so zero or
  // nonzero stays exact.
  return (word - kEveryByte * n) & ~word & kHighBits;
}

// Nonzero when a byte of `word` is `value`.
constexpr std::uint64_t AnyEqual(std::uint64_t word, unsigned value) {
  // Equal bytes become zero, the only value that can start a borrow when 1 is subtracted.
  const std::uint64_t x = word ^ (kEveryByte * value);
  return (x - kEveryByte) & ~x & kHighBits;
}

// Bytes of ASCII at the start of bytes[from..], in steps of eight.
std::size_t AsciiWords(std::string_view bytes, std::size_t from) {
  // May stop short of the first non-ASCII byte: 20 ASCII bytes give 16, and the caller steps
  // through the last four.
  std::size_t i = from;
  while (i + 8 <= bytes.size() && (Load8(bytes.data() + i) & kHighBits) == 0) i += 8;
  return i;
}

// The length of the well-formed UTF-8 sequence starting at bytes[i], or 0.
std::size_t SequenceLength(std::string_view bytes, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // Continuation bytes, 0xC0 and 0xC1 (overlong only) and everything from 0xF5 up cannot start a
    // sequence.
    return 0;
  }
  // Must precede the reads below: E2 82 at the end of the text has two of its three bytes.
  if (i + length > bytes.size()) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  for (std::size_t i = AsciiWords(bytes, 0); i < bytes.size(); i = AsciiWords(bytes, i)) {
    const std::size_t length = SequenceLength(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::size_t PlainJsonLength(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = Load8(bytes.data() + i);
    // AnyBelow is exact only without high bytes, but a high byte already makes the whole
    // expression nonzero.
    if (((word & kHighBits) | AnyBelow(word, 0x20) | AnyEqual(word, '"') | AnyEqual(word, '\\')) != 0) break;
  }
  // Finds the exact stop within the word that ended the first loop, or checks the last seven bytes
  // or fewer.
  for (; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

std::string PrintableText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = SequenceLength(bytes, i);
    // Lengths 0 and 1 both fall through to single-byte handling, so C3 28 becomes \xc3( and
    // reading resumes right after the bad byte.
    if (length > 1) {
      text.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    ++i;
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\t') {
      text += "\\t";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the top bits 10, so C3 A9 counts once.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    // A negative char would otherwise give a negative table index.
    const unsigned char c = static_cast<unsigned char>(b);
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

bool HexDecode(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  // Built aside, so *bytes is untouched when a later digit is bad. Empty input succeeds with an
  // empty result.
  std::string result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    // For "c3" this is 12 << 4 | 3, or 195.
    result += static_cast<char>(high << 4 | low);
  }
  *bytes = std::move(result);
  return true;
}

}  // namespace usagelog
