/*
 * Writes batches of fleet reports into PostgreSQL through libpq, each batch in one transaction.
 * Connect has to come first: it opens the session, checks or creates the tables and prepares the
 * named statements that Store then runs by name. Params carries the bound values from a report to
 * ExecPrepared. Errors from the server pass through Fail, which turns the SQLSTATE and the
 * connection's state into a CentralError marked transient or not; callers use that mark to choose
 * between trying again and giving up on the work.
 */
#include "centralstore.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include <usagelog/jsonform.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

// Compared for equality with the version found in the database, so raising it makes this collector
// refuse databases made with the earlier number.
constexpr int kSchemaVersion = 1;
// Serialises schema creation among collectors starting together.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7524617)";

// Sent as one string inside PrepareSchema's transaction, so a failure in a later table also undoes
// the earlier ones. Columns for bytes from clients are bytea because text refuses NUL bytes and
// invalid encodings. The foreign keys to controllers mean that a controller's row must be there
// before its sessions and reports.
constexpr const char* kSchema = R"sql(
CREATE TABLE usagelog_fleet_schema (version integer NOT NULL);
CREATE TABLE controllers (
  id text PRIMARY KEY,
  first_collected timestamptz NOT NULL DEFAULT now(),
  last_collected timestamptz NOT NULL DEFAULT now());
CREATE TABLE sessions (
  controller text NOT NULL REFERENCES controllers (id),
  id bigint NOT NULL,
  client bytea NOT NULL,
  PRIMARY KEY (controller, id));
CREATE TABLE reports (
  controller text NOT NULL REFERENCES controllers (id),
  id bigint NOT NULL,
  session bigint,
  kind text NOT NULL,
  received text NOT NULL,
  value text,
  description bytea,
  message_time text,
  message_severity text,
  message_source bytea,
  message_code integer,
  message_text bytea,
  stream_seq bigint NOT NULL,
  collected timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (controller, id));
CREATE TABLE rejected (
  stream text NOT NULL,
  stream_seq bigint NOT NULL,
  subject text NOT NULL,
  reason text NOT NULL,
  body bytea NOT NULL,
  rejected timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (stream, stream_seq));
)sql";

// A statement's name is both its handle on the server and the word that ExecPrepared puts into its
// error text.
struct Prepared {
  const char* name;
  const char* sql;
};
// The $n numbers are the order in which the callers fill Params, so a change here needs the same
// change there. ON CONFLICT matters for more than duplicates: a plain key violation would abort
// the whole transaction. The "controller" upsert updates its row and so holds it until commit; two
// collectors that take the same controllers in opposite order can deadlock, which comes back as
// 40P01 and counts as transient. "same" uses IS NOT DISTINCT FROM because value may be NULL, and
// NULL = NULL is not true.
constexpr Prepared kStatements[] = {
    {"controller", "INSERT INTO controllers (id) VALUES ($1) ON CONFLICT (id) DO UPDATE SET last_collected = now()"},
    {"session", "INSERT INTO sessions (controller, id, client) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING"},
    {"report",
     "INSERT INTO reports (controller, id, session, kind, received, value, description, message_time, "
     "message_severity, message_source, message_code, message_text, stream_seq) "
     "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT DO NOTHING"},
    {"same",
     "SELECT (kind = $3 AND received = $4 AND value IS NOT DISTINCT FROM $5)::text FROM reports "
     "WHERE controller = $1 AND id = $2"},
    {"rejected",
     "INSERT INTO rejected (stream, stream_seq, subject, reason, body) VALUES ($1, $2, $3, $4, $5) "
     "ON CONFLICT DO NOTHING"},
};

// Error classes after which the same work may succeed: connection
// exceptions, the server shutting down, serialization and deadlock,
// insufficient resources, operator intervention.
bool IsTransient(const char* sqlState) {
  if (sqlState == nullptr) return true;  // no answer at all: the connection went
  // Only the first two characters, the class, decide: 40P01 (deadlock) matches "40" and is
  // transient, while 23505 (unique violation) matches none and is not.
  const std::string state(sqlState);
  for (const char* prefix : {"08", "57", "40", "53", "58"}) {
    if (state.compare(0, 2, prefix) == 0) return true;
  }
  return false;
}

