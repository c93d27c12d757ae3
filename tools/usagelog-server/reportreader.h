// ReportReader: read-only access to a usage-log database, for the server's
// --dump and --summary and for the tests.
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

struct Summary {
  struct KindCount {
    ReportKind kind;
    std::int64_t reports;
  };
  struct ClientCount {
    std::string client;
    std::int64_t sessions;
    std::int64_t reports;
  };
  std::vector<KindCount> byKind;  // every kind, in the order of kReportKinds
  std::vector<ClientCount> byClient;  // by client name
  std::int64_t reports = 0;
  std::int64_t sessions = 0;
  std::int64_t open = 0;
  std::int64_t closed = 0;
  std::int64_t abandoned = 0;
};

class ReportReader {
 public:
  explicit ReportReader(const std::string& path);
  ~ReportReader();

  ReportReader(const ReportReader&) = delete;
  ReportReader& operator=(const ReportReader&) = delete;

  // Every report in the order stored.
  void ForEachReport(const std::function<void(const StoredReport&)>& visit);
  std::vector<StoredReport> Reports();
  std::vector<SessionRow> Sessions();
  Summary ReadSummary();

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace usagelog
