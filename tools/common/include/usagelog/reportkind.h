// The kinds of report the usage-log server stores, one per operation of the
// interface, and the names the tools give them.
//
// The name is what `reports.kind` holds in the database, what the report
// tool takes as its first argument and what the JSON form of a report
// carries as "kind". Used by the server, the report tool and the tests.
#pragma once

#include <array>
#include <string>

namespace usagelog {

enum class ReportKind {
  Message,
  Licenses,
  Settings,
  Accessories,
  Product,
  Installation,
  Workflow,
  UiAction,
  NotifyFirst,
  NotifyLast,
  NotifyServer,
};

// What a report of a kind carries besides its kind.
enum class ValueShape {
  None,         // the three notifications
  Description,  // a record's description: any bytes
  Strings,      // a list of strings: any bytes each
  Numbers,      // a list of enumeration values (licences, module types)
  Message,      // a log message
};

struct ReportKindInfo {
  ReportKind kind;
  const char* name;
  ValueShape shape;
};

// Every kind, in the order of the enumeration.
extern const std::array<ReportKindInfo, 11> kReportKinds;

// The name of a kind, e.g. "ui-action".
const char* KindName(ReportKind kind);
ValueShape KindShape(ReportKind kind);
// The kind of a name; false when `name` names none.
bool ParseKind(const std::string& name, ReportKind* kind);
// Every name, separated by ", ", for error messages and help texts.
std::string KindNames();

}  // namespace usagelog
