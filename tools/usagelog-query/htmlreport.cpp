/*
 * Builds the usage report as one HTML string from a finished Summary. HtmlReport turns the
 * summary's lists into parallel vectors of columns, stacks and rows and passes them to small
 * helpers that return finished fragments, which it appends in page order. The per-day list feeds
 * both stacked charts, so their columns match. StackedBars and Legend escape the labels they get,
 * while Bars and Table insert theirs unchanged, so text for those two must be escaped beforehand.
 * Nothing is kept between calls; the helpers share only the constants here.
 */
#include "htmlreport.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include <usagelog/bytes.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

// Colours of the kinds (in kReportKinds order) and severities (kSeverities).
const char* const kKindColours[] = {"#d62728", "#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b",
                                    "#e377c2", "#17becf", "#bcbd22", "#7f7f7f", "#393b79"};
// Picked by the same index as kSeverities. The loops in HtmlReport run over 0 to 5, so order and
// number must change together with them.
const char* const kSeverityColours[] = {"#9e9e9e", "#1f77b4", "#f0a30a", "#d62728", "#8b0000", "#6a1b9a"};
// Colours are picked by a kind's index, so a kind added without one would read past the end of the
// array; this stops the build instead.
static_assert(sizeof kKindColours / sizeof *kKindColours == kReportKinds.size(), "a colour per kind");

// Sizes are in SVG units. With kLeft on one side and 8 on the other, a stacked chart has 960 - 56
// - 8 = 896 units for its columns.
constexpr int kChartWidth = 960;
constexpr int kLeft = 56;  // room for the axis labels
constexpr int kTop = 12;
constexpr int kPlotHeight = 220;
// Holds the column names. A stacked chart is 12 + 220 + 40 = 272 high, and the names stand at 272
// - 16 = 256.
constexpr int kBottom = 40;

// Covers the characters that matter in element text and in quoted attributes of either kind. It
// reads the source once and writes to a separate string, so the ampersand of an entity just
// written is not escaped again. Applying it twice to a text would show the entities to the reader.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A client's bytes as the page shows them.
std::string Shown(const std::string& bytes) { return Escaped(PrintableText(bytes)); }

// Coordinates with one decimal: 23.893 becomes 23.9. snprintf cuts the text at the buffer's size
// rather than writing past it.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// A round top for an axis at or above `max`: 1, 2 or 5 times a power of ten.
std::int64_t AxisTop(std::int64_t max) {
  // For a max of 137 the candidates 1, 2, 5, 10, 20, 50 and 100 are too small and 200 is returned.
  // A max of 1 or less gives 1, so the result can be used as a divisor.
  std::int64_t step = 1;
  while (true) {
    for (const std::int64_t m : {1, 2, 5}) {
      if (m * step >= max) return m * step;
    }
    step *= 10;
  }
}

// One coloured part of a stacked bar. The colour is a borrowed pointer, here into the static
// tables above, while the label is a copy of its own. A count of zero is allowed and draws
// nothing.
struct Segment {
  std::int64_t count;
  const char* colour;
  std::string label;  // of the series
};

