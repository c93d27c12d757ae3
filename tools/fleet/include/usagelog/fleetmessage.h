// The form in which a controller's report travels on the fleet's stream,
// written by usagelog-ship and read by usagelog-collect.
//
// Subject: <prefix>.<controller>.<kind>, e.g. usagelog.ctl-7.ui-action, so
// a consumer may take one controller or one kind. Message id (the stream's
// de-duplication key): <controller>:<report id>. Body: the JSON form of the
// stored report that the dump prints, with "controller" first:
//   {"controller":"ctl-7","id":42,"session":3,"client":"panel",
//    "kind":"ui-action","received":"…","value":"touch: Copy"}
// A controller id is 1 to 64 of A-Z a-z 0-9 _ -, so it is one subject
// token and plain text in every database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <usagelog/jsonform.h>
#include <usagelog/report.h>

namespace usagelog {

constexpr std::size_t kMaxControllerIdLength = 64;

struct FleetReport {
  std::string controller;
  StoredReport stored;
};

// 1 to `maxLength` of A-Z a-z 0-9 _ -: the form of controller ids, and of
// stream and consumer names.
bool IsPlainToken(std::string_view text, std::size_t maxLength);

bool IsValidControllerId(std::string_view id);
// Why `id` is not a controller id, for error messages; empty when it is one.
std::string ControllerIdProblem(std::string_view id);

std::string ReportSubject(const std::string& prefix, const std::string& controller, ReportKind kind);
// What a consumer of every controller's reports subscribes to: <prefix>.>
std::string AllReportsSubject(const std::string& prefix);
std::string ReportMessageId(const std::string& controller, std::int64_t id);

std::string FleetReportToText(const FleetReport& report);
// Reads a message body; throws FormError saying what was wrong (not JSON,
// no or a bad "controller", a bad report).
FleetReport FleetReportFromText(std::string_view text);

}  // namespace usagelog
