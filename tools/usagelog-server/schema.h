// The usage-log database's schema: creating it in a new database, checking
// it in an existing one, and closing the sessions a killed server left open.
//
// Tables (documented for operators in tools/README.md):
//   sessions(id, client, registered, notify_first, notify_last, ended, state)
//   reports(id, session, kind, received, description, list, message_time,
//           message_severity, message_source, message_code, message_text)
// For the query tool's filters: report_marks(minute, first_id), the first
// report id of each minute into which the latest time received moved,
// client_marks(client, minute, first_id), each client's first report of
// each such minute (schema.cpp says why and how), and the index
// sessions_by_client. An
// existing database gets them when the server opens it; the schema version
// stays, as the tables of version 1 do not change.
// PRAGMA user_version holds the schema version, kSchemaVersion.
#pragma once

#include <cstdint>
#include <string>

#include "sqlite.h"

namespace usagelog {

constexpr int kSchemaVersion = 1;

// The file is a SQLite database but not one of ours, or of a newer schema.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Creates the schema in an empty database, or checks that an existing one
// is ours and adds the indexes it lacks. Throws SchemaError for a database
// of something else.
void PrepareSchema(Database& db);

// The minute of a received time's text, as report_marks keys it
// ("2026-12-22T17:32").
std::string MarkMinute(const std::string& received);

// Checks that an existing database is ours, without changing it.
void CheckSchema(Database& db);
// As CheckSchema, but an empty database passes too.
void CheckSchemaOrEmpty(Database& db);

// Marks every session still 'open' as 'abandoned' (its end time stays
// NULL: it is not known when the server that held it was killed). Returns
// how many there were.
std::int64_t CloseAbandonedSessions(Database& db);

}  // namespace usagelog
