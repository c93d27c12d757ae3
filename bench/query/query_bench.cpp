// How fast usagelog-query's reader answers on a large database: 10 million
// reports over 90 days from 20 clients (sessions of 200 reports, eight at a
// time), and one rare client whose one long session reported every 10 000th
// report. Measured, each through ReportReader and the JSON Lines writer
// into a stream that discards:
//   - since_last_hour: --since of the last hour (about 4 600 reports),
//   - client_last_100: --client client-07 -n 100,
//   - rare_client_last_100: --client rare -n 100 (its reports far apart),
//   - since_last_hour_of_client: both filters.
// The aim is under 100 ms for the first two. Beside them the plain scan of
// every report (scan_all_ids), the cost the marks spare.
//
//   query_bench [--db PATH] [Google Benchmark flags]
//
// The database (default: query_bench-10M.db in the temporary directory) is
// made when missing, in one transaction straight through SQLite (about half
// a minute, 1.1 GB), then marked by opening it as the server does (which
// shows what adding the marks to an existing database costs). Kept for
// the next run; delete it to start anew.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <streambuf>
#include <string>

#include <usagelog/timetext.h>

#include "reportformats.h"
#include "reportreader.h"
#include "reportstore.h"
#include "sqlite.h"

namespace {

using namespace usagelog;

constexpr std::int64_t kReports = 10'000'000;
constexpr int kClients = 20;
constexpr std::int64_t kPerSession = 200;
constexpr std::int64_t kRareEvery = 10'000;
constexpr std::int64_t kSpan = 90LL * 86400 * 1000000;
const char* const kEnd = "2026-12-24T00:00:00Z";

std::string gDatabase;

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void MakeDatabase(const std::string& path) {
  std::int64_t end;
  ParseTime(kEnd, &end);
  const std::int64_t start = end - kSpan;
  const auto began = std::chrono::steady_clock::now();
  ReportStore(path, SyncMode::Normal).Close();  // the schema, as the server makes it
  {
    Database db(path, SQLITE_OPEN_READWRITE);
    db.Exec("DROP TABLE report_marks");  // made again below, as for an older database
    db.Exec("PRAGMA synchronous = OFF");
    db.Exec("BEGIN");
    const std::int64_t sessions = kReports / kPerSession;
    Statement session(db, "INSERT INTO sessions (id, client, registered, ended, state) VALUES (?1, ?2, ?3, ?3, 'closed')");
    for (std::int64_t s = 1; s <= sessions; ++s) {
      session.BindInt(1, s);
      session.BindText(2, "client-" + std::string(s % kClients < 10 ? "0" : "") + std::to_string(s % kClients));
      session.BindText(3, FormatTime(start + kSpan * (s - 1) / sessions));
      session.Step();
      session.Reset();
    }
    const std::int64_t rare = sessions + 1;
    session.BindInt(1, rare);
    session.BindText(2, "rare");
    session.BindText(3, FormatTime(start));
    session.Step();
    Statement report(db, "INSERT INTO reports (id, session, kind, received, description) VALUES (?1, ?2, 'ui-action', ?3, ?4)");
    std::uint64_t random = 88172645463325252ULL;
    for (std::int64_t i = 0; i < kReports; ++i) {
      random ^= random << 13;
      random ^= random >> 7;
      random ^= random << 17;
      // Eight sessions report at once: one of the latest eight.
      std::int64_t s = i / kPerSession + 1 - static_cast<std::int64_t>(random % 8);
      if (s < 1) s = 1;
      if (i % kRareEvery == kRareEvery - 1) s = rare;
      report.BindInt(1, i + 1);
      report.BindInt(2, s);
      report.BindText(3, FormatTime(start + kSpan / kReports * i));
      report.BindBlob(4, "touch: Start (panel 1, job list, 12 pages)");
      report.Step();
      report.Reset();
    }
    db.Exec("COMMIT");
  }
  std::printf("made %lld reports in %.1f s\n", static_cast<long long>(kReports), Seconds(began));
  const auto marking = std::chrono::steady_clock::now();
  ReportStore(path, SyncMode::Normal).Close();
  std::printf("marked them on open (as for a database of an earlier server) in %.1f s\n", Seconds(marking));
}

void Query(benchmark::State& state, const ReportFilter& filter, std::optional<std::int64_t> last) {
  ReportReader reader(gDatabase);
  NullBuffer discard;
  std::ostream out(&discard);
  const auto writer = MakeReportWriter(OutputFormat::Jsonl, out);
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    reader.ForEachReport(filter, last, [&](const StoredReport& stored) {
      writer->Write(stored);
      ++rows;
    });
  }
  state.counters["reports"] = static_cast<double>(rows);
}

std::int64_t EndMinus(std::int64_t micros) {
  std::int64_t end;
  ParseTime(kEnd, &end);
  return end - micros;
}

void BM_SinceLastHour(benchmark::State& state) {
  ReportFilter filter;
  filter.since = EndMinus(3600LL * 1000000);
  Query(state, filter, std::nullopt);
}

void BM_ClientLast100(benchmark::State& state) {
  ReportFilter filter;
  filter.client = "client-07";
  Query(state, filter, 100);
}

void BM_RareClientLast100(benchmark::State& state) {
  ReportFilter filter;
  filter.client = "rare";
  Query(state, filter, 100);
}

void BM_SinceLastHourOfClient(benchmark::State& state) {
  ReportFilter filter;
  filter.since = EndMinus(3600LL * 1000000);
  filter.client = "client-07";
  Query(state, filter, std::nullopt);
}

void BM_ScanAllIds(benchmark::State& state) {
  Database db(gDatabase, SQLITE_OPEN_READONLY);
  for (auto _ : state) benchmark::DoNotOptimize(db.QueryInt("SELECT count(*) FROM reports WHERE +received >= 'x'"));
}

BENCHMARK(BM_SinceLastHour)->Name("since_last_hour")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientLast100)->Name("client_last_100")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RareClientLast100)->Name("rare_client_last_100")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SinceLastHourOfClient)->Name("since_last_hour_of_client")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanAllIds)->Name("scan_all_ids")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  gDatabase = (std::filesystem::temp_directory_path() / "query_bench-10M.db").string();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--db") == 0) {
      gDatabase = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!std::filesystem::exists(gDatabase)) MakeDatabase(gDatabase);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