// Parameters of one statement, kept alive until it runs.
class Params {
 public:
  // Text goes in format 0, so libpq reads up to the terminating NUL and the server converts it to
  // the column's type; that is how numbers are passed as well.
  void Text(std::string value) { Add(std::move(value), 0); }
  // Format 1 is binary: the length counts, and NUL bytes go through.
  void Bytes(std::string value) { Add(std::move(value), 1); }
  void Null() {
    // The empty string is a placeholder that keeps the three vectors the same length; nulls_ is
    // what tells NULL from an empty value.
    values_.emplace_back();
    nulls_.push_back(true);
    formats_.push_back(0);
  }
  void OptionalText(const std::optional<std::string>& value) {
    if (value) {
      Text(*value);
    } else {
      Null();
    }
  }
  template <class T>
  void Optional(const std::optional<T>& value) {
    if (value) {
      Text(std::to_string(*value));
    } else {
      Null();
    }
  }
  // The pointers lead into values_, so take them only after the last Add, and keep the Params
  // alive until the statement has run. A later Add may move the strings and leave the pointers
  // dangling.
  std::vector<const char*> Values() const {
    std::vector<const char*> values;
    for (std::size_t i = 0; i < values_.size(); ++i) values.push_back(nulls_[i] ? nullptr : values_[i].data());
    return values;
  }
  std::vector<int> Lengths() const {
    std::vector<int> lengths;
    for (const std::string& v : values_) lengths.push_back(static_cast<int>(v.size()));
    return lengths;
  }
  const std::vector<int>& Formats() const { return formats_; }

 private:
  // Every parameter adds one entry to each vector, so index i is parameter $i+1 in all three.
  void Add(std::string value, int format) {
    values_.push_back(std::move(value));
    nulls_.push_back(false);
    formats_.push_back(format);
  }
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> formats_;
};

// The value column: the JSON form's value, lossless for any bytes; none for
// a notification.
std::optional<std::string> ValueColumn(const Report& report) {
  if (KindShape(report.kind) == ValueShape::None) return std::nullopt;
  return JsonText(ValueToJson(report));
}

// Fills $1 to $13 of the "report" statement in order. Each branch must add the same number of
// parameters whatever the report's shape: one for description ($7) and five for the message
// columns ($8 to $12), which puts the stream sequence at $13.
Params ReportParams(const CollectedReport& collected) {
  const FleetReport& fleet = collected.report;
  const StoredReport& stored = fleet.stored;
  const Report& report = stored.report;
  Params p;
  p.Text(fleet.controller);
  p.Text(std::to_string(stored.id));
  p.Optional(stored.session);
  p.Text(KindName(report.kind));
  p.Text(FormatTime(stored.received));
  const ValueShape shape = KindShape(report.kind);
  p.OptionalText(ValueColumn(report));
  if (shape == ValueShape::Description) {
    p.Bytes(report.description);
  } else {
    p.Null();
  }
  if (shape == ValueShape::Message) {
    p.Text(FormatTime(report.message.time.microseconds));
    p.Text(logmonitor::SeverityText(report.message.severity));
    p.Bytes(report.message.source);
    p.Text(std::to_string(report.message.code));
    p.Bytes(report.message.text);
  } else {
    // Stands for time, severity, source, code and text of the message.
    for (int i = 0; i < 5; ++i) p.Null();
  }
  p.Text(std::to_string(collected.streamSeq));
  return p;
}

}  // namespace

// Only parses the string and connects to nothing. PQconninfoParse reports what the string itself
// sets and does not fill in the environment, so a password in PGPASSWORD does not trip the check.
// An empty string passes.
void CheckConnectionString(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    // Copied before PQfreemem releases libpq's text.
    const std::string why = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw CentralError("the PostgreSQL connection string is not valid: " + why, false);
  }
  bool password = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0') password = true;
  }
  // Freed ahead of the throw below, which would otherwise leak the list.
  PQconninfoFree(options);
  if (password) {
    throw CentralError("the PostgreSQL connection string holds a password; put it in a password file "
                       "(passfile=FILE or PGPASSFILE) or PGPASSWORD instead",
                       false);
  }
}

// Keeps the string only; the first connection is made by Connect.
CentralStore::CentralStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

CentralStore::~CentralStore() {
  if (conn_ != nullptr) PQfinish(conn_);
}

// Reports what libpq knows so far: a server that went away shows here only after a command on the
// connection has failed.
bool CentralStore::connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }

