/*
 * Converts reports to JSON and back, checking each member on the way in. The shape of the report's
 * kind decides which field holds the value, in both directions, so the kind has to be known before
 * the value is read. Stored reports add an id, session, client and time of receipt around the same
 * form. Input of the wrong form ends in a FormError that says what was expected. Bytes that are
 * not valid UTF-8 travel as hex, so they survive the round trip.
 */
#include <usagelog/jsonform.h>

#include <climits>
#include <cstdint>

#include <usagelog/bytes.h>
#include <usagelog/enumnames.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

using json = Json;

const char* TypeName(const json& value) { return value.type_name(); }

// A value as an error message shows it: short, and never throwing.
std::string Shown(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // Keeps 77 bytes and adds three dots, so a long value takes 80 bytes in a message.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

int IntFromJson(const json& value, const std::string& what) {
  if (value.is_number_integer()) {
    // The JSON library stores parsed non-negative integers as unsigned. They are compared in that
    // type because a huge one read as signed could turn negative and slip under the limit:
    // 3000000000 is refused here, not wrapped.
    if (value.is_number_unsigned()) {
      const auto v = value.get<unsigned long long>();
      if (v <= static_cast<unsigned long long>(INT_MAX)) return static_cast<int>(v);
    } else {
      const auto v = value.get<long long>();
      if (v >= INT_MIN && v <= INT_MAX) return static_cast<int>(v);
    }
    throw FormError(what + ": expected a 32-bit integer, got " + Shown(value));
  }
  throw FormError(what + ": expected an integer, got " + std::string(TypeName(value)));
}

std::int64_t Int64FromJson(const json& value, const std::string& what) {
  if (value.is_number_integer()) {
    // A signed value already fits; only an unsigned one can exceed the 64-bit limit.
    if (!value.is_number_unsigned()) return value.get<std::int64_t>();
    const auto v = value.get<unsigned long long>();
    if (v <= static_cast<unsigned long long>(INT64_MAX)) return static_cast<std::int64_t>(v);
    throw FormError(what + ": expected a 64-bit integer, got " + Shown(value));
  }
  throw FormError(what + ": expected an integer, got " + std::string(TypeName(value)));
}

// The result refers into `object`, which has to outlive it. A member that is present but null is
// returned like any other; callers decide what null means.
const json& MemberOf(const json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw FormError(std::string("expected a \"") + name + "\" member");
  return *it;
}

json MessageToJson(const logmonitor::LogMessage& message) {
  json object = json::object();
  object["time"] = FormatTime(message.time.microseconds);
  object["severity"] = logmonitor::SeverityText(message.severity);
  object["source"] = BytesToJson(message.source);
  object["code"] = message.code;
  object["text"] = BytesToJson(message.text);
  return object;
}

// Every member is optional: a missing time becomes the current time, and other missing members
// keep the defaults of LogMessage. Unknown members are ignored.
logmonitor::LogMessage MessageFromJson(const json& value) {
  if (!value.is_object()) {
    throw FormError("message value: expected an object, got " + std::string(TypeName(value)));
  }
  logmonitor::LogMessage message;
  message.time.microseconds = NowMicros();
  if (auto it = value.find("time"); it != value.end()) {
    // The type is tested first because get<std::string> on another type throws the library's own
    // exception instead of a FormError.
    if (!it->is_string() || !ParseTime(it->get<std::string>(), &message.time.microseconds)) {
      throw FormError("message time: expected a time like 2026-12-22T17:32:06.123456Z, got " + Shown(*it));
    }
  }
  if (auto it = value.find("severity"); it != value.end()) {
    if (!it->is_string() || !logmonitor::ParseSeverity(it->get<std::string>(), &message.severity)) {
      throw FormError("message severity: expected one of Debug, Info, Warning, Error, Critical, Fatal, got " +
                      Shown(*it));
    }
  }
  if (auto it = value.find("source"); it != value.end()) message.source = BytesFromJson(*it, "message source");
  if (auto it = value.find("code"); it != value.end()) message.code = IntFromJson(*it, "message code");
  if (auto it = value.find("text"); it != value.end()) message.text = BytesFromJson(*it, "message text");
  return message;
}

// Returns its argument, so the caller can check and bind in one step.
const json& ArrayFromJson(const json& value, ReportKind kind) {
  if (!value.is_array()) {
    throw FormError(std::string(KindName(kind)) + " value: expected an array, got " + TypeName(value));
  }
  return value;
}

}  // namespace

json BytesToJson(const std::string& bytes) {
  if (IsValidUtf8(bytes)) return bytes;
  // The nested braces make an object with one member: the bytes 0x80 0x41 become {"hex": "8041"}.
  return json{{"hex", HexEncode(bytes)}};
}

std::string BytesFromJson(const json& value, const std::string& what) {
  if (value.is_string()) return value.get<std::string>();
  // The object must have "hex" as its sole member; an extra one makes the whole value invalid.
  if (value.is_object() && value.size() == 1 && value.contains("hex") && value["hex"].is_string()) {
    std::string bytes;
    if (HexDecode(value["hex"].get<std::string>(), &bytes)) return bytes;
    throw FormError(what + ": expected an even number of hex digits in \"hex\", got " + Shown(value["hex"]));
  }
  throw FormError(what + ": expected a string or {\"hex\": \"...\"}, got " + Shown(value));
}

