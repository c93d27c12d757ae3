// The fleet's throughput and the shipper's cost to its controller, on the
// local back end of scripts/fleet (three NATS nodes, R3 stream, PostgreSQL
// on a Unix socket), all on this machine:
//   - to_central: reports per second from one controller's database to the
//     central PostgreSQL through the stream. Each iteration makes a
//     database of 10,000 reports outside the timing, then times
//     usagelog-ship from its start until the running usagelog-collect has
//     stored the last of them.
//   - stored/without_shipper, stored/with_shipper: reports stored per
//     second by the controller's server (4 client connections, as
//     server_bench), alone and while a usagelog-ship reads its database and
//     ships each report as it is committed (to a stream of its own with one
//     replica, which no collector drains: the brokers run on this machine
//     too, but not on a controller, so their replication should weigh on
//     the figure as little as can be). The ratio is printed: aim at least
//     0.95.
//
//   fleet_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//     medians, the with and without runs interleaved (on a shared machine
//     the noise of one stretch then hits both alike)
//
// Skips everything, saying why, where nats-server or PostgreSQL is missing.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <usagelog/reportclient.h>
#include <usagelog/timetext.h>

#include "fleet_harness.h"
#include "reportstore.h"
#include "storingserver.h"
#include "temp_runtime_dir.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;

constexpr int kCentralReports = 10000;

FleetBackEnd* fleet = nullptr;
ScratchDir* scratch = nullptr;
int controllers = 0;

Report Touch() {
  Report report;
  report.kind = ReportKind::UiAction;
  report.description = "touch: Start (panel 1, job list, 12 pages)";
  return report;
}

std::vector<std::string> Ship(const std::string& db, const std::string& id, std::vector<std::string> extra) {
  std::vector<std::string> argv{ShipPath(), "--db", db, "--controller", id};
  const std::vector<std::string> nats = fleet->NatsArgs();
  argv.insert(argv.end(), nats.begin(), nats.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

void BM_ToCentral(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = "central-" + std::to_string(++controllers);
    const std::string db = scratch->File(id + ".db");
    {
      ReportStore store(db, SyncMode::Normal);
      const std::int64_t session = store.OpenSession("bench", NowMicros());
      const Report report = Touch();
      for (int i = 0; i < kCentralReports; ++i) store.Add(session, report, NowMicros());
      store.Close();
    }
    state.ResumeTiming();
    FleetProcess ship(*scratch, id, Ship(db, id, {}));
    const bool all = WaitFor(
        [&] {
          return CentralCount(*fleet, "SELECT count(*) FROM reports WHERE controller = $1", {id}) >= kCentralReports;
        },
        std::chrono::seconds(300));
    state.PauseTiming();
    if (!all) state.SkipWithError(("the central table did not reach every report: " + ship.err()).c_str());
    ship.Stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCentralReports);
}

// The controller's server, in this process, on a fresh database; with a
// usagelog-ship process beside it or not.
class ServingController {
 public:
  void Use(bool shipper) {
    Stop();
    const std::string id = "server-" + std::to_string(++controllers);
    const std::string db = scratch->File(id + ".db");
    store_ = std::make_shared<ReportStore>(db, SyncMode::Normal);
    server_ = std::make_shared<StoringServer>(store_);
    StoringServer::Serve(server_);
    if (shipper) {
      ship_ = std::make_unique<FleetProcess>(*scratch, id,
                                             Ship(db, id, {"--stream", "SHIPCOST", "--subject-prefix", "shipcost", "--replicas", "1"}));
    }
  }
  void Stop() {
    ship_.reset();
    if (server_) server_->Stop(5000);
    server_.reset();
    if (store_) store_->Close();
    store_.reset();
  }

 private:
  ::ulogi::test::TempRuntimeDir runtime_;
  std::shared_ptr<ReportStore> store_;
  std::shared_ptr<StoringServer> server_;
  std::unique_ptr<FleetProcess> ship_;
};

ServingController* controller = nullptr;

void WithShipper(const benchmark::State&) { controller->Use(true); }
void WithoutShipper(const benchmark::State&) { controller->Use(false); }

void BM_Stored(benchmark::State& state) {
  ReportClient client("bench-" + std::to_string(state.thread_index()));
  const Report report = Touch();
  client.Send(report);  // registers the session outside the timing
  for (auto _ : state) client.Send(report);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ToCentral)->Name("to_central")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stored)->Name("stored/without_shipper")->Setup(WithoutShipper)->Threads(4)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Stored)->Name("stored/with_shipper")->Setup(WithShipper)->Threads(4)->MinTime(2)->UseRealTime();

// Keeps items per second by run name: the median of the repetitions when
// there are several, else the one run.
class PerSecondReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) (median ? medians_ : singles_)[run.run_name.str()] = items->second.value;
    }
  }
  // The figure of the first run whose name starts with `prefix`.
  double PerSecond(const std::string& prefix) const {
    for (const auto* figures : {&medians_, &singles_}) {
      for (const auto& [name, perSecond] : *figures) {
        if (name.compare(0, prefix.size(), prefix) == 0) return perSecond;
      }
    }
    return 0;
  }

 private:
  std::map<std::string, double> medians_, singles_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (auto why = FleetUnavailable()) {
    std::printf("fleet_bench: skipped: %s\n", why->c_str());
    return 0;
  }
  // The brokers of a fleet run on machines of their own; here they share
  // this one, so they yield to the controller's server as far as can be.
  ::setenv("FLEET_NATS_NICE", "19", 0);
  ScratchDir theScratch;
  scratch = &theScratch;
  FleetBackEnd theFleet;
  if (!theFleet.started()) {
    std::fprintf(stderr, "fleet_bench: the fleet back end did not start:\n%s\n", theFleet.log().c_str());
    return 1;
  }
  fleet = &theFleet;
  ServingController theController;
  controller = &theController;
  FleetProcess collect(theScratch, "collect", CollectArgv(theFleet, {}));
  PerSecondReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  theController.Stop();
  collect.Stop();

  const double with = reporter.PerSecond("stored/with_shipper");
  const double without = reporter.PerSecond("stored/without_shipper");
  std::printf("\n%-62s %10.0f\n", "reports per second, one controller to PostgreSQL", reporter.PerSecond("to_central"));
  if (with > 0 && without > 0) {
    std::printf("%-62s %10.3f   (aim: >= 0.95)\n", "stored reports per second, with shipper / without", with / without);
  }
  benchmark::Shutdown();
  return 0;
}
