// Reports stored per second by the usage-log server with 1, 4 and 8
// concurrent client connections (default sync: WAL, synchronous=NORMAL),
// beside the same calls on a server that stores nothing, and the round trip
// of one report (the 1-client figures). At the end the ratios are printed:
//   - stored / not stored with 8 clients (aim: at least 0.7),
//   - stored with 8 clients / stored with 1 (aim: at least 3 on a machine
//     of 4 or more cores),
//   - the round trip of one stored report / one not stored,
//   - the time a 64 KiB report (logSettings of 64 strings of 1020 bytes)
//     takes to store (its round trip stored less its round trip not
//     stored) / the floor of storing its bytes: one transaction of one
//     row holding the same list text, in a loop on the store's settings
//     (aim: at most 1.5); and beside it the same over that loop with
//     SQLite's own checkpoints inside its commits.
//
//   server_bench [Google Benchmark flags]
//   server_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     ratios of the medians, the runs of both servers interleaved (on a
//     shared machine the noise of one stretch then hits both alike)
//
// Server and clients run in this process: the server registers on a fresh
// runtime directory, each client thread opens its own connection and
// session. The database is a fresh file under the temporary directory.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ulogi/ulogi.h>
#include <usagelog/reportclient.h>

#include <sqlite3.h>
#include <usagelog/jsonform.h>

#include "reportstore.h"
#include "schema.h"
#include "sqlite.h"
#include "storingserver.h"
#include "temp_runtime_dir.h"

namespace {

namespace ulogi = vorn::iface::ulogi;
using usagelog::Report;
using usagelog::ReportClient;
using usagelog::ReportKind;

// A server that answers every call and keeps nothing.
class NullSession final : public ulogi::IServerSession {
 public:
  void notifyFirst() override {}
  void logMessage(const ulogi::logmonitor::LogMessage&) override {}
  void logLicenses(const ulogi::LicenseList&) override {}
  void logSettings(const ulogi::SettingsList&) override {}
  void logAccessories(const ulogi::AccessoiryList&) override {}
  void logProductInformation(const ulogi::ProductInformationList&) override {}
  void logInstallationInformation(const ulogi::InstallationInformation&) override {}
  void logWorkflowInformation(const ulogi::WorkflowInformation&) override {}
  void logUiAction(const ulogi::UiAction&) override {}
  void notifyLast() override {}
};

class NullServer final : public ulogi::IUsagelogServer {
 public:
  std::shared_ptr<ulogi::IServerSession> registerClient(const std::string&) override {
    return std::make_shared<NullSession>();
  }
  void notifyServer() override {}
  static void Serve(std::shared_ptr<NullServer> server) { RegisterServer(std::move(server)); }
  static void Stop() { UnregisterServer(); }
};

// The server now registered: storing into a fresh database, or not.
class Servers {
 public:
  Servers() : scratch_(std::filesystem::temp_directory_path() / ("server_bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(scratch_);
  }
  ~Servers() {
    Use(Kind::None);
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
  }

  enum class Kind { None, Storing, Null };

  // Transactions and operations committed so far by the storing server.
  std::pair<double, double> Committed() const {
    if (!store_) return {0, 0};
    const auto c = store_->counters();
    return {static_cast<double>(c.batches), static_cast<double>(c.operations)};
  }

  void Use(Kind kind) {
    if (kind == current_) return;
    if (current_ == Kind::Storing) {
      storing_->Stop(5000);
      storing_.reset();
      store_->Close();
      store_.reset();
    } else if (current_ == Kind::Null) {
      NullServer::Stop();
    }
    current_ = kind;
    if (kind == Kind::Storing) {
      const std::string db = (scratch_ / ("usage-" + std::to_string(++databases_) + ".db")).string();
      store_ = std::make_shared<usagelog::ReportStore>(db, usagelog::SyncMode::Normal);
      storing_ = std::make_shared<usagelog::StoringServer>(store_);
      usagelog::StoringServer::Serve(storing_);
    } else if (kind == Kind::Null) {
      NullServer::Serve(std::make_shared<NullServer>());
    }
  }

 private:
  ::ulogi::test::TempRuntimeDir runtime_;
  std::filesystem::path scratch_;
  Kind current_ = Kind::None;
  int databases_ = 0;
  std::shared_ptr<usagelog::ReportStore> store_;
  std::shared_ptr<usagelog::StoringServer> storing_;
};

Servers* servers = nullptr;

void UseStoring(const benchmark::State&) { servers->Use(Servers::Kind::Storing); }
void UseNull(const benchmark::State&) { servers->Use(Servers::Kind::Null); }

// Each thread: its own connection and session, then one ui-action per
// iteration, as a controller reports a touch.
void BM_Report(benchmark::State& state) {
  ReportClient client("bench-" + std::to_string(state.thread_index()));
  Report report;
  report.kind = ReportKind::UiAction;
  report.description = "touch: Start (panel 1, job list, 12 pages)";
  client.Send(report);  // registers the session outside the timing
  std::pair<double, double> before{0, 0};
  for (auto _ : state) {
    if (before.first == 0 && state.thread_index() == 0) before = servers->Committed();
    client.Send(report);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Reports per transaction: how well concurrent reports were grouped.
    const std::pair<double, double> after = servers->Committed();
    const double batches = after.first - before.first;
    state.counters["per_commit"] = batches > 0 ? (after.second - before.second) / batches : 0;
  }
}

BENCHMARK(BM_Report)->Name("stored")->Setup(UseStoring)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_Report)->Name("not_stored")->Setup(UseNull)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

Report LargeReport() {
  Report report;
  report.kind = ReportKind::Settings;
  for (int i = 0; i < 64; ++i) report.strings.push_back(std::string(1020, static_cast<char>('a' + i % 26)));
  return report;
}

// One client, one 64 KiB settings report per iteration.
void BM_LargeReport(benchmark::State& state) {
  ReportClient client("bench-large");
  const Report report = LargeReport();
  client.Send(report);
  for (auto _ : state) client.Send(report);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LargeReport)->Name("stored_64KiB")->Setup(UseStoring)->UseRealTime();
BENCHMARK(BM_LargeReport)->Name("not_stored_64KiB")->Setup(UseNull)->UseRealTime();

// The floor: BEGIN IMMEDIATE, one row holding the 64 KiB report's list
// text, COMMIT, on the store's settings (WAL, synchronous=NORMAL),
// checkpoints outside the timing. With range(0) = 1, the same loop as
// SQLite keeps its log by itself (a checkpoint inside the commit that
// brings the log to 1000 pages): what storing the bytes costs for good,
// checkpoints included, shown beside the floor.
void BM_LargeFloor(benchmark::State& state) {
  const bool ownCheckpoints = state.range(0) == 1;
  using usagelog::Database;
  using usagelog::Statement;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("server_bench-floor-" + std::to_string(::getpid()) + ".db")).string();
  {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    db.Exec("PRAGMA journal_mode = WAL");
    db.Exec("PRAGMA synchronous = NORMAL");
    db.Exec(ownCheckpoints ? "PRAGMA wal_autocheckpoint = 1000" : "PRAGMA wal_autocheckpoint = 0");
    usagelog::PrepareSchema(db);
    const std::string list = usagelog::JsonText(usagelog::ValueToJson(LargeReport()));
    Statement begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
    Statement insert(db, "INSERT INTO reports (session, kind, received, list) VALUES (?1, ?2, ?3, ?4)");
    std::int64_t transactions = 0;
    for (auto _ : state) {
      begin.Step();
      begin.Reset();
      insert.BindInt(1, 1);
      insert.BindText(2, "settings");
      insert.BindText(3, "2026-12-22T17:32:06.123456Z");
      insert.BindText(4, list);
      insert.Step();
      insert.Reset();
      commit.Step();
      commit.Reset();
      if (!ownCheckpoints && ++transactions % 100 == 0) {
        state.PauseTiming();
        sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        state.ResumeTiming();
      }
    }
  }
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix, ignored);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_LargeFloor)->Name("floor_64KiB")->Arg(0)->UseRealTime();
BENCHMARK(BM_LargeFloor)->Name("floor_64KiB_sqlite_checkpoints")->Arg(1)->UseRealTime();