json ValueToJson(const Report& report) {
  switch (KindShape(report.kind)) {
    case ValueShape::None:
      return nullptr;
    case ValueShape::Description:
      return BytesToJson(report.description);
    case ValueShape::Strings: {
      json array = json::array();
      for (const std::string& s : report.strings) array.push_back(BytesToJson(s));
      return array;
    }
    case ValueShape::Numbers: {
      json array = json::array();
      for (const int n : report.numbers) {
        const std::string name = NumberName(report.kind, n);
        // A number without a name is written as a number, so one array can mix names and numbers.
        // ValueFromJson accepts both.
        if (name.empty()) {
          array.push_back(n);
        } else {
          array.push_back(name);
        }
      }
      return array;
    }
    case ValueShape::Message:
      return MessageToJson(report.message);
  }
  return nullptr;
}

// The caller sets report->kind first. Only the field that belongs to that kind is written. If a
// list element is bad, the exception leaves the earlier elements in the report, so a report should
// not be used after a throw.
void ValueFromJson(const json& value, Report* report) {
  const std::string kind = KindName(report->kind);
  switch (KindShape(report->kind)) {
    case ValueShape::None:
      return;
    case ValueShape::Description:
      report->description = BytesFromJson(value, kind + " value");
      return;
    case ValueShape::Strings: {
      const json& array = ArrayFromJson(value, report->kind);
      report->strings.clear();
      for (std::size_t i = 0; i < array.size(); ++i) {
        // Messages count elements from one: a fault in array[0] is reported as "element 1".
        report->strings.push_back(BytesFromJson(array[i], kind + " element " + std::to_string(i + 1)));
      }
      return;
    }
    case ValueShape::Numbers: {
      const json& array = ArrayFromJson(value, report->kind);
      report->numbers.clear();
      for (std::size_t i = 0; i < array.size(); ++i) {
        const std::string what = kind + " element " + std::to_string(i + 1);
        int number;
        if (array[i].is_string()) {
          // ParseNumber also reads decimal text, so "7" in quotes works like a bare 7.
          if (!ParseNumber(report->kind, array[i].get<std::string>(), &number)) {
            throw FormError(what + ": expected a " + NumberWhat(report->kind) + " name (" +
                            NumberNames(report->kind) + ") or a number, got " + Shown(array[i]));
          }
        } else {
          number = IntFromJson(array[i], what);
        }
        report->numbers.push_back(number);
      }
      return;
    }
    case ValueShape::Message:
      report->message = MessageFromJson(value);
      return;
  }
}

json StoredReportToJson(const StoredReport& stored) {
  json object = json::object();
  object["id"] = stored.id;
  // Both arms are wrapped in json so that the conditional has a single type; an absent session is
  // written as null, not left out.
  object["session"] = stored.session ? json(*stored.session) : json(nullptr);
  object["client"] = stored.client ? BytesToJson(*stored.client) : json(nullptr);
  object["kind"] = KindName(stored.report.kind);
  object["received"] = FormatTime(stored.received);
  // Kinds without a value get no "value" member at all, and ReportFromJson does not ask for one.
  if (KindShape(stored.report.kind) != ValueShape::None) object["value"] = ValueToJson(stored.report);
  return object;
}

// The kind is read before the value because it decides how the value is parsed. A "value" given
// for a kind that takes none is ignored, as are unknown members.
Report ReportFromJson(const json& object) {
  if (!object.is_object()) throw FormError("expected a JSON object, got " + std::string(TypeName(object)));
  const auto kind = object.find("kind");
  if (kind == object.end()) throw FormError("expected a \"kind\" member (one of " + KindNames() + ")");
  Report report;
  if (!kind->is_string() || !ParseKind(kind->get<std::string>(), &report.kind)) {
    throw FormError("kind: expected one of " + KindNames() + ", got " + Shown(*kind));
  }
  if (KindShape(report.kind) != ValueShape::None) {
    const auto value = object.find("value");
    if (value == object.end()) {
      throw FormError(std::string(KindName(report.kind)) + ": expected a \"value\" member");
    }
    ValueFromJson(*value, &report);
  }
  return report;
}

// Reads what StoredReportToJson writes. Unlike the members of a message, "id", "session", "client"
// and "received" must all be present.
StoredReport StoredReportFromJson(const json& object) {
  StoredReport stored;
  // This comes first because it also rejects anything that is not an object, before members are
  // looked up.
  stored.report = ReportFromJson(object);
  stored.id = Int64FromJson(MemberOf(object, "id"), "id");
  if (stored.id < 1) throw FormError("id: expected a report id of 1 or more, got " + std::to_string(stored.id));
  const json& session = MemberOf(object, "session");
  // Null leaves the optional empty, the counterpart of how an absent session is written.
  if (!session.is_null()) stored.session = Int64FromJson(session, "session");
  const json& client = MemberOf(object, "client");
  if (!client.is_null()) stored.client = BytesFromJson(client, "client");
  const json& received = MemberOf(object, "received");
  if (!received.is_string() || !ParseTime(received.get<std::string>(), &stored.received)) {
    throw FormError("received: expected a time like 2026-12-22T17:32:06.123456Z, got " + Shown(received));
  }
  return stored;
}

Report ReportFromJsonText(const std::string& text) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::parse_error& e) {
    // Syntax errors become FormError too, so a caller handles malformed text and a wrong form in
    // the same way.
    throw FormError(std::string("not valid JSON: ") + e.what());
  }
  return ReportFromJson(object);
}

std::string JsonText(const json& value) {
  // Every string the forms above put in is valid UTF-8; replacing would
  // only ever guard against a caller's own strings.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace usagelog
