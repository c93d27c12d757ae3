#include "printing.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <usagelog/bytes.h>

namespace usagelog {
namespace {

// A left-aligned first column and right-aligned number columns.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  std::string Text() const {
    std::vector<std::size_t> widths(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    std::ostringstream text;
    for (const auto& row : rows_) {
      text << " ";
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::string pad(widths[i] - Width(row[i]), ' ');
        text << " " << (i == 0 ? row[i] + pad : pad + row[i]);
      }
      text << "\n";
    }
    return text.str();
  }

 private:
  // Columns count characters, not bytes (names may be UTF-8).
  static std::size_t Width(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  }
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace

std::string SummaryText(const Summary& summary) {
  std::ostringstream text;
  Table kinds({"kind", "reports"});
  for (const Summary::KindCount& k : summary.byKind) kinds.Add({KindName(k.kind), std::to_string(k.reports)});
  kinds.Add({"all", std::to_string(summary.reports)});
  text << "reports by kind\n" << kinds.Text() << "\n";
  Table clients({"client", "sessions", "reports"});
  for (const Summary::ClientCount& c : summary.byClient) {
    clients.Add({PrintableText(c.client), std::to_string(c.sessions), std::to_string(c.reports)});
  }
  text << "reports by client\n" << clients.Text() << "\n";
  text << "sessions: " << summary.sessions << " (open " << summary.open << ", closed " << summary.closed
       << ", abandoned " << summary.abandoned << ")\n";
  return text.str();
}

}  // namespace usagelog