std::string CentralStore::Describe() const {
  if (conn_ == nullptr) return "(not connected)";
  return std::string("database '") + PQdb(conn_) + "' as '" + PQuser(conn_) + "' on " + PQhost(conn_);
}

void CentralStore::Connect() {
  if (conn_ != nullptr) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  conn_ = PQconnectdb(conninfo_.c_str());
  if (conn_ == nullptr) throw CentralError("cannot connect to PostgreSQL: out of memory", true);
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string why = PQerrorMessage(conn_);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    // libpq hands out a connection object even when connecting failed, and it has to be finished
    // too. The message is copied first because it belongs to that object.
    PQfinish(conn_);
    conn_ = nullptr;
    throw CentralError("cannot connect to PostgreSQL: " + why, true);
  }
  // The tables come before the statements, since the server checks a statement against them when
  // it is prepared. Prepared statements live only as long as their session, so each Connect
  // prepares them anew.
  PrepareSchema();
  for (const Prepared& statement : kStatements) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQprepare(conn_, statement.name, statement.sql, 0, nullptr),
                                                         PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      Fail(std::string("cannot prepare ") + statement.name, PQresultErrorField(result.get(), PG_DIAG_SQLSTATE));
    }
  }
}

void CentralStore::PrepareSchema() {
  Exec("BEGIN");
  try {
    // Taken before looking, so that a collector that had to wait sees the tables the first one
    // committed instead of creating them again. The lock ends with the transaction, hence no
    // unlock.
    Exec(kSchemaLock);
    std::unique_ptr<PGresult, decltype(&PQclear)> tables(
        PQexec(conn_,
               "SELECT to_regclass('usagelog_fleet_schema') IS NOT NULL, to_regclass('reports') IS NOT NULL"),
        PQclear);
    if (PQresultStatus(tables.get()) != PGRES_TUPLES_OK) {
      Fail("cannot look at the schema", PQresultErrorField(tables.get(), PG_DIAG_SQLSTATE));
    }
    const bool ours = std::strcmp(PQgetvalue(tables.get(), 0, 0), "t") == 0;
    const bool reports = std::strcmp(PQgetvalue(tables.get(), 0, 1), "t") == 0;
    // Three cases: a version table means the schema is checked below; no version table but a
    // reports table means somebody else's database; neither means it is created.
    if (!ours && reports) {
      throw CentralError("the database has a table 'reports' that usagelog-collect did not make; use another database",
                         false);
    }
    if (!ours) {
      Exec(kSchema);
      Exec("INSERT INTO usagelog_fleet_schema VALUES (" + std::to_string(kSchemaVersion) + ")");
    } else {
      std::unique_ptr<PGresult, decltype(&PQclear)> version(PQexec(conn_, "SELECT max(version) FROM usagelog_fleet_schema"),
                                                            PQclear);
      if (PQresultStatus(version.get()) != PGRES_TUPLES_OK) {
        Fail("cannot read the schema version", PQresultErrorField(version.get(), PG_DIAG_SQLSTATE));
      }
      // An empty version table makes max() NULL, which libpq returns as an empty string; atoi
      // turns that into 0, and the check below refuses it.
      const int found = std::atoi(PQgetvalue(version.get(), 0, 0));
      if (found != kSchemaVersion) {
        throw CentralError("the central schema is version " + std::to_string(found) + ", this collector knows " +
                               std::to_string(kSchemaVersion),
                           false);
      }
    }
    Exec("COMMIT");
  } catch (...) {
    // Without a connection there is nothing to send, and the server drops the open transaction
    // itself. The result of the rollback is ignored so that the first error is the one thrown on.
    if (connected()) PQclear(PQexec(conn_, "ROLLBACK"));
    throw;
  }
}

