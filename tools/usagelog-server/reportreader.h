// ReportReader: read-only access to a usage-log database, for usagelog-query
// and for the tests.
//
// Opens the database read-only, so it may run while a server writes it (WAL
// readers see the last committed state). Throws DatabaseError when the file
// cannot be opened or is not a usage-log database, StoreError when a row
// cannot be read back (a row changed by hand, say).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <usagelog/report.h>

namespace usagelog {

class Database;

struct SessionRow {
  std::int64_t id = 0;
  std::string client;
  std::string registered;  // times as stored: ISO 8601 text
  std::optional<std::string> notifyFirst;
  std::optional<std::string> notifyLast;
  std::optional<std::string> ended;
  std::string state;  // open, closed or abandoned
};

// What `usagelog-query summary` and its report show: of the reports
// received in a range and the sessions registered in it.
struct Summary {
  struct KindCount {
    ReportKind kind;
    std::int64_t reports;
  };
  struct ClientCount {
    std::string client;
    std::int64_t sessions;  // registered in the range
    std::int64_t reports;   // received in the range
  };
  // A value and how often it came: a UI action, a licence, a severity.
  struct Count {
    std::string name;
    std::int64_t count;
  };
  // One UTC day ("2026-12-22") with reports.
  struct Day {
    std::string day;
    std::int64_t reports = 0;
    std::vector<std::int64_t> byKind;      // indexed like kReportKinds
    std::vector<std::int64_t> bySeverity;  // messages, indexed like kSeverities
  };
  // The range asked for; empty: open.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  // When the first and the last report of the range were received.
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::vector<KindCount> byKind;      // every kind, in the order of kReportKinds
  std::vector<ClientCount> byClient;  // by client name, byte order
  std::vector<Day> days;              // in time order
  std::vector<Count> uiActions;       // the most frequent, most first (at most kTopUiActions)
  std::vector<Count> licences;        // how many times each was reported, most first
  std::vector<Count> accessories;
  std::vector<Count> severities;      // messages by severity, in kSeverities order, then any other
  std::int64_t reports = 0;
  std::int64_t sessions = 0;
  std::int64_t open = 0;
  std::int64_t closed = 0;
  std::int64_t abandoned = 0;
};

// How many UI actions a summary lists.
constexpr std::size_t kTopUiActions = 10;
// The severities of a summary, in order.
extern const char* const kSeverities[6];

// Which reports a query selects; an empty member selects every report.
// Times are microseconds since the Unix epoch, UTC, compared with the time
// the server received the report.
struct ReportFilter {
  std::optional<std::int64_t> since;  // received at or after
  std::optional<std::int64_t> until;  // received before
  std::optional<std::string> client;  // the session's client name, byte for byte
  std::optional<ReportKind> kind;
  std::optional<std::int64_t> session;
  std::int64_t afterId = 0;  // only reports stored after this one
};

class ReportReader {
 public:
  explicit ReportReader(const std::string& path);
  ~ReportReader();

  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  // Every report in the order stored.
  void ForEachReport(const std::function<void(const StoredReport&)>& visit);
  // The reports `filter` selects, in the order stored; with `last`, only
  // the last that many of them. Each call reads one consistent state.
  // Returns the largest id of any report in that state (0 when there is
  // none), from which a caller following new reports goes on.
  std::int64_t ForEachReport(const ReportFilter& filter, std::optional<std::int64_t> last,
                             const std::function<void(const StoredReport&)>& visit);
  // The reports with an id above `after`, in the order stored, until
  // `visit` returns false. One read transaction: keep it short, as a
  // writer's checkpoint cannot restart the log past an open reader.
  void ForEachReportAfter(std::int64_t after, const std::function<bool(const StoredReport&)>& visit);
  // The highest report id stored, 0 when there is none.
  std::int64_t LastReportId();
  std::vector<StoredReport> Reports();
  std::vector<SessionRow> Sessions();
  // The summary of the reports and sessions of range.since and
  // range.until (the other members of `range` are not used).
  Summary ReadSummary(const ReportFilter& range = {});
  // Changes whenever another connection has committed since the last call;
  // a cheap check before a query for new reports.
  std::int64_t DataVersion();

 private:
  // Up to how many reports of a client -n reads through the client marks
  // (their ids are held; more are read by a scan from the newest back).
  static constexpr std::int64_t kMarkedLastMost = 100000;
  // The ids of the last `last` reports `filter` selects, newest first, read
  // through client_marks (filter.client set); empty without the table.
  std::optional<std::vector<std::int64_t>> LastIdsOfClient(const ReportFilter& filter, std::int64_t last);
  // The smallest id a report received at or after `since` can have (from
  // report_marks), lastId + 1 when there is none; 0 without marks.
  std::int64_t FirstIdSince(std::int64_t since, std::int64_t lastId);

  std::unique_ptr<Database> db_;
};

}  // namespace usagelog
