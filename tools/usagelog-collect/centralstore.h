// CentralStore: the fleet's central PostgreSQL database, which
// usagelog-collect fills with every controller's reports.
//
// Tables (documented in tools/README.md): controllers, sessions, reports
// (keyed by controller and report id, so a report that comes twice is
// stored once), rejected (messages set aside, keyed by stream and stream
// sequence), usagelog_fleet_schema (the schema's version). Values are only
// ever bound parameters; bytes a client sent go into bytea columns as they
// are, so nothing a controller stored is refused.
//
// Connection strings follow libpq's conventions (key=value or a URI; its
// environment variables and password file apply). One thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <usagelog/fleetmessage.h>

struct pg_conn;

namespace usagelog {

class CentralError : public std::runtime_error {
 public:
  CentralError(const std::string& what, bool transient) : std::runtime_error(what), transient_(transient) {}
  // The database was away or busy: the same work may succeed later.
  bool transient() const { return transient_; }

 private:
  bool transient_;
};

struct CollectedReport {
  FleetReport report;
  std::uint64_t streamSeq = 0;
  // The message as it came, kept when it has to be set aside.
  std::string subject;
  std::string body;
};

struct RejectedMessage {
  std::string stream;
  std::uint64_t streamSeq = 0;
  std::string subject;
  std::string reason;
  std::string body;
};

// Throws CentralError (not transient) when the connection string holds a
// password: it belongs in libpq's password file or PGPASSWORD.
void CheckConnectionString(const std::string& conninfo);

class CentralStore {
 public:
  explicit CentralStore(std::string conninfo);
  ~CentralStore();
  CentralStore(const CentralStore&) = delete;
  CentralStore& operator=(const CentralStore&) = delete;

  // Connects (again) and makes the schema when missing; throws CentralError.
  void Connect();
  bool connected() const;
  // "database D as U on H", without secrets, for log lines.
  std::string Describe() const;

  // One transaction: the reports and the rejected messages. A report whose
  // key is stored already with the same content came twice and is left as
  // it is; one whose key is stored with other content (two controllers
  // given one id) is set aside in `rejected` as well. Returns how many were
  // set aside so. Throws CentralError; nothing is stored then.
  std::size_t Store(const std::vector<CollectedReport>& reports, const std::vector<RejectedMessage>& rejected,
                    const std::string& stream);

 private:
  void PrepareSchema();
  // Whether the stored report of the same key has the same content.
  bool SameAsStored(const CollectedReport& collected);
  void Exec(const std::string& sql);
  // Rows changed, or for a query the first value's text.
  std::string ExecPrepared(const char* name, const std::vector<const char*>& values, const std::vector<int>& lengths,
                           const std::vector<int>& formats);
  [[noreturn]] void Fail(const std::string& what, const char* sqlState);

  std::string conninfo_;
  pg_conn* conn_ = nullptr;
};

}  // namespace usagelog
