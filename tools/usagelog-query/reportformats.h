// The output formats of usagelog-query's report listing: JSON Lines (the
// JSON form of tools/common's jsonform, one report per line), CSV (RFC 4180,
// a header line first) and a table for people.
//
// CSV columns: id, session, client, kind, received, value, message_time,
// message_severity, message_source, message_code. `value` is a record's
// description, a list's JSON array (as in the JSON form) or a message's
// text. A field that is not valid UTF-8, or holds a zero byte, is written
// as the JSON bytes form {"hex":"c328"}, so every field is text and any
// bytes can be told back. Fields with a comma, quote, CR or LF are quoted.
//
// The table shows each report on one line of printable characters
// (control characters and bytes that are not UTF-8 escaped as \n, \xNN).
//
// A writer writes to the stream it was made with; it does not flush.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <usagelog/report.h>

namespace usagelog {

enum class OutputFormat { Jsonl, Csv, Table };

// "jsonl", "csv", "table"; false for any other name.
bool ParseOutputFormat(const std::string& name, OutputFormat* format);

class ReportWriter {
 public:
  virtual ~ReportWriter() = default;
  // Before the first report (a header line for CSV and the table).
  virtual void Begin() = 0;
  virtual void Write(const StoredReport& stored) = 0;
};

std::unique_ptr<ReportWriter> MakeReportWriter(OutputFormat format, std::ostream& out);

// One CSV field: quoted when it has to be (RFC 4180).
std::string CsvField(const std::string& text);

}  // namespace usagelog
