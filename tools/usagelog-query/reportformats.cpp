/*
 * Writes stored reports to a stream as JSON Lines, CSV or an aligned table, through one writer
 * class per format behind a common interface. A caller picks the format by name, makes the writer,
 * calls Begin once and then Write for each report. The CSV and table writers choose how to show
 * the value by the shape of the report's kind. Text sent by clients is made displayable
 * differently: CSV keeps valid text as it is and falls back to hex, while the table escapes it.
 * Writers hold a reference to the stream, which must outlive them.
 */
#include "reportformats.h"

#include <usagelog/bytes.h>
#include <usagelog/enumnames.h>
#include <usagelog/jsonform.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

std::string OptionalNumber(const std::optional<std::int64_t>& n) { return n ? std::to_string(*n) : std::string(); }

// A field as text: the bytes when they are UTF-8 without zero bytes, else
// the JSON bytes form.
std::string TextOrHex(const std::string& bytes) {
  // A zero byte is valid UTF-8, so it needs its own test.
  if (bytes.find('\0') == std::string::npos && IsValidUtf8(bytes)) return bytes;
  return JsonText(Json{{"hex", HexEncode(bytes)}});
}

// A list item as people read it: the text, or an enumerator's name.
std::string ShownItems(const Report& report) {
  std::string text;
  // Puts ", " before each item but the first, judged by whether any text has been gathered yet.
  const auto add = [&](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
  for (const std::string& s : report.strings) add(PrintableText(s));
  for (const int n : report.numbers) {
    // A number without a known name comes back empty and is shown as digits, so it still appears
    // in the list.
    const std::string name = NumberName(report.kind, n);
    add(name.empty() ? std::to_string(n) : name);
  }
  return text;
}

class JsonlWriter final : public ReportWriter {
 public:
  explicit JsonlWriter(std::ostream& out) : out_(out) {}
  void Begin() override {}
  void Write(const StoredReport& stored) override { out_ << JsonText(StoredReportToJson(stored)) << '\n'; }

 private:
  std::ostream& out_;
};

class CsvWriter final : public ReportWriter {
 public:
  explicit CsvWriter(std::ostream& out) : out_(out) {}
  void Begin() override {
    // The column names must stay in the same order as the fields array in Write; nothing else ties
    // the two together.
    out_ << "id,session,client,kind,received,value,message_time,message_severity,message_source,message_code\r\n";
  }
  void Write(const StoredReport& stored) override {
    const Report& r = stored.report;
    // These start empty, and the last four are filled for messages alone, so the other kinds still
    // give a row with all ten columns.
    std::string value, time, severity, source, code;
    switch (KindShape(r.kind)) {
      case ValueShape::None:
        break;
      case ValueShape::Description:
        value = TextOrHex(r.description);
        break;
      case ValueShape::Strings:
      case ValueShape::Numbers:
        // The list becomes a JSON array in one field; its commas and quotes are then handled by
        // CsvField.
        value = JsonText(ValueToJson(r));
        break;
      case ValueShape::Message:
        value = TextOrHex(r.message.text);
        time = FormatTime(r.message.time.microseconds);
        severity = logmonitor::SeverityText(r.message.severity);
        source = TextOrHex(r.message.source);
        code = std::to_string(r.message.code);
        break;
    }
    // A report without a session or client gives an empty field, not a placeholder.
    const std::string fields[] = {std::to_string(stored.id),
                                  OptionalNumber(stored.session),
                                  stored.client ? TextOrHex(*stored.client) : std::string(),
                                  KindName(r.kind),
                                  FormatTime(stored.received),
                                  value,
                                  time,
                                  severity,
                                  source,
                                  code};
    bool first = true;
    for (const std::string& field : fields) {
      if (!first) out_ << ',';
      out_ << CsvField(field);
      first = false;
    }
    out_ << "\r\n";
  }

 private:
  std::ostream& out_;
};

// Fixed column widths, so that a followed listing stays aligned without
// knowing the rows to come; a longer value widens only its own line.
class TableWriter final : public ReportWriter {
 public:
  explicit TableWriter(std::ostream& out) : out_(out) {}
  void Begin() override { Line("id", "received", "client", "kind", "value"); }
  void Write(const StoredReport& stored) override {
    const Report& r = stored.report;
    std::string value;
    switch (KindShape(r.kind)) {
      case ValueShape::None:
        break;
      case ValueShape::Description:
        value = PrintableText(r.description);
        break;
      case ValueShape::Strings:
      case ValueShape::Numbers:
        value = ShownItems(r);
        break;
      case ValueShape::Message:
        // With source "core", code 7 and text "ok" this reads as the severity followed by "core
        // #7: ok"; an empty source drops out together with its space.
        value = std::string(logmonitor::SeverityText(r.message.severity)) + " " +
                (r.message.source.empty() ? "" : PrintableText(r.message.source) + " ") + "#" +
                std::to_string(r.message.code) + ": " + PrintableText(r.message.text);
        break;
    }
    Line(std::to_string(stored.id), FormatTime(stored.received), stored.client ? PrintableText(*stored.client) : "-",
         KindName(r.kind), value);
  }

 private:
  // Measures with CharacterCount, not the byte length, since a UTF-8 character can take several
  // bytes and would otherwise get too little padding. Text at or over the width is returned whole,
  // never cut.
  static std::string Padded(const std::string& text, std::size_t width, bool right) {
    const std::size_t chars = CharacterCount(text);
    if (chars >= width) return text;
    const std::string pad(width - chars, ' ');
    return right ? pad + text : text + pad;
  }
  void Line(const std::string& id, const std::string& received, const std::string& client, const std::string& kind,
            const std::string& value) {
    // Ids are right-aligned, so 42 gets six spaces in front. The value comes last and unpadded, as
    // its length is open.
    out_ << Padded(id, 8, true) << "  " << Padded(received, 27, false) << "  " << Padded(client, 16, false) << "  "
         << Padded(kind, 13, false) << "  " << value << '\n';
  }
  std::ostream& out_;
};

}  // namespace

// Leaves *format unchanged for an unknown name, so a default set beforehand survives.
bool ParseOutputFormat(const std::string& name, OutputFormat* format) {
  if (name == "jsonl") {
    *format = OutputFormat::Jsonl;
  } else if (name == "csv") {
    *format = OutputFormat::Csv;
  } else if (name == "table") {
    *format = OutputFormat::Table;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<ReportWriter> MakeReportWriter(OutputFormat format, std::ostream& out) {
  switch (format) {
    case OutputFormat::Jsonl:
      return std::make_unique<JsonlWriter>(out);
    case OutputFormat::Csv:
      return std::make_unique<CsvWriter>(out);
    // Table leaves the switch to reach the return below, which also gives the function a result
    // for a value outside the enumerators.
    case OutputFormat::Table:
      break;
  }
  return std::make_unique<TableWriter>(out);
}

// Quotes inside a quoted field are doubled: a"b becomes "a""b". Text without a comma, quote, CR or
// LF is returned unchanged.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace usagelog
