/*
 * Joins the fields of an entry, with the time and process id its caller supplies, into one output
 * line.
 */
#include "line.h"

namespace dus::detail {

std::string FormatLine(const Entry& entry, const std::string& time, int pid) {
  std::string line = time;
  line += ' ';
  line += std::to_string(pid);
  line += ' ';
  line += Escape(entry.tag);
  // The line leaves recordKind out; a capture does hold it.
  if (entry.kind == EntryKind::Fatal) {
    line += " FATAL [";
    line += std::to_string(entry.code);
    line += ']';
  } else {
    line += " TRACE";
  }
  line += ' ';
  line += Escape(entry.file);
  line += ':';
  line += std::to_string(entry.line);
  line += ' ';
  line += Escape(entry.function);
  line += ": ";
  line += Escape(entry.text);
  line += '\n';
  return line;
}

}  // namespace dus::detail