// Stacked vertical bars, one per column, with a value axis and the first,
// middle and last column named below.
std::string StackedBars(const char* id, const char* title, const std::vector<std::string>& columns,
                        const std::vector<std::vector<Segment>>& stacks) {
  // Starting at 1 keeps the scale defined when there are no columns or all counts are zero.
  std::int64_t max = 1;
  for (const auto& stack : stacks) {
    std::int64_t sum = 0;
    // The parts stand on one another, so the scale must fit the sum of a column, not its largest
    // part.
    for (const Segment& s : stack) sum += s.count;
    max = std::max(max, sum);
  }
  const std::int64_t top = AxisTop(max);
  const int height = kTop + kPlotHeight + kBottom;
  // The share of the plot that belongs to one column; the check avoids a division by zero. Thirty
  // days give 896 / 30 = 29.9 units and bars of 23.9. A single day would give a bar of 716.8,
  // which the clamp below cuts to 48, and very many days still get bars one unit wide.
  const double slot = columns.empty() ? 0 : static_cast<double>(kChartWidth - kLeft - 8) / columns.size();
  const double width = std::clamp(slot * 0.8, 1.0, 48.0);
  std::ostringstream svg;
  svg << "<svg id=\"" << id << "\" class=\"chart\" role=\"img\" aria-label=\"" << title << "\" viewBox=\"0 0 "
      << kChartWidth << " " << height << "\" width=\"" << kChartWidth << "\" height=\"" << height
      << "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  // Whole numbers on the axis: fifths of 10, 20, 50, ... halves of 2.
  const std::int64_t step = top % 5 == 0 ? top / 5 : top % 2 == 0 ? top / 2 : top;
  // The step divides the top exactly, so the last line falls on the top itself: 200 gives 0, 40,
  // 80, 120, 160 and 200, and 1 gives 0 and 1. As the top is at least 1, the step is never zero
  // and the loop ends.
  for (std::int64_t tick = 0; tick <= top; tick += step) {
    // SVG's y grows downwards, so zero lies at 12 + 220 = 232 and the top at 12. A tick of 80
    // under a top of 200 lies at 232 - 88 = 144.
    const double y = kTop + kPlotHeight - static_cast<double>(kPlotHeight) * tick / top;
    svg << "<line class=\"grid\" x1=\"" << kLeft << "\" x2=\"" << kChartWidth - 8 << "\" y1=\"" << Number(y)
        << "\" y2=\"" << Number(y) << "\"/><text class=\"axis\" x=\"" << kLeft - 6 << "\" y=\"" << Number(y + 4)
        << "\" text-anchor=\"end\">" << tick << "</text>\n";
  }
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // Centres the bar in its slot, with the free space split evenly on both sides.
    const double x = kLeft + slot * c + (slot - width) / 2;
    double y = kTop + kPlotHeight;
    // Stacks are matched to columns by position, so there must be at least as many stacks as
    // columns. The first segment is the lowest in the bar.
    for (const Segment& s : stacks[c]) {
      if (s.count == 0) continue;
      const double h = static_cast<double>(kPlotHeight) * s.count / top;
      // A rect is placed by its upper edge, so y moves up before drawing and then serves as the
      // base of the next segment.
      y -= h;
      svg << "<rect class=\"bar\" x=\"" << Number(x) << "\" y=\"" << Number(y) << "\" width=\"" << Number(width)
          << "\" height=\"" << Number(h) << "\" fill=\"" << s.colour << "\"><title>" << Escaped(columns[c]) << ", "
          << Escaped(s.label) << ": " << s.count << "</title></rect>\n";
    }
  }
  std::vector<std::size_t> named;
  // The indexes ascend, so equal ones are neighbours and unique can drop them: one column leaves
  // 0, two columns give 0, 1, 1 and leave 0 and 1, seven give 0, 3 and 6.
  if (!columns.empty()) named = {0, columns.size() / 2, columns.size() - 1};
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (const std::size_t c : named) {
    svg << "<text class=\"axis\" x=\"" << Number(kLeft + slot * c + slot / 2) << "\" y=\"" << height - 16
        << "\" text-anchor=\"middle\">" << Escaped(columns[c]) << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

// Horizontal bars, one per row, its label on the left and its count on
// the right.
std::string Bars(const char* id, const char* title, const std::vector<std::pair<std::string, std::int64_t>>& rows,
                 const char* colour) {
  constexpr int kRow = 24;
  constexpr int kLabel = 300;
  // At least 1, since the widths below are divided by it.
  std::int64_t max = 1;
  for (const auto& row : rows) max = std::max(max, row.second);
  // An empty list keeps the height of one row, 24 + 8 = 32, as room for the word "none"; three
  // rows give 80.
  const int height = std::max<int>(kRow, static_cast<int>(rows.size()) * kRow) + 8;
  std::ostringstream svg;
  svg << "<svg id=\"" << id << "\" class=\"chart\" role=\"img\" aria-label=\"" << title << "\" viewBox=\"0 0 "
      << kChartWidth << " " << height << "\" width=\"" << kChartWidth << "\" height=\"" << height
      << "\" xmlns=\"http://www.w3.org/2000/svg\">\n";
  if (rows.empty()) svg << "<text class=\"axis\" x=\"8\" y=\"16\">none</text>\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double y = 4 + kRow * static_cast<double>(i);
    // The largest count gets 960 - 300 - 80 = 580 units, and the 80 kept back leave room for the
    // number after the bar. A count of 25 beside a largest of 100 gets 145.
    const double w = static_cast<double>(kChartWidth - kLabel - 80) * rows[i].second / max;
    // Written as it is into both the text and the title, so callers pass it escaped already.
    const std::string& label = rows[i].first;
    // A zero or tiny count still gets a bar one unit wide. The number is placed from the unrounded
    // width, 6 units beyond it.
    svg << "<text class=\"label\" x=\"" << kLabel - 8 << "\" y=\"" << Number(y + 16) << "\" text-anchor=\"end\">"
        << label << "</text><rect class=\"bar\" x=\"" << kLabel << "\" y=\"" << Number(y + 3) << "\" width=\""
        << Number(std::max(1.0, w)) << "\" height=\"" << kRow - 6 << "\" fill=\"" << colour << "\"><title>" << label
        << ": " << rows[i].second << "</title></rect><text class=\"value\" x=\"" << Number(kLabel + w + 6)
        << "\" y=\"" << Number(y + 16) << "\">" << rows[i].second << "</text>\n";
  }
  svg << "</svg>\n";
  return svg.str();
}

