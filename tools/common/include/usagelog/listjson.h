// The JSON text of a report's list, written element by element straight
// into one string of its exact size, never through a document tree: what
// the server stores in the `list` column. A list of millions of tiny
// elements thus costs the server its text and nothing more (a tree would
// cost tens of bytes per element).
//
// The text is exactly JsonText(ValueToJson(report)) of <usagelog/jsonform.h>
// for the same list: a bytes form per string (a JSON string for valid
// UTF-8, {"hex":"…"} otherwise), an enumerator's name or the number for
// licences and accessories.
//
// Threading: no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <usagelog/reportkind.h>

namespace usagelog {

// `["a","b",{"hex":"c3"}]` for strings (settings, product).
std::string StringListJson(const std::vector<std::string>& strings);
// The form of one number of licences or accessories (`kind`): appended to
// `out` unless it is null; returns its length either way.
std::size_t NumberForm(ReportKind kind, int number, std::string* out);

// `["Stapling",77]` for the numbers of licences or accessories (`kind`):
// any list of int or of an int-based enumeration, read where it is.
template <class List>
std::string NumberListJson(ReportKind kind, const List& list) {
  std::size_t size = 2 + (list.empty() ? 0 : list.size() - 1);
  for (const auto& element : list) size += NumberForm(kind, static_cast<int>(element), nullptr);
  std::string text;
  text.reserve(size);
  text += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) text += ',';
    first = false;
    NumberForm(kind, static_cast<int>(element), &text);
  }
  text += ']';
  return text;
}

}  // namespace usagelog
