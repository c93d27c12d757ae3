#include <usagelog/listjson.h>

#include <string_view>

#include <usagelog/bytes.h>
#include <usagelog/enumnames.h>

namespace usagelog {
namespace {

// The escape of one byte of valid UTF-8 in a JSON string, as the JSON
// library writes it; empty for a byte that stays as it is.
std::string_view Escape(unsigned char c, char (&scratch)[7]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
  }
  if (c >= 0x20) return {};
  static const char kDigits[] = "0123456789abcdef";
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = kDigits[c >> 4];
  scratch[5] = kDigits[c & 0x0F];
  return std::string_view(scratch, 6);
}

// Measures (`out` null) or writes the bytes form of `bytes`; returns its
// length either way, so that both passes agree by construction.
std::size_t BytesForm(std::string_view bytes, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  const auto put = [&](std::string_view text) {
    if (out != nullptr) out->append(text);
    return text.size();
  };
  // The common case, plain text, is measured and copied whole.
  const std::size_t plainLength = PlainJsonLength(bytes);
  if (plainLength == bytes.size()) {
    put("\"");
    put(bytes);
    put("\"");
    return bytes.size() + 2;
  }
  std::size_t size = 0;
  if (!IsValidUtf8(bytes.substr(plainLength))) {
    size += put("{\"hex\":\"");
    for (const char b : bytes) {
      const auto c = static_cast<unsigned char>(b);
      const char pair[2] = {kDigits[c >> 4], kDigits[c & 0x0F]};
      size += put(std::string_view(pair, 2));
    }
    return size + put("\"}");
  }
  size += put("\"");
  char scratch[7];
  std::size_t plain = 0;  // start of the bytes not written yet
  for (std::size_t i = plainLength; i < bytes.size(); ++i) {
    const std::string_view escaped = Escape(static_cast<unsigned char>(bytes[i]), scratch);
    if (escaped.empty()) continue;
    size += put(bytes.substr(plain, i - plain));
    size += put(escaped);
    plain = i + 1;
  }
  size += put(bytes.substr(plain));
  return size + put("\"");
}

template <class Element, class Form>
std::string ListJson(const std::vector<Element>& list, Form form) {
  std::size_t size = 2 + (list.empty() ? 0 : list.size() - 1);
  for (const Element& element : list) size += form(element, nullptr);
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += ',';
    form(list[i], &text);
  }
  text += ']';
  return text;
}

}  // namespace

std::string StringListJson(const std::vector<std::string>& strings) {
  return ListJson(strings, [](const std::string& s, std::string* out) { return BytesForm(s, out); });
}

std::size_t NumberForm(ReportKind kind, int number, std::string* out) {
  const std::string name = NumberName(kind, number);
  const std::string text = name.empty() ? std::to_string(number) : "\"" + name + "\"";
  if (out != nullptr) out->append(text);
  return text.size();
}

}  // namespace usagelog
