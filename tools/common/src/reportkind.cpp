#include <usagelog/reportkind.h>

namespace usagelog {

const std::array<ReportKindInfo, 11> kReportKinds = {{
    {ReportKind::Message, "message", ValueShape::Message},
    {ReportKind::Licenses, "licenses", ValueShape::Numbers},
    {ReportKind::Settings, "settings", ValueShape::Strings},
    {ReportKind::Accessories, "accessories", ValueShape::Numbers},
    {ReportKind::Product, "product", ValueShape::Strings},
    {ReportKind::Installation, "installation", ValueShape::Description},
    {ReportKind::Workflow, "workflow", ValueShape::Description},
    {ReportKind::UiAction, "ui-action", ValueShape::Description},
    {ReportKind::NotifyFirst, "notify-first", ValueShape::None},
    {ReportKind::NotifyLast, "notify-last", ValueShape::None},
    {ReportKind::NotifyServer, "notify-server", ValueShape::None},
}};

const char* KindName(ReportKind kind) { return kReportKinds.at(static_cast<std::size_t>(kind)).name; }

ValueShape KindShape(ReportKind kind) { return kReportKinds.at(static_cast<std::size_t>(kind)).shape; }

bool ParseKind(const std::string& name, ReportKind* kind) {
  for (const ReportKindInfo& info : kReportKinds) {
    if (name == info.name) {
      *kind = info.kind;
      return true;
    }
  }
  return false;
}

std::string KindNames() {
  std::string names;
  for (const ReportKindInfo& info : kReportKinds) {
    if (!names.empty()) names += ", ";
    names += info.name;
  }
  return names;
}

}  // namespace usagelog
