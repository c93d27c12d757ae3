// The usage-log server's storage alone, without the runtime's connections:
// ReportStore::Add from 1, 4 and 8 threads at once, each call returning
// once its report is committed, as a session's call does. Beside the full
// server figures (server_bench) this shows how much of a stored report's
// cost is the store (commit, hand-off to the writer and back) and how
// much the connection. And the floor beneath both: one transaction of 1
// or 8 report rows on a connection of the store's settings, run in a loop
// by one thread (no hand-off; the log is checkpointed outside the timing).
//
//   store_bench [Google Benchmark flags]
//
// The database is a fresh file under the temporary directory, default sync
// (WAL, synchronous=NORMAL).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "reportstore.h"
#include "schema.h"
#include "sqlite.h"

namespace {

using usagelog::Report;
using usagelog::ReportKind;
using usagelog::ReportStore;

class Scratch {
 public:
  Scratch() : dir_(std::filesystem::temp_directory_path() / ("store_bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string NextPath() { return (dir_ / ("usage-" + std::to_string(++databases_) + ".db")).string(); }
  void Open() {
    store.reset();
    store = std::make_unique<ReportStore>(NextPath(), usagelog::SyncMode::Normal);
  }
  std::unique_ptr<ReportStore> store;

 private:
  std::filesystem::path dir_;
  int databases_ = 0;
};

Scratch* scratch = nullptr;

void OpenStore(const benchmark::State&) { scratch->Open(); }
void CloseStore(const benchmark::State&) { scratch->store.reset(); }

// Each thread: a session of its own, then one ui-action per iteration.
void BM_Add(benchmark::State& state) {
  ReportStore& store = *scratch->store;
  const std::int64_t session = store.OpenSession("bench-" + std::to_string(state.thread_index()), 1);
  Report report;
  report.kind = ReportKind::UiAction;
  report.description = "touch: Start (panel 1, job list, 12 pages)";
  const auto before = store.counters();
  for (auto _ : state) store.Add(session, report, 1'700'000'000'000'000);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    const auto after = store.counters();
    const double batches = static_cast<double>(after.batches - before.batches);
    state.counters["per_commit"] = batches > 0 ? static_cast<double>(after.operations - before.operations) / batches : 0;
  }
}

BENCHMARK(BM_Add)->Name("add")->Setup(OpenStore)->Teardown(CloseStore)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// BEGIN IMMEDIATE, range(0) inserts of a ui-action, COMMIT.
void BM_Commit(benchmark::State& state) {
  using usagelog::Database;
  using usagelog::Statement;
  Database db(scratch->NextPath(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  db.Exec("PRAGMA journal_mode = WAL");
  db.Exec("PRAGMA synchronous = NORMAL");
  db.Exec("PRAGMA wal_autocheckpoint = 0");
  usagelog::PrepareSchema(db);
  Statement begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
  Statement insert(db, "INSERT INTO reports (session, kind, received, description) VALUES (?1, ?2, ?3, ?4)");
  const int rows = static_cast<int>(state.range(0));
  std::int64_t transactions = 0;
  for (auto _ : state) {
    begin.Step();
    begin.Reset();
    for (int i = 0; i < rows; ++i) {
      insert.BindInt(1, 1);
      insert.BindText(2, "ui-action");
      insert.BindText(3, "2026-12-22T17:32:06.123456Z");
      insert.BindBlob(4, "touch: Start (panel 1, job list, 12 pages)");
      insert.Step();
      insert.Reset();
    }
    commit.Step();
    commit.Reset();
    if (++transactions % 1000 == 0) {
      state.PauseTiming();
      sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(BM_Commit)->Name("commit_rows")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Scratch theScratch;
  scratch = &theScratch;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  scratch = nullptr;
  return 0;
}
