#include <usagelog/fleetmessage.h>

#include <algorithm>

namespace usagelog {

bool IsPlainToken(std::string_view text, std::size_t maxLength) {
  return !text.empty() && text.size() <= maxLength && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string ControllerIdProblem(std::string_view id) {
  if (id.empty()) return "a controller id must not be empty";
  if (id.size() > kMaxControllerIdLength) {
    return "a controller id has at most " + std::to_string(kMaxControllerIdLength) + " characters, got " +
           std::to_string(id.size());
  }
  if (!IsPlainToken(id, kMaxControllerIdLength)) return "a controller id holds only A-Z, a-z, 0-9, '_' and '-'";
  return "";
}

bool IsValidControllerId(std::string_view id) { return ControllerIdProblem(id).empty(); }

std::string ReportSubject(const std::string& prefix, const std::string& controller, ReportKind kind) {
  return prefix + "." + controller + "." + KindName(kind);
}

std::string AllReportsSubject(const std::string& prefix) { return prefix + ".>"; }

std::string ReportMessageId(const std::string& controller, std::int64_t id) {
  return controller + ":" + std::to_string(id);
}

std::string FleetReportToText(const FleetReport& report) {
  Json object = Json::object();
  object["controller"] = report.controller;
  const Json stored = StoredReportToJson(report.stored);
  for (auto it = stored.begin(); it != stored.end(); ++it) object[it.key()] = *it;
  return JsonText(object);
}

FleetReport FleetReportFromText(std::string_view text) {
  Json object;
  try {
    object = Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw FormError(std::string("not valid JSON: ") + e.what());
  }
  if (!object.is_object()) throw FormError(std::string("expected a JSON object, got ") + object.type_name());
  const auto controller = object.find("controller");
  if (controller == object.end()) throw FormError("expected a \"controller\" member");
  if (!controller->is_string()) {
    throw FormError(std::string("controller: expected a string, got ") + controller->type_name());
  }
  FleetReport report;
  report.controller = controller->get<std::string>();
  if (const std::string problem = ControllerIdProblem(report.controller); !problem.empty()) {
    throw FormError("controller: " + problem);
  }
  report.stored = StoredReportFromJson(object);
  return report;
}

}  // namespace usagelog
