#include "schema.h"

#include <string>

namespace usagelog {
namespace {

const char* const kCreateSchema = R"sql(
CREATE TABLE sessions (
  id           INTEGER PRIMARY KEY,
  client       TEXT NOT NULL,
  registered   TEXT NOT NULL,
  notify_first TEXT,
  notify_last  TEXT,
  ended        TEXT,
  state        TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'closed', 'abandoned'))
);
CREATE TABLE reports (
  id               INTEGER PRIMARY KEY,
  session          INTEGER REFERENCES sessions(id),
  kind             TEXT NOT NULL,
  received         TEXT NOT NULL,
  description      BLOB,
  list             TEXT,
  message_time     TEXT,
  message_severity TEXT,
  message_source   TEXT,
  message_code     INTEGER,
  message_text     TEXT
);
)sql";

// What usagelog-query's filters start from, made in a new database and
// added to an existing one on open. Indexes on reports would cost every
// commit a page each (one third to three quarters of the writer's rate, in
// bench/server), so instead:
//   report_marks: for each minute into which the latest time received
//     moved, the first report that moved it there; the reports received at
//     or after a time T all have ids at or above the first mark at or after
//     T's minute (exact even when the clock went back), so --since scans
//     from there. About one row per minute with reports.
//   client_marks: for each client and each minute of report_marks, the
//     first report of the client stored while that was the latest mark; so
//     all its reports of that minute lie between first_id and the next
//     mark, and --client X -n N reads only the minutes X reported in.
//   sessions_by_client: the sessions of a client, one entry per session.
const char* const kCreateMarks = R"sql(
CREATE TABLE IF NOT EXISTS report_marks (
  minute   TEXT PRIMARY KEY,
  first_id INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS client_marks (
  client   TEXT NOT NULL,
  minute   TEXT NOT NULL,
  first_id INTEGER NOT NULL,
  PRIMARY KEY (client, minute)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_by_client ON sessions(client);
)sql";

// The marks of the reports no server of this version stored: all of them
// when the tables are new, else those from the latest mark on (an earlier
// server may have written the database since; otherwise these are the few
// of the latest minute, and nothing changes). ?1 is the latest mark's
// first id, ?2 its minute ('' and 0 for none); a report's minute for its
// client is the latest mark's at its id, the latest minute received up to
// it.
const char* const kCatchUpMarks = R"sql(
INSERT OR IGNORE INTO report_marks (minute, first_id)
SELECT minute, id FROM (
  SELECT id, substr(received, 1, 16) AS minute,
         max(substr(received, 1, 16)) OVER (ORDER BY id ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS before
  FROM reports WHERE id >= ?1)
WHERE minute > max(coalesce(before, ''), ?2)
)sql";
const char* const kCatchUpClientMarks = R"sql(
INSERT OR IGNORE INTO client_marks (client, minute, first_id)
SELECT s.client, x.minute, min(x.id)
FROM (SELECT id, session,
             max(?2, max(substr(received, 1, 16)) OVER (ORDER BY id ROWS UNBOUNDED PRECEDING)) AS minute
      FROM reports WHERE id >= ?1) x
JOIN sessions s ON s.id = x.session
GROUP BY s.client, x.minute
)sql";

void CatchUpMarks(Database& db) {
  std::int64_t start = 0;
  std::string minute;
  {
    Statement latest(db, "SELECT minute, first_id FROM report_marks ORDER BY minute DESC LIMIT 1");
    if (latest.Step()) {
      minute = latest.Bytes(0);
      start = latest.Int(1);
    }
  }
  for (const char* sql : {kCatchUpMarks, kCatchUpClientMarks}) {
    Statement s(db, sql);
    s.BindInt(1, start);
    s.BindText(2, minute);
    s.Step();
  }
}

bool HasTable(Database& db, const char* name) {
  Statement statement(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  statement.BindText(1, name);
  return statement.Step() && statement.Int(0) == 1;
}

void CheckVersion(Database& db, std::int64_t version) {
  if (version != kSchemaVersion || !HasTable(db, "sessions") || !HasTable(db, "reports")) {
    throw SchemaError("'" + db.path() + "' is not a usage-log database (expected schema version " +
                      std::to_string(kSchemaVersion) + " with tables sessions and reports, found version " +
                      std::to_string(version) + ")");
  }
}

}  // namespace

void PrepareSchema(Database& db) {
  db.Exec("BEGIN IMMEDIATE");
  try {
    const std::int64_t version = db.QueryInt("PRAGMA user_version");
    if (version == 0 && db.QueryInt("SELECT count(*) FROM sqlite_schema") == 0) {
      db.Exec(kCreateSchema);
      db.Exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    } else {
      CheckVersion(db, version);
    }
    // A table made anew is filled from the first report.
    if (!HasTable(db, "report_marks") || !HasTable(db, "client_marks")) db.Exec("DROP TABLE IF EXISTS report_marks");
    db.Exec(kCreateMarks);
    CatchUpMarks(db);
    db.Exec("COMMIT");
  } catch (...) {
    db.Rollback();
    throw;
  }
}

void CheckSchema(Database& db) { CheckVersion(db, db.QueryInt("PRAGMA user_version")); }

void CheckSchemaOrEmpty(Database& db) {
  const std::int64_t version = db.QueryInt("PRAGMA user_version");
  if (version == 0 && db.QueryInt("SELECT count(*) FROM sqlite_schema") == 0) return;
  CheckVersion(db, version);
}

std::string MarkMinute(const std::string& received) { return received.substr(0, 16); }

std::int64_t CloseAbandonedSessions(Database& db) {
  db.Exec("UPDATE sessions SET state = 'abandoned' WHERE state = 'open'");
  return db.Changes();
}

}  // namespace usagelog
