// What retention costs the writer: one prune step (the reports of one run
// removed in one write transaction), one incremental-vacuum step, and the
// pass that finds the sessions left empty (a read, which takes no lock),
// on a database of kReports reports of the usual sizes in kSessions
// sessions. First, in the same run, one commit of one report: a commit
// due while a step runs waits for that step, so each step's `commits`
// counter says how many commits' time it holds the writer.
//
//   prune_bench [Google Benchmark flags]
//
// Each benchmark gets a fresh database under the temporary directory;
// times are medians of a few repetitions.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "pruner.h"
#include "reportstore.h"
#include "retention.h"
#include "sqlite.h"
#include <usagelog/timetext.h>

namespace {

using usagelog::Database;
using usagelog::Pruner;
using usagelog::RetentionPolicy;
using usagelog::Statement;

constexpr int kReports = 200000;
constexpr int kSessions = 2000;

class Scratch {
 public:
  Scratch() : dir_(std::filesystem::temp_directory_path() / ("prune_bench-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new database of the store's making, filled.
  std::string Filled() {
    const std::string path = (dir_ / ("usage-" + std::to_string(++databases_) + ".db")).string();
    { usagelog::ReportStore store(path, usagelog::SyncMode::Normal); }
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    db.Exec("BEGIN");
    Statement session(db, "INSERT INTO sessions (client, registered, ended, state) VALUES (?1, ?2, ?2, 'closed')");
    for (int s = 0; s < kSessions; ++s) {
      session.BindText(1, "client-" + std::to_string(s % 50));
      session.BindText(2, "2026-12-22T17:32:06.123456Z");
      session.Step();
      session.Reset();
    }
    Statement insert(db, "INSERT INTO reports (session, kind, received, description, list) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int i = 0; i < kReports; ++i) {
      insert.BindInt(1, 1 + i / (kReports / kSessions));
      insert.BindText(3, "2026-12-22T17:32:06.123456Z");
      if (i % 3 == 0) {
        insert.BindText(2, "settings");
        insert.BindText(5, R"(["duplex=on","tray=2","colour=auto","staple=none"])");
      } else {
        insert.BindText(2, "ui-action");
        insert.BindBlob(4, "touch: Start (panel 1, job list, 12 pages)");
      }
      insert.Step();
      insert.Reset();
    }
    db.Exec("COMMIT");
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return path;
  }

 private:
  std::filesystem::path dir_;
  int databases_ = 0;
};

Scratch* scratch = nullptr;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The last commit_one figure: a step's time in commits.
double commitSeconds = 0;

void InCommits(benchmark::State& state, Clock::duration spent) {
  if (commitSeconds > 0 && state.iterations() > 0) {
    state.counters["commits"] = Seconds(spent) / static_cast<double>(state.iterations()) / commitSeconds;
  }
}

// The writer's connection, as the store sets it up.
std::unique_ptr<Database> Open(const std::string& path) {
  auto db = std::make_unique<Database>(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  db->Exec("PRAGMA synchronous = NORMAL");
  db->Exec("PRAGMA wal_autocheckpoint = 0");
  return db;
}

// The yardstick: one commit of one report on the same kind of database.
void BM_CommitOne(benchmark::State& state) {
  const std::unique_ptr<Database> writer = Open(scratch->Filled());
  Database& db = *writer;
  Statement begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
  Statement insert(db, "INSERT INTO reports (session, kind, received, description) VALUES (1, 'ui-action', ?1, ?2)");
  std::int64_t transactions = 0;
  Clock::duration spent{};
  for (auto _ : state) {
    const auto started = Clock::now();
    begin.Step();
    begin.Reset();
    insert.BindText(1, "2026-12-22T17:32:06.123456Z");
    insert.BindBlob(2, "touch: Start (panel 1, job list, 12 pages)");
    insert.Step();
    insert.Reset();
    commit.Step();
    commit.Reset();
    spent += Clock::now() - started;
    if (++transactions % 1000 == 0) {
      state.PauseTiming();
      sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      state.ResumeTiming();
    }
  }
  commitSeconds = Seconds(spent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitOne)->Name("commit_one")->Iterations(5000)->Repetitions(5)->ReportAggregatesOnly(true)
    ->UseRealTime()->Unit(benchmark::kMicrosecond);

// One step of range(0) reports, planned outside the timing.
void BM_PruneStep(benchmark::State& state) {
  const std::unique_ptr<Database> writer = Open(scratch->Filled());
  Database& db = *writer;
  RetentionPolicy policy;
  policy.before = 253402300799999999;  // 9999-12-31: every report is old
  policy.batchRows = static_cast<int>(state.range(0));
  Pruner pruner(policy);
  Clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    const std::optional<usagelog::PruneStep> step = pruner.PlanStep(db);
    state.ResumeTiming();
    if (!step) {
      state.SkipWithError("ran out of reports");
      break;
    }
    const auto started = Clock::now();
    benchmark::DoNotOptimize(pruner.ApplyStep(db, *step));
    spent += Clock::now() - started;
  }
  InCommits(state, spent);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PruneStep)->Name("prune_step")->Arg(100)->Arg(500)->Iterations(100)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One vacuum step of range(0) pages, after three quarters of the reports
// were pruned.
void BM_VacuumStep(benchmark::State& state) {
  const std::unique_ptr<Database> writer = Open(scratch->Filled());
  Database& db = *writer;
  db.Exec("DELETE FROM reports WHERE id <= " + std::to_string(kReports / 4 * 3));
  Pruner pruner{RetentionPolicy{}};
  Clock::duration spent{};
  for (auto _ : state) {
    const auto started = Clock::now();
    if (pruner.Vacuum(db, static_cast<int>(state.range(0))) == 0) {
      state.SkipWithError("ran out of free pages");
      break;
    }
    spent += Clock::now() - started;
  }
  InCommits(state, spent);
}
BENCHMARK(BM_VacuumStep)->Name("vacuum_step")->Arg(32)->Arg(256)->Iterations(10)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The read that finds the sessions left empty, after a quarter was pruned.
void BM_EmptySessions(benchmark::State& state) {
  const std::unique_ptr<Database> writer = Open(scratch->Filled());
  Database& db = *writer;
  RetentionPolicy policy;
  policy.before = 253402300799999999;
  policy.batchRows = kReports / 4;
  Pruner pruner(policy);
  pruner.ApplyStep(db, *pruner.PlanStep(db));
  for (auto _ : state) benchmark::DoNotOptimize(pruner.EmptySessions(db));
}
BENCHMARK(BM_EmptySessions)->Name("empty_sessions_pass")->Iterations(5)->Repetitions(3)
    ->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reports stored per second by 4 threads on a filled database, with and
// without retention pruning beside them: every report older than a second
// goes, checked every 100 ms (far more often than a server would), once
// the filled database's own reports are gone; and while they go (the
// backlog of a first prune).
struct Serving {
  std::shared_ptr<usagelog::ReportStore> store;
  std::unique_ptr<usagelog::Retention> retention;
};
Serving* serving = nullptr;
// Every repetition's figure, by name, for the ratios of the medians.
std::map<std::string, std::vector<double>> addedPerSecond;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void StartServing(bool prune, bool backlog) {
  serving = new Serving;
  const std::string path = scratch->Filled();
  serving->store = std::make_shared<usagelog::ReportStore>(path, usagelog::SyncMode::Normal);
  if (prune) {
    usagelog::RetentionOptions options;
    options.maxAgeMicros = 1000000;
    options.interval = std::chrono::milliseconds(100);
    serving->retention = std::make_unique<usagelog::Retention>(serving->store, path, options, [](const std::string&) {});
    // The filled database's reports are all old: measured is the steady
    // state after they went, reports going as they age.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!backlog && serving->retention->counters().reports < kReports && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
void StopServing(const benchmark::State&) {
  if (serving->retention) serving->retention->Stop();
  serving->store->Close();
  delete serving;
  serving = nullptr;
}

void BM_AddBeside(benchmark::State& state, const char* name) {
  usagelog::ReportStore& store = *serving->store;
  const std::int64_t session = store.OpenSession("bench-" + std::to_string(state.thread_index()), 1);
  usagelog::Report report;
  report.kind = usagelog::ReportKind::UiAction;
  report.description = "touch: Start (panel 1, job list, 12 pages)";
  const auto started = Clock::now();
  for (auto _ : state) store.Add(session, report, usagelog::NowMicros());
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    addedPerSecond[name].push_back(static_cast<double>(state.iterations()) * state.threads() /
                                   Seconds(Clock::now() - started));
  }
}
BENCHMARK_CAPTURE(BM_AddBeside, alone, "alone")->Name("add/no_pruning")
    ->Setup([](const benchmark::State&) { StartServing(false, false); })->Teardown(StopServing)
    ->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_CAPTURE(BM_AddBeside, pruning, "pruning")->Name("add/pruning")
    ->Setup([](const benchmark::State&) { StartServing(true, false); })->Teardown(StopServing)
    ->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK_CAPTURE(BM_AddBeside, backlog, "backlog")->Name("add/pruning_backlog")
    ->Setup([](const benchmark::State&) { StartServing(true, true); })->Teardown(StopServing)
    ->Threads(4)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Scratch theScratch;
  scratch = &theScratch;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double alone = Median(addedPerSecond["alone"]);
  if (alone > 0) {
    std::printf("stored reports per second, medians: while pruning / without %.2f, while pruning a backlog / "
                "without %.2f\n",
                Median(addedPerSecond["pruning"]) / alone, Median(addedPerSecond["backlog"]) / alone);
  }
  scratch = nullptr;
  return 0;
}