// Takes plain names and escapes them itself. The colour goes into a style attribute, which the
// page's Content-Security-Policy has to permit.
std::string Legend(const std::vector<std::pair<std::string, const char*>>& entries) {
  std::ostringstream html;
  html << "<p class=\"legend\">";
  for (const auto& [name, colour] : entries) {
    html << "<span><i style=\"background:" << colour << "\"></i>" << Escaped(name) << "</span> ";
  }
  html << "</p>\n";
  return html.str();
}

// A table of a name column and number columns; cells are HTML already.
std::string Table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream html;
  html << "<table><thead><tr>";
  // Class n right-aligns the columns after the first; the cells below follow the same rule so that
  // headings stand over their numbers.
  for (std::size_t i = 0; i < header.size(); ++i) html << (i == 0 ? "<th>" : "<th class=\"n\">") << header[i] << "</th>";
  html << "</tr></thead><tbody>\n";
  for (const auto& row : rows) {
    html << "<tr>";
    for (std::size_t i = 0; i < row.size(); ++i) html << (i == 0 ? "<td>" : "<td class=\"n\">") << row[i] << "</td>";
    html << "</tr>\n";
  }
  html << "</tbody></table>\n";
  return html.str();
}

// Copied whole into the page's style element. The selectors rely on classes the helpers write,
// such as grid, legend and n, so a class renamed on one side loses its look.
const char* const kStyle = R"css(
body { font: 14px/1.4 sans-serif; color: #222; margin: 24px auto; max-width: 1000px; }
h1 { font-size: 22px; margin: 0 0 4px; }
h2 { font-size: 17px; margin: 28px 0 6px; border-bottom: 1px solid #ddd; }
p.meta { color: #555; margin: 2px 0; }
svg.chart { display: block; max-width: 100%; height: auto; }
svg .grid { stroke: #e4e4e4; }
svg text { font: 11px sans-serif; fill: #444; }
p.legend span { margin-right: 12px; white-space: nowrap; }
p.legend i { display: inline-block; width: 10px; height: 10px; margin-right: 4px; }
table { border-collapse: collapse; margin: 8px 0; }
th, td { padding: 2px 10px; border-bottom: 1px solid #eee; text-align: left; }
.n { text-align: right; }
details { margin: 6px 0; }
)css";

}  // namespace

std::string HtmlReport(const Summary& summary, const std::string& database, std::int64_t generated) {
  // The text for a missing time depends on the place: an open range reads "from the start" or
  // "now", while a summary without first or last report shows a dash.
  const auto time = [](const std::optional<std::int64_t>& t, const char* none) {
    return t ? FormatTime(*t) : std::string(none);
  };
  std::ostringstream html;
  // The policy's exception for inline styles is needed by the style element here and by the colour
  // attributes in Legend; without it the page would lose both.
  html << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
          "<title>Usage report</title>\n<style>"
       << kStyle << "</style>\n</head>\n<body>\n<h1>Usage report</h1>\n";
  html << "<p class=\"meta\">Database " << Shown(database) << ", made " << FormatTime(generated) << "</p>\n";
  html << "<p class=\"meta\">Range: " << time(summary.since, "from the start") << " to "
       << time(summary.until, "now") << "; reports received " << time(summary.first, "-") << " to "
       << time(summary.last, "-") << "</p>\n";
  html << "<p class=\"meta\" id=\"totals\">" << summary.reports << " reports, " << summary.sessions
       << " sessions (open " << summary.open << ", closed " << summary.closed << ", abandoned " << summary.abandoned
       << ")</p>\n";

  std::vector<std::string> days;
  // Both run parallel to days, one stack per day, as StackedBars expects.
  std::vector<std::vector<Segment>> byKind, bySeverity;
  for (const Summary::Day& d : summary.days) {
    days.push_back(d.day);
    byKind.emplace_back();
    for (std::size_t k = 0; k < kReportKinds.size(); ++k) {
      // The index ties count, colour and name together, so a day's byKind must hold its counts in
      // kReportKinds order. Zero counts are passed on too and skipped when drawn.
      byKind.back().push_back({d.byKind[k], kKindColours[k], kReportKinds[k].name});
    }
    bySeverity.emplace_back();
    for (std::size_t s = 0; s < 6; ++s) bySeverity.back().push_back({d.bySeverity[s], kSeverityColours[s], kSeverities[s]});
  }

  html << "<h2>Reports per day by kind</h2>\n" << StackedBars("reports-per-day", "Reports per day by kind", days, byKind);
  std::vector<std::pair<std::string, const char*>> kindLegend;
  for (std::size_t k = 0; k < kReportKinds.size(); ++k) kindLegend.emplace_back(kReportKinds[k].name, kKindColours[k]);
  html << Legend(kindLegend);
  std::vector<std::vector<std::string>> kindRows;
  for (const Summary::KindCount& k : summary.byKind) kindRows.push_back({KindName(k.kind), std::to_string(k.reports)});
  // The total is the summary's own figure, not a sum of the rows above.
  kindRows.push_back({"all", std::to_string(summary.reports)});
  std::vector<std::vector<std::string>> dayRows;
  for (const Summary::Day& d : summary.days) dayRows.push_back({d.day, std::to_string(d.reports)});
  html << "<details><summary>Reports by kind and by day</summary>\n" << Table({"kind", "reports"}, kindRows)
       << Table({"day (UTC)", "reports"}, dayRows) << "</details>\n";

  std::vector<std::pair<std::string, std::int64_t>> actions;
  // Escaped here because Bars does not do it.
  for (const Summary::Count& c : summary.uiActions) actions.emplace_back(Shown(c.name), c.count);
  html << "<h2>Most frequent UI actions</h2>\n" << Bars("top-ui-actions", "Most frequent UI actions", actions, "#17becf");

  std::vector<std::pair<std::string, std::int64_t>> sessions;
  std::vector<std::vector<std::string>> clientRows;
  // One pass fills both the chart and the table, so their clients stand in the same order. The
  // chart draws sessions; the report counts appear only in the table.
  for (const Summary::ClientCount& c : summary.byClient) {
    sessions.emplace_back(Shown(c.client), c.sessions);
    clientRows.push_back({Shown(c.client), std::to_string(c.sessions), std::to_string(c.reports)});
  }
  html << "<h2>Sessions per client</h2>\n" << Bars("sessions-per-client", "Sessions per client", sessions, "#1f77b4")
       << Table({"client", "sessions", "reports"}, clientRows);

  html << "<h2>Messages by severity over time</h2>\n"
       << StackedBars("severities-over-time", "Messages per day by severity", days, bySeverity);
  std::vector<std::pair<std::string, const char*>> severityLegend;
  for (std::size_t s = 0; s < 6; ++s) severityLegend.emplace_back(kSeverities[s], kSeverityColours[s]);
  html << Legend(severityLegend);
  std::vector<std::vector<std::string>> severityRows;
  // These totals come from the summary's own list, not from adding up the days drawn in the chart.
  for (const Summary::Count& c : summary.severities) severityRows.push_back({Shown(c.name), std::to_string(c.count)});
  html << Table({"severity", "messages"}, severityRows);

  // Appends a section straight to html through the captured reference, so the order of the calls
  // is the order on the page. An empty list gives the word "none" instead of a table with only a
  // heading.
  const auto counted = [&](const char* title, const char* what, const std::vector<Summary::Count>& list) {
    std::vector<std::vector<std::string>> rows;
    for (const Summary::Count& c : list) rows.push_back({Shown(c.name), std::to_string(c.count)});
    html << "<h2>" << title << "</h2>\n" << (rows.empty() ? "<p>none</p>\n" : Table({what, "reported"}, rows));
  };
  counted("Licences", "licence", summary.licences);
  counted("Accessories", "accessory", summary.accessories);
  html << "</body>\n</html>\n";
  return html.str();
}

}  // namespace usagelog
