// The JSON form of reports: what `usagelog-query -o jsonl` prints (one
// object per line) and what `usagelog-report --batch` reads back, so that a
// dump can be replayed. The lists in the database use the same form.
//
// A stored report is an object
//   {"id":7,"session":3,"client":"ui","kind":"settings",
//    "received":"2026-12-22T17:32:06.123456Z","value":[...]}
// where "session" and "client" are null for notify-server and "value" is
//   - missing for the three notifications,
//   - a bytes form for ui-action, installation and workflow,
//   - an array of bytes forms for settings and product,
//   - an array of names or numbers for licenses and accessories (a name
//     for an enumerator, the number for any other value),
//   - {"time":…,"severity":"Info","source":…,"code":0,"text":…} for a
//     message, source and text being bytes forms.
// A bytes form is a JSON string when the bytes are valid UTF-8, and
// {"hex":"c328"} otherwise, so any bytes survive unchanged.
//
// Reading takes only "kind" and "value" and ignores every other member; in
// a message, a missing time is the current time, a missing severity Info,
// a missing code 0 and a missing source or text empty. Every error is a
// FormError saying what was expected and what came.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>
#include <usagelog/report.h>

namespace usagelog {

// Objects keep their members in the order written, so a dump reads
// id, session, client, kind, received, value.
using Json = nlohmann::ordered_json;

class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json BytesToJson(const std::string& bytes);
// `what` names the member in the error message.
std::string BytesFromJson(const Json& value, const std::string& what);

// The "value" of a report; null for a notification.
Json ValueToJson(const Report& report);
// Reads the value of report->kind into *report.
void ValueFromJson(const Json& value, Report* report);

Json StoredReportToJson(const StoredReport& stored);
Report ReportFromJson(const Json& object);
// The whole stored report: also "id" (1 or more), "session" (null or an
// integer), "client" (null or a bytes form) and "received", all required.
StoredReport StoredReportFromJson(const Json& object);
// Parses one line of JSON text and reads the report in it.
Report ReportFromJsonText(const std::string& text);

// Compact text of a JSON value made by the functions above.
std::string JsonText(const Json& value);

}  // namespace usagelog
