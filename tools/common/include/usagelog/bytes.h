// Helpers for strings that came from a client and may hold any bytes.
//
// IsValidUtf8 decides whether bytes can be carried as a JSON string or a
// SQLite TEXT value as they are; PrintableText makes them safe to show on a
// terminal; the hex pair is the lossless form of bytes that are not UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace usagelog {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. Zero bytes are valid.
bool IsValidUtf8(std::string_view bytes);

// How many of the leading bytes a JSON string carries as they are:
// printable ASCII other than the quote and the backslash. Reads eight bytes
// at a time, so that long plain texts cost little to check.
std::size_t PlainJsonLength(std::string_view bytes);

// The bytes with control characters, backslash and bytes that are not part
// of valid UTF-8 escaped (\n, \t, \\, \xNN), so the text is one line of
// printable characters.
std::string PrintableText(std::string_view bytes);

// How many characters a text shows: its bytes, less the continuation bytes
// of UTF-8 sequences (for aligning columns).
std::size_t CharacterCount(std::string_view text);

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view bytes);
// The bytes of an even-length text of hex digits (either case); false for
// any other text.
bool HexDecode(std::string_view hex, std::string* bytes);

}  // namespace usagelog
