/*
 * Renders a Summary either as aligned plain text or as a JSON value. SummaryText fills one Table
 * per section and appends its text once the rows are complete; SummaryJson puts much the same
 * figures under fixed keys. They share no state and differ in how they treat a client's bytes:
 * PrintableText for the terminal, BytesToJson for JSON.
 */
#include "printing.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <usagelog/bytes.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

// A left-aligned first column and right-aligned number columns.
class Table {
 public:
  // The header is stored as row 0, so it takes part in the width calculation, and Text can rely on
  // a first row being there.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  // A row may not have more cells than the header, because Text sizes its widths by the header.
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Text() const {
    // Widths need a pass over all rows before the first can be written, as a later row may hold
    // the widest cell.
    std::vector<std::size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      // Measured in characters, not bytes. The padding below must use the same measure: its
      // subtraction is unsigned and would wrap if a cell came out wider than its column.
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], CharacterCount(row[i]));
    }
    std::ostringstream text;
    for (const auto& row : rows_) {
      text << " ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Under the heading "reports", 7 wide, the cell "42" gets 5 spaces, placed before it as it
        // is a number column.
        const std::string pad(widths[i] - CharacterCount(row[i]), ' ');
        text << " " << (i == 0 ? row[i] + pad : pad + row[i]);
      }
      text << "\n";
    }
    return text.str();
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace

std::string SummaryText(const Summary& summary) {
  std::ostringstream text;
  const auto time = [](const std::optional<std::int64_t>& t) { return t ? FormatTime(*t) : std::string("-"); };
  // The line appears only if a bound was given. With only an end it reads "from the start until"
  // that time; with only a start, "from" that time "on".
  if (summary.since || summary.until) {
    text << "range: " << (summary.since ? "from " + FormatTime(*summary.since) : std::string("from the start"))
         << (summary.until ? " until " + FormatTime(*summary.until) : std::string(" on")) << "\n";
  }
  text << "reports received: " << time(summary.first) << " to " << time(summary.last) << "\n\n";
  Table kinds({"kind", "reports"});
  for (const Summary::KindCount& k : summary.byKind) kinds.Add({KindName(k.kind), std::to_string(k.reports)});
  kinds.Add({"all", std::to_string(summary.reports)});
  text << "reports by kind\n" << kinds.Text() << "\n";
  Table days({"day", "reports", "messages"});
  for (const Summary::Day& d : summary.days) {
    // The day's messages are added up from its severity counts: 2, 0 and 5 with the rest zero give
    // 7. Reports of other kinds count only in the reports column.
    std::int64_t messages = 0;
    for (const std::int64_t n : d.bySeverity) messages += n;
    days.Add({d.day, std::to_string(d.reports), std::to_string(messages)});
  }
  text << "reports by day (UTC)\n" << days.Text() << "\n";
  Table clients({"client", "sessions", "reports"});
  for (const Summary::ClientCount& c : summary.byClient) {
    clients.Add({PrintableText(c.client), std::to_string(c.sessions), std::to_string(c.reports)});
  }
  text << "reports by client\n" << clients.Text() << "\n";
  text << "sessions: " << summary.sessions << " (open " << summary.open << ", closed " << summary.closed
       << ", abandoned " << summary.abandoned << ")\n";
  // Appends to text directly, so the calls below set the order of sections. The flag says whether
  // names go through PrintableText or are printed as they are.
  const auto counts = [&](const char* title, const char* what, const char* counted,
                          const std::vector<Summary::Count>& list, bool printable) {
    Table table({what, counted});
    for (const Summary::Count& c : list) table.Add({printable ? PrintableText(c.name) : c.name, std::to_string(c.count)});
    text << "\n" << title << "\n" << table.Text();
  };
  counts("most frequent UI actions", "action", "reports", summary.uiActions, true);
  counts("licences reported", "licence", "times", summary.licences, false);
  counts("accessories reported", "accessory", "times", summary.accessories, false);
  counts("messages by severity", "severity", "messages", summary.severities, true);
  return text.str();
}

Json SummaryJson(const Summary& summary) {
  // A missing time becomes null, so the key is present either way.
  const auto time = [](const std::optional<std::int64_t>& t) { return t ? Json(FormatTime(*t)) : Json(nullptr); };
  // Counts are matched to names by position, so the vector needs an entry for each of
  // kReportKinds, in that order.
  const auto kindCounts = [](const std::vector<std::int64_t>& byKind) {
    Json kinds = Json::object();
    for (std::size_t i = 0; i < kReportKinds.size(); ++i) kinds[kReportKinds[i].name] = byKind[i];
    return kinds;
  };
  const auto severityCounts = [](const std::vector<std::int64_t>& bySeverity) {
    Json severities = Json::object();
    for (std::size_t i = 0; i < 6; ++i) severities[kSeverities[i]] = bySeverity[i];
    return severities;
  };
  Json json = Json::object();
  json["since"] = time(summary.since);
  json["until"] = time(summary.until);
  json["first"] = time(summary.first);
  json["last"] = time(summary.last);
  json["reports"] = summary.reports;
  // Only the counts are taken and the kind of an entry is not looked at, so summary.byKind must
  // list the kinds in kReportKinds order without gaps; otherwise counts would land under the wrong
  // names.
  std::vector<std::int64_t> byKind;
  for (const Summary::KindCount& k : summary.byKind) byKind.push_back(k.reports);
  json["kinds"] = kindCounts(byKind);
  // Set to an array before the loop, so a summary without days still gives an empty list.
  json["days"] = Json::array();
  for (const Summary::Day& d : summary.days) {
    json["days"].push_back(
        {{"day", d.day}, {"reports", d.reports}, {"kinds", kindCounts(d.byKind)}, {"severities", severityCounts(d.bySeverity)}});
  }
  json["clients"] = Json::array();
  for (const Summary::ClientCount& c : summary.byClient) {
    // A client's name is raw bytes and need not be valid UTF-8, which JSON text requires, hence
    // the conversion.
    json["clients"].push_back({{"client", BytesToJson(c.client)}, {"sessions", c.sessions}, {"reports", c.reports}});
  }
  json["sessions"] = {
      {"all", summary.sessions}, {"open", summary.open}, {"closed", summary.closed}, {"abandoned", summary.abandoned}};
  // The key names the member holding the name; the number is called "reports" in all three lists.
  const auto counts = [](const std::vector<Summary::Count>& list, const char* key, bool bytes) {
    Json array = Json::array();
    for (const Summary::Count& c : list) {
      array.push_back({{key, bytes ? BytesToJson(c.name) : Json(c.name)}, {"reports", c.count}});
    }
    return array;
  };
  json["ui_actions"] = counts(summary.uiActions, "action", true);
  json["licenses"] = counts(summary.licences, "name", false);
  json["accessories"] = counts(summary.accessories, "name", false);
  // An object keyed by severity name, unlike the lists above; if a name came twice, the later
  // count would replace the earlier.
  Json severities = Json::object();
  for (const Summary::Count& c : summary.severities) severities[c.name] = c.count;
  json["severities"] = severities;
  return json;
}

}  // namespace usagelog
