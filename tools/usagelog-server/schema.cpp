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

std::int64_t CloseAbandonedSessions(Database& db) {
  db.Exec("UPDATE sessions SET state = 'abandoned' WHERE state = 'open'");
  return db.Changes();
}

}  // namespace usagelog