// Prints as usual and keeps, per run name, reports per second and the real
// time of one call: the median of the repetitions when there are several
// (--benchmark_repetitions=N), else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double perSecond = 0;
    double callTime = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      Figures& f = (median ? medians_ : singles_)[run.run_name.str()];
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) f.perSecond = items->second.value;
      f.callTime = run.GetAdjustedRealTime();
    }
  }
  Figures figure(const std::string& name) const {
    const auto median = medians_.find(name);
    if (median != medians_.end()) return median->second;
    const auto single = singles_.find(name);
    return single != singles_.end() ? single->second : Figures{};
  }

 private:
  std::map<std::string, Figures> medians_, singles_;
};

void PrintRatio(const char* what, double numerator, double denominator, const char* aim) {
  if (numerator <= 0 || denominator <= 0) return;
  std::printf("%-58s %6.2f   (aim: %s)\n", what, numerator / denominator, aim);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Servers theServers;
  servers = &theServers;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theServers.Use(Servers::Kind::None);

  auto figure = [&](const std::string& name) { return reporter.figure(name); };
  const auto stored1 = figure("stored/real_time/threads:1");
  const auto stored8 = figure("stored/real_time/threads:8");
  const auto null1 = figure("not_stored/real_time/threads:1");
  const auto null8 = figure("not_stored/real_time/threads:8");
  std::printf("\n");
  PrintRatio("stored / not stored reports per second, 8 clients", stored8.perSecond, null8.perSecond, ">= 0.7");
  PrintRatio("stored reports per second, 8 clients / 1 client", stored8.perSecond, stored1.perSecond,
             std::thread::hardware_concurrency() >= 4 ? ">= 3" : "none below 4 cores");
  PrintRatio("round trip of one report, stored / not stored", stored1.callTime, null1.callTime, "as small as can be");
  const auto storedLarge = figure("stored_64KiB/real_time");
  const auto nullLarge = figure("not_stored_64KiB/real_time");
  const auto floorLarge = figure("floor_64KiB/0/real_time");
  const auto sqliteFloorLarge = figure("floor_64KiB_sqlite_checkpoints/1/real_time");
  PrintRatio("storing a 64 KiB report / one-row commit floor of its bytes", storedLarge.callTime - nullLarge.callTime,
             floorLarge.callTime, "<= 1.5");
  PrintRatio("storing a 64 KiB report / the same with SQLite's checkpoints",
             storedLarge.callTime - nullLarge.callTime, sqliteFloorLarge.callTime, "none; for comparison");
  benchmark::Shutdown();
  servers = nullptr;
  return 0;
}
