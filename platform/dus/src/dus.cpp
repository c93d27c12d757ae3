/*
 * Turns the arguments of the public calls into an Entry and passes it to Emit, which captures or
 * writes it. A fatal record takes two steps: dus_sds_fatal fills a DusRecord, and dus_sds_log adds
 * the source position and emits it. dus_trc_log does not check the level; callers ask
 * trace_enabled first.
 */
#include <dus/dus.h>

#include <cstdlib>
#include <utility>

#include "output.h"
#include "settings.h"

namespace {

std::string OrUnknown(const char* text) { return text != nullptr ? text : "?"; }

dus::Entry MakeEntry(dus::EntryKind kind, const char* file, int line, const char* function,
                     const char* tag, std::string text) {
  dus::Entry entry;
  entry.kind = kind;
  entry.file = OrUnknown(file);
  entry.line = line;
  entry.function = OrUnknown(function);
  entry.tag = OrUnknown(tag);
  entry.text = std::move(text);
  return entry;
}

}  // namespace

// At the default level 0, trace_enabled(0) gives 1 and trace_enabled(1) gives 0.
int trace_enabled(int level) { return level <= dus::detail::GetSettings().traceLevel ? 1 : 0; }

std::string dus_trc_msg(const std::string& text) { return text; }

void dus_trc_log(const char* file, int line, const char* function, const char* tag,
                 const std::string& message) {
  dus::detail::Emit(MakeEntry(dus::EntryKind::Trace, file, line, function, tag, message));
}

DusRecord dus_sds_fatal(int kind, int code, const std::string& text) {
  DusRecord record;
  record.kind = kind;
  record.code = code;
  record.text = text;
  return record;
}

void dus_sds_log(const char* file, int line, const char* function, const char* tag,
                 const DusRecord& record) {
  dus::Entry entry = MakeEntry(dus::EntryKind::Fatal, file, line, function, tag, record.text);
  entry.recordKind = record.kind;
  entry.code = record.code;
  dus::detail::Emit(std::move(entry));
  // Comes after Emit so that the line is out before the process ends; a captured record aborts
  // too.
  if (dus::detail::GetSettings().abortOnFatal) std::abort();
}
