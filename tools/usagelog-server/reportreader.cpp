/*
 * Reads a usage-log database through a read-only connection and returns its reports, its sessions
 * and summary counts. A ReportFilter becomes SQL in two halves, Where for the text and Bind for
 * the values, and ReadRow turns a joined row back into a StoredReport. The marks tables, where
 * present, turn a start time or a client into a range of ids, so that less of the reports table is
 * scanned. The filtered ForEachReport and ReadSummary each run inside one read transaction, so
 * that their queries see the same state, and roll it back when a query or the visitor throws.
 */
#include "reportreader.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

#include <usagelog/jsonform.h>
#include <usagelog/timetext.h>

#include "reportstore.h"
#include "schema.h"
#include "sqlite.h"

namespace usagelog {
namespace {

std::optional<std::string> OptionalText(const Statement& s, int column) {
  if (s.IsNull(column)) return std::nullopt;
  return s.Bytes(column);
}

// One row of the reports query below, back into a StoredReport.
StoredReport ReadRow(const Statement& s) {
  StoredReport stored;
  stored.id = s.Int(0);
  const std::string where = "report " + std::to_string(stored.id);
  // Session and client stay unset for a report stored without a session; the client also does when
  // the join finds no session row.
  if (!s.IsNull(1)) stored.session = s.Int(1);
  if (!s.IsNull(2)) stored.client = s.Bytes(2);
  if (!ParseKind(s.Bytes(3), &stored.report.kind)) {
    throw StoreError(where + ": unknown kind '" + s.Bytes(3) + "'");
  }
  if (!ParseTime(s.Bytes(4), &stored.received)) {
    throw StoreError(where + ": received time '" + s.Bytes(4) + "' is not a time");
  }
  Report& report = stored.report;
  // Errors in the value columns, such as bad JSON or a bad severity, are caught below and thrown
  // again as StoreError with the report's id, so the caller learns which row is damaged.
  try {
    // Only the columns that belong to the kind's shape are read; the report's other fields keep
    // their defaults.
    switch (KindShape(report.kind)) {
      case ValueShape::None:
        break;
      case ValueShape::Description:
        report.description = s.Bytes(5);
        break;
      case ValueShape::Strings:
      case ValueShape::Numbers:
        ValueFromJson(Json::parse(s.Bytes(6)), &report);
        break;
      case ValueShape::Message:
        if (!ParseTime(s.Bytes(7), &report.message.time.microseconds)) {
          throw FormError("message time '" + s.Bytes(7) + "' is not a time");
        }
        if (!logmonitor::ParseSeverity(s.Bytes(8), &report.message.severity)) {
          throw FormError("severity '" + s.Bytes(8) + "' is not a severity");
        }
        report.message.source = s.Bytes(9);
        report.message.code = static_cast<int>(s.Int(10));
        report.message.text = s.Bytes(11);
        break;
    }
  } catch (const std::exception& e) {
    throw StoreError(where + ": " + e.what());
  }
  return stored;
}

// ReadRow takes these columns by position, from r.id as 0 to r.message_text as 11, so a change of
// order here needs the same change there. The trailing space separates the list from the FROM that
// callers append.
const char* const kReportColumns =
    "SELECT r.id, r.session, s.client, r.kind, r.received, r.description, r.list, r.message_time, "
    "r.message_severity, r.message_source, r.message_code, r.message_text ";

// Times compare as their text, which sorts in time order only for the
// years 0000 to 9999 (the server's clock is in them); a bound outside is
// moved to the nearest end of that range.
std::string TimeBound(std::int64_t micros) {
  constexpr std::int64_t kFirst = -62167219200LL * 1000000;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799LL * 1000000 + 999999;  // 9999-12-31T23:59:59.999999Z
  return FormatTime(micros < kFirst ? kFirst : micros > kLast ? kLast : micros);
}

// The WHERE clause of a filter, its values bound by Bind in the same order.
// Only our own text goes into the SQL; every value is a parameter.
std::string Where(const ReportFilter& filter) {
  // This condition is there for every filter, so afterId takes the first parameter and the
  // optional conditions can each start with AND.
  std::string where = "WHERE r.id > ?";
  // (The session list comes from the client index, so the scan of reports
  // looks no session up.)
  if (filter.since) where += " AND r.received >= ?";
  if (filter.until) where += " AND r.received < ?";
  if (filter.kind) where += " AND r.kind = ?";
  if (filter.session) where += " AND r.session = ?";
  if (filter.client) where += " AND r.session IN (SELECT id FROM sessions WHERE client = ?)";
  return where;
}

// The tests must stand in the same order as in Where, because the placeholders are numbered by
// where they appear. With since and kind set, afterId is 1, since is 2 and kind is 3.
void Bind(const ReportFilter& filter, Statement* s) {
  int index = 0;
  s->BindInt(++index, filter.afterId);
  if (filter.since) s->BindText(++index, TimeBound(*filter.since));
  if (filter.until) s->BindText(++index, TimeBound(*filter.until));
  if (filter.kind) s->BindText(++index, KindName(*filter.kind));
  if (filter.session) s->BindInt(++index, *filter.session);
  if (filter.client) s->BindBytes(++index, *filter.client);
}

}  // namespace

// Opening read-only never creates a missing file; that ends as CannotOpen. SQLite failures and
// schema errors all leave here as DatabaseError, so callers have one type to catch.
ReportReader::ReportReader(const std::string& path) {
  try {
    db_ = std::make_unique<Database>(path, SQLITE_OPEN_READONLY);
    // A lock held by another connection is waited for up to five seconds before a query fails as
    // busy.
    db_->Exec("PRAGMA busy_timeout = 5000");
    // SQLite does not look into the file until the first real read, so a file that is no database
    // is usually noticed here and not at the open above; the check has to stay inside the try.
    CheckSchema(*db_);
  } catch (const SqliteError& e) {
    if (e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT) {
      throw DatabaseError(DatabaseError::Kind::NotADatabase,
                          "database '" + path + "' is not a database (" + e.reason() + ")");
    }
    throw DatabaseError(DatabaseError::Kind::CannotOpen, "cannot open database '" + path + "' (" + e.reason() + ")");
  } catch (const SchemaError& e) {
    throw DatabaseError(DatabaseError::Kind::NotADatabase, e.what());
  }
}

// Defined here, where Database is a complete type, as the unique_ptr needs to delete it.
ReportReader::~ReportReader() = default;

void ReportReader::ForEachReport(const std::function<void(const StoredReport&)>& visit) {
  ForEachReport(ReportFilter{}, std::nullopt, visit);
}

// Visits the matching reports in rising id order, or only the newest `last` of them, and returns
// the highest id in the table, whether or not that report matched. The id comes from the same
// snapshot as the rows, so a caller can go on from it without missing a report. The visitor runs
// inside the read transaction.
std::int64_t ReportReader::ForEachReport(const ReportFilter& filter, std::optional<std::int64_t> last,
                                         const std::function<void(const StoredReport&)>& visit) {
  const std::string from = "FROM reports r LEFT JOIN sessions s ON s.id = r.session " + Where(filter);
  std::int64_t lastId = 0;
  db_->Exec("BEGIN");
  try {
    lastId = db_->QueryInt("SELECT coalesce(max(id), 0) FROM reports");
    ReportFilter window = filter;
    // The mark only narrows the ids; the exact test on the received time stays in the WHERE
    // clause. Without marks FirstIdSince gives 0, and the -1 made of it loses to an afterId of 0
    // or more.
    if (filter.since) window.afterId = std::max(window.afterId, FirstIdSince(*filter.since, lastId) - 1);
    if (last && *last <= 0) {
      db_->Exec("COMMIT");
      return lastId;
    }
    const std::string rows = kReportColumns + std::string("FROM reports r LEFT JOIN sessions s ON s.id = r.session ");
    // For one client's last few reports, the marks lead straight to the minutes in which it
    // reported. An empty list is a valid answer and ends the call; only a missing marks table
    // falls through to the general way below.
    if (last && filter.client && *last <= kMarkedLastMost) {
      if (const auto ids = LastIdsOfClient(window, *last)) {
        Statement s(*db_, rows + "WHERE r.id = ?1");
        // The ids come newest first, so they are walked backwards to visit the oldest first.
        for (auto id = ids->rbegin(); id != ids->rend(); ++id) {
          s.BindInt(1, *id);
          if (s.Step()) visit(ReadRow(s));
          s.Reset();
        }
        db_->Exec("COMMIT");
        return lastId;
      }
    }
    if (last) {
      // The first id of the last N, so that the rows themselves are read
      // forwards and never held all at once.
      const std::string where = Where(window);
      // With matching ids 4, 7, 9 and 12 and a `last` of 3, the offset is 2 and the row found is
      // 7; afterId becomes 6, and 7, 9 and 12 are read. With fewer than `last` matches no row is
      // found, and the window stays as it is.
      Statement first(*db_, "SELECT r.id FROM reports r " + where + " ORDER BY r.id DESC LIMIT 1 OFFSET ?");
      Bind(window, &first);
      // OFFSET's placeholder follows those of the filter, so its number is their count plus one.
      // Counting question marks works because the clause holds no values, only fixed text.
      first.BindInt(static_cast<int>(std::count(where.begin(), where.end(), '?')) + 1, *last - 1);
      if (first.Step()) window.afterId = first.Int(0) - 1;
    }
    Statement s(*db_, rows + Where(window) + " ORDER BY r.id");
    Bind(window, &s);
    while (s.Step()) visit(ReadRow(s));
    db_->Exec("COMMIT");
  } catch (...) {
    db_->Rollback();
    throw;
  }
  return lastId;
}

// Visits reports with ids above `after` until the visitor returns false. There is no explicit
// transaction: the single statement holds its own snapshot while it runs, and it ends when the
// statement is destroyed.
void ReportReader::ForEachReportAfter(std::int64_t after,
                                      const std::function<bool(const StoredReport&)>& visit) {
  ReportFilter filter;
  filter.afterId = after;
  Statement s(*db_, kReportColumns + std::string("FROM reports r LEFT JOIN sessions s ON s.id = r.session ") +
                        Where(filter) + " ORDER BY r.id");
  Bind(filter, &s);
  while (s.Step()) {
    if (!visit(ReadRow(s))) break;
  }
}

std::int64_t ReportReader::LastReportId() { return db_->QueryInt("SELECT coalesce(max(id), 0) FROM reports"); }

// Holds the whole table in memory; ForEachReport passes one report at a time instead.
std::vector<StoredReport> ReportReader::Reports() {
  std::vector<StoredReport> reports;
  ForEachReport([&](const StoredReport& r) { reports.push_back(r); });
  return reports;
}

std::vector<SessionRow> ReportReader::Sessions() {
  std::vector<SessionRow> sessions;
  Statement s(*db_, "SELECT id, client, registered, notify_first, notify_last, ended, state FROM sessions ORDER BY id");
  while (s.Step()) {
    SessionRow row;
    row.id = s.Int(0);
    row.client = s.Bytes(1);
    row.registered = s.Bytes(2);
    row.notifyFirst = OptionalText(s, 3);
    row.notifyLast = OptionalText(s, 4);
    row.ended = OptionalText(s, 5);
    row.state = s.Bytes(6);
    sessions.push_back(std::move(row));
  }
  return sessions;
}

// Returns up to `last` matching ids of the client, newest first, or nullopt when the database has
// no client marks. Walks the client's minutes backwards and searches only the id range of each,
// stopping once enough are found. Call it within the caller's transaction, so that marks and
// reports agree.
std::optional<std::vector<std::int64_t>> ReportReader::LastIdsOfClient(const ReportFilter& filter, std::int64_t last) {
  if (db_->QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'client_marks'") == 0) {
    return std::nullopt;
  }
  // The filter but the client, which the join below checks per row.
  ReportFilter others = filter;
  others.client.reset();
  const std::string where = Where(others);
  const int bound = static_cast<int>(std::count(where.begin(), where.end(), '?'));
  Statement minutes(*db_, "SELECT minute, first_id FROM client_marks WHERE client = ?1 ORDER BY minute DESC");
  minutes.BindBytes(1, *filter.client);
  Statement next(*db_, "SELECT first_id FROM report_marks WHERE minute > ?1 ORDER BY minute LIMIT 1");
  // CROSS JOIN keeps the order: the minute's id range of reports first.
  Statement rows(*db_, "SELECT r.id FROM reports r CROSS JOIN sessions s ON s.id = r.session " + where +
                           " AND s.client = ? AND r.id < ? ORDER BY r.id DESC");
  std::vector<std::int64_t> ids;
  while (static_cast<std::int64_t>(ids.size()) < last && minutes.Step()) {
    // The client's reports of this minute lie from its first one to the
    // next mark.
    const std::int64_t first = minutes.Int(1);
    next.BindText(1, minutes.Bytes(0));
    // The newest minute has no later mark, so its range is open at the top.
    const std::int64_t end = next.Step() ? next.Int(0) : std::numeric_limits<std::int64_t>::max();
    next.Reset();
    // The range ends before `end`, so with an afterId of 100 and an end of 101 no id is left, and
    // older minutes lie lower still.
    if (end <= filter.afterId + 1) break;
    // One lower bound only (SQLite takes the first of several for the range).
    others.afterId = std::max(filter.afterId, first - 1);
    Bind(others, &rows);
    rows.BindBytes(bound + 1, *filter.client);
    rows.BindInt(bound + 2, end);
    while (static_cast<std::int64_t>(ids.size()) < last && rows.Step()) ids.push_back(rows.Int(0));
    // The inner loop may stop in the middle of the results when enough ids are found; the
    // statement must be reset before it can be bound for the next minute.
    rows.Reset();
  }
  return ids;
}

// Returns an id below which no report needs to be looked at for `since`; 0 means no bound is
// known. When no mark is that late it returns lastId + 1, so a table ending at 900 gives 901 and
// nothing is scanned.
std::int64_t ReportReader::FirstIdSince(std::int64_t since, std::int64_t lastId) {
  // A database no server of this version has opened has no marks: scan.
  if (db_->QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'report_marks'") == 0) return 0;
  Statement mark(*db_, "SELECT first_id FROM report_marks WHERE minute >= ?1 ORDER BY minute LIMIT 1");
  mark.BindText(1, MarkMinute(TimeBound(since)));
  return mark.Step() ? mark.Int(0) : lastId + 1;
}

// The value changes when another connection has committed to the database. It has meaning only
// when compared with an earlier value from this same connection.
std::int64_t ReportReader::DataVersion() { return db_->QueryInt("PRAGMA data_version"); }

namespace {

// The conditions of a time range over reports r, or over sessions s by
// their registration, with the values to bind in order.
struct RangeSql {
  // A condition that is true for every row, so that an unbounded range still gives a valid WHERE
  // and further conditions can be appended with AND.
  std::string reports = "1";
  std::string sessions = "1";
  std::vector<std::string> reportValues;
  std::vector<std::string> sessionValues;
};

// Uses only since and until of the filter; its kind, session, client and afterId have no effect on
// a summary. The first id is written into the SQL as a number, because the value lists hold text
// bound by position.
RangeSql RangeOf(const ReportFilter& range, std::int64_t firstId) {
  RangeSql sql;
  if (firstId > 0) sql.reports += " AND r.id >= " + std::to_string(firstId);
  if (range.since) {
    sql.reports += " AND r.received >= ?";
    sql.reportValues.push_back(TimeBound(*range.since));
    sql.sessions += " AND s.registered >= ?";
    sql.sessionValues.push_back(TimeBound(*range.since));
  }
  if (range.until) {
    sql.reports += " AND r.received < ?";
    sql.reportValues.push_back(TimeBound(*range.until));
    sql.sessions += " AND s.registered < ?";
    sql.sessionValues.push_back(TimeBound(*range.until));
  }
  return sql;
}

// A statement over one of the range's conditions, its values bound.
class RangeQuery {
 public:
  RangeQuery(Database& db, const std::string& sql, const std::vector<std::string>& values) : s_(db, sql) {
    for (std::size_t i = 0; i < values.size(); ++i) s_.BindText(static_cast<int>(i) + 1, values[i]);
  }
  Statement& operator*() { return s_; }
  Statement* operator->() { return &s_; }

 private:
  Statement s_;
};

// Gives the position in kSeverities, or 6 for a name that is not among them.
std::size_t SeverityIndex(const std::string& name) {
  for (std::size_t i = 0; i < 6; ++i) {
    if (name == kSeverities[i]) return i;
  }
  return 6;
}

// Finds the day by binary search and inserts it with zero counts where missing, which keeps the
// days sorted. An insertion can move the others, so the reference is good only until the next
// call.
Summary::Day& DayOf(Summary* summary, const std::string& day) {
  std::vector<Summary::Day>& days = summary->days;
  auto at = std::lower_bound(days.begin(), days.end(), day,
                             [](const Summary::Day& d, const std::string& name) { return d.day < name; });
  if (at == days.end() || at->day != day) {
    Summary::Day added;
    added.day = day;
    added.byKind.assign(kReportKinds.size(), 0);
    added.bySeverity.assign(6, 0);
    at = days.insert(at, std::move(added));
  }
  return *at;
}

}  // namespace

// The order fixes the index used by SeverityIndex, by each day's bySeverity and by the first six
// entries of the summary's severities.
const char* const kSeverities[6] = {"Debug", "Info", "Warning", "Error", "Critical", "Fatal"};

Summary ReportReader::ReadSummary(const ReportFilter& range) {
  Summary summary;
  summary.since = range.since;
  summary.until = range.until;
  // One read transaction, so the counts agree with each other.
  db_->Exec("BEGIN");
  try {
    const std::int64_t lastId = db_->QueryInt("SELECT coalesce(max(id), 0) FROM reports");
    const RangeSql sql = RangeOf(range, range.since ? FirstIdSince(*range.since, lastId) : 0);
    // Counts are later added at the kind's enumeration value, so kReportKinds must list the kinds
    // in enumeration order. Kinds with no reports keep their 0.
    for (const ReportKindInfo& info : kReportKinds) summary.byKind.push_back({info.kind, 0});
    // Group the scan's rows by day and kind in the database (the table
    // has them in time order), the other sums here.
    RangeQuery days(*db_,
                    "SELECT substr(r.received, 1, 10), r.kind, count(*), min(r.received), max(r.received) "
                    "FROM reports r WHERE " + sql.reports + " GROUP BY 1, 2",
                    sql.reportValues);
    std::string first, last;
    while (days->Step()) {
      ReportKind kind;
      if (!ParseKind(days->Bytes(1), &kind)) throw StoreError("reports hold an unknown kind '" + days->Bytes(1) + "'");
      const std::int64_t n = days->Int(2);
      Summary::Day& day = DayOf(&summary, days->Bytes(0));
      day.byKind[static_cast<std::size_t>(kind)] += n;
      day.reports += n;
      summary.byKind[static_cast<std::size_t>(kind)].reports += n;
      summary.reports += n;
      // The groups come back in no promised order, so the extremes are compared across all of
      // them, as text that sorts by time.
      if (first.empty() || days->Bytes(3) < first) first = days->Bytes(3);
      if (last.empty() || days->Bytes(4) > last) last = days->Bytes(4);
    }
    std::int64_t micros;
    if (!first.empty() && ParseTime(first, &micros)) summary.first = micros;
    if (!last.empty() && ParseTime(last, &micros)) summary.last = micros;

    // Per client: its sessions registered in the range, its reports in it.
    std::map<std::string, Summary::ClientCount> clients;
    RangeQuery sessionsOf(*db_, "SELECT s.client, count(*) FROM sessions s WHERE " + sql.sessions + " GROUP BY s.client",
                          sql.sessionValues);
    while (sessionsOf->Step()) clients[sessionsOf->Bytes(0)].sessions = sessionsOf->Int(1);
    // Reports without a session are left out by this join, so the clients' counts can add up to
    // less than the total. A client that reported in the range but registered before it still gets
    // an entry.
    RangeQuery byClient(*db_,
                        "SELECT s.client, count(*) FROM reports r JOIN sessions s ON s.id = r.session WHERE " +
                            sql.reports + " GROUP BY s.client",
                        sql.reportValues);
    while (byClient->Step()) clients[byClient->Bytes(0)].reports = byClient->Int(1);
    for (auto& [name, count] : clients) {
      count.client = name;
      summary.byClient.push_back(count);
    }

    RangeQuery states(*db_, "SELECT s.state, count(*) FROM sessions s WHERE " + sql.sessions + " GROUP BY s.state",
                      sql.sessionValues);
    while (states->Step()) {
      const std::string state = states->Bytes(0);
      const std::int64_t n = states->Int(1);
      // The total counts sessions of every state, including one not named below.
      summary.sessions += n;
      if (state == "open") summary.open = n;
      if (state == "closed") summary.closed = n;
      if (state == "abandoned") summary.abandoned = n;
    }

    // Actions with equal counts are ordered by description, so the cut at the limit is the same on
    // every run.
    RangeQuery actions(*db_,
                       "SELECT r.description, count(*) AS n FROM reports r WHERE " + sql.reports +
                           " AND r.kind = 'ui-action' GROUP BY r.description ORDER BY n DESC, r.description LIMIT " +
                           std::to_string(kTopUiActions),
                       sql.reportValues);
    while (actions->Step()) summary.uiActions.push_back({actions->Bytes(0), actions->Int(1)});

    // Lists hold names, or numbers for values outside the enumeration.
    RangeQuery listed(*db_,
                      "SELECT r.kind, CAST(j.value AS TEXT), count(*) AS n FROM reports r, json_each(r.list) j WHERE " +
                          sql.reports +
                          " AND r.kind IN ('licenses', 'accessories') GROUP BY r.kind, j.value ORDER BY n DESC, 2",
                      sql.reportValues);
    // json_each gives one row per list element, so a report listing three names adds to three
    // counts. The query admits just two kinds, so whatever is not licenses is accessories.
    while (listed->Step()) {
      auto& into = listed->Bytes(0) == "licenses" ? summary.licences : summary.accessories;
      into.push_back({listed->Bytes(1), listed->Int(2)});
    }

    for (const char* severity : kSeverities) summary.severities.push_back({severity, 0});
    RangeQuery messages(*db_,
                        "SELECT substr(r.received, 1, 10), r.message_severity, count(*) FROM reports r WHERE " +
                            sql.reports + " AND r.kind = 'message' GROUP BY 1, 2",
                        sql.reportValues);
    while (messages->Step()) {
      const std::string severity = messages->Bytes(1);
      const std::int64_t n = messages->Int(2);
      const std::size_t index = SeverityIndex(severity);
      if (index < 6) {
        DayOf(&summary, messages->Bytes(0)).bySeverity[index] += n;
        summary.severities[index].count += n;
      } else {
        // Unknown severities are added after the six fixed ones, under their stored name, and
        // count in the totals but not in the day's columns.
        auto other = std::find_if(summary.severities.begin() + 6, summary.severities.end(),
                                  [&](const Summary::Count& c) { return c.name == severity; });
        if (other == summary.severities.end()) other = summary.severities.insert(other, {severity, 0});
        other->count += n;
      }
    }
    db_->Exec("COMMIT");
  } catch (...) {
    db_->Rollback();
    throw;
  }
  return summary;
}

}  // namespace usagelog