std::size_t CentralStore::Store(const std::vector<CollectedReport>& reports,
                                const std::vector<RejectedMessage>& rejected, const std::string& stream) {
  if (!connected()) throw CentralError("not connected to PostgreSQL", true);
  // Clashes found on the way; they are written with the rejected messages before the same commit.
  std::vector<RejectedMessage> clashes;
  Exec("BEGIN");
  try {
    // These sets save repeated statements within a batch: 500 reports from one controller upsert
    // its row once.
    std::set<std::string> controllers;
    std::set<std::pair<std::string, std::int64_t>> sessions;
    for (const CollectedReport& collected : reports) {
      const FleetReport& fleet = collected.report;
      if (controllers.insert(fleet.controller).second) {
        Params p;
        p.Text(fleet.controller);
        ExecPrepared("controller", p.Values(), p.Lengths(), p.Formats());
      }
      const StoredReport& stored = fleet.stored;
      // The first report to name a session supplies its client; a session row that exists already
      // is left unchanged.
      if (stored.session && sessions.insert({fleet.controller, *stored.session}).second) {
        Params p;
        p.Text(fleet.controller);
        p.Text(std::to_string(*stored.session));
        // The client column is NOT NULL, so an absent client is stored as empty bytes.
        p.Bytes(stored.client.value_or(""));
        ExecPrepared("session", p.Values(), p.Lengths(), p.Formats());
      }
      const Params p = ReportParams(collected);
      // "0" means that the key was there before, from an earlier batch or from earlier in this
      // one, since a transaction sees its own rows. Only then is the second query spent: the same
      // content is skipped, other content becomes a clash.
      if (ExecPrepared("report", p.Values(), p.Lengths(), p.Formats()) == "0" && !SameAsStored(collected)) {
        clashes.push_back({stream, collected.streamSeq, collected.subject,
                           "controller '" + fleet.controller + "' has a report " + std::to_string(stored.id) +
                               " stored already with other content; do two controllers share this id?",
                           collected.body});
      }
    }
    const std::vector<RejectedMessage>* lists[] = {&rejected, &clashes};
    // Both lists use the key of stream and sequence, so a rejected message that is delivered again
    // adds no second row.
    for (const std::vector<RejectedMessage>* list : lists) {
      for (const RejectedMessage& message : *list) {
      Params p;
      p.Text(message.stream);
      p.Text(std::to_string(message.streamSeq));
      p.Text(message.subject);
      p.Text(message.reason);
      p.Bytes(message.body);
      ExecPrepared("rejected", p.Values(), p.Lengths(), p.Formats());
      }
    }
    Exec("COMMIT");
  } catch (...) {
    if (connected()) PQclear(PQexec(conn_, "ROLLBACK"));
    throw;
  }
  // Counts the clashes alone; the caller knows how many messages it passed in as rejected.
  return clashes.size();
}

// Compares kind, received and value only; a difference in session or stream sequence does not make
// a clash. The sequence has to stay out, because a report published twice gets a new one.
bool CentralStore::SameAsStored(const CollectedReport& collected) {
  // controller, id, kind, received, value of the insert's parameters.
  Params p;
  p.Text(collected.report.controller);
  p.Text(std::to_string(collected.report.stored.id));
  p.Text(KindName(collected.report.stored.report.kind));
  p.Text(FormatTime(collected.report.stored.received));
  p.OptionalText(ValueColumn(collected.report.stored.report));
  // The ::text cast in the statement yields "true" or "false"; an uncast boolean would arrive as
  // "t", as in PrepareSchema.
  return ExecPrepared("same", p.Values(), p.Lengths(), p.Formats()) == "true";
}

void CentralStore::Exec(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_, sql.c_str()), PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // Both outcomes are fine because the lock is a SELECT and returns a row, while BEGIN, COMMIT and
  // the schema return none.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Fail("statement failed", result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
}

std::string CentralStore::ExecPrepared(const char* name, const std::vector<const char*>& values,
                                const std::vector<int>& lengths, const std::vector<int>& formats) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(
      PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), lengths.data(), formats.data(), 0),
      PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // The text is copied into the returned string before the result that owns it is cleared.
  if (status == PGRES_TUPLES_OK) return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
  if (status != PGRES_COMMAND_OK) {
    Fail(std::string("cannot store ") + name, result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr);
  }
  // The count comes as text, such as "1" for an inserted row or "0" when ON CONFLICT skipped it.
  return PQcmdTuples(result.get());
}

// Has to run before another command on the connection, which would replace the message. sqlState
// points into the caller's result, which lives until the throw unwinds it.
void CentralStore::Fail(const std::string& what, const char* sqlState) {
  std::string why = PQerrorMessage(conn_);
  while (!why.empty() && why.back() == '\n') why.pop_back();
  // A lost connection counts as transient whatever the SQLSTATE says.
  const bool transient = IsTransient(sqlState) || PQstatus(conn_) != CONNECTION_OK;
  throw CentralError("PostgreSQL: " + what + ": " + why, transient);
}

}  // namespace usagelog
