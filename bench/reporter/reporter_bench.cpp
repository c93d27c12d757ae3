// The reporter against a server child whose reports cost nothing:
//
//   call/logUiAction        one report call on the caller's thread while the
//                           sender delivers (DropOldest, so a full queue
//                           never makes it wait); aim: under 1 us
//   delivered/reporter      1000 reports handed to a reporter and flushed:
//                           the time per delivered report
//   delivered/direct        1000 session calls on the caller's thread, the
//                           same reports, the same server
//   pingpong                the same request bytes over a plain Unix socket
//                           to an echo child, answered by 4 bytes
//
// All run in the same program run; at the end the medians (with
// --benchmark_repetitions) or single runs are printed with the ratios:
// delivered reports per second of the reporter against direct calls (aim:
// 0.9 or more), and both against the plain socket.
//
//   reporter_bench [Google Benchmark flags]
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ulogi/reporter.h>
#include <ulogi/ulogi.h>

namespace {

namespace ul = vorn::iface::ulogi;
namespace logmonitor = vorn::iface::logmonitor;
using namespace std::chrono_literals;

constexpr int kBatch = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "reporter_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write");
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    if (n == 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

class NullSession final : public ul::IServerSession {
 public:
  void notifyFirst() override {}
  void logMessage(const logmonitor::LogMessage&) override {}
  void logLicenses(const ul::LicenseList&) override {}
  void logSettings(const ul::SettingsList&) override {}
  void logAccessories(const ul::AccessoiryList&) override {}
  void logProductInformation(const ul::ProductInformationList&) override {}
  void logInstallationInformation(const ul::InstallationInformation&) override {}
  void logWorkflowInformation(const ul::WorkflowInformation&) override {}
  void logUiAction(const ul::UiAction&) override {}
  void notifyLast() override {}
};

class NullServer final : public ul::IUsagelogServer {
 public:
  std::shared_ptr<ul::IServerSession> registerClient(const std::string&) override {
    return std::make_shared<NullSession>();
  }
  void notifyServer() override {}
  static void Serve() { RegisterServer(std::make_shared<NullServer>()); }
};

void EchoLoop(int fd) {
  std::vector<std::uint8_t> buffer;
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, &length, sizeof length)) return;
    buffer.resize(length);
    if (!ReadAll(fd, buffer.data(), length)) return;
    const std::uint32_t empty = 0;
    WriteAll(fd, &empty, sizeof empty);
  }
}

pid_t ForkChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // A child never outlives the benchmark, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    ::_exit(0);
  }
  return pid;
}

// The real time per iteration of every benchmark, by name: the median when
// repetitions were asked for, else the one run.
class CollectingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if ((run.run_type == Run::RT_Iteration && run.repetitions <= 1) ||
          (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  char dirTemplate[] = "/tmp/reporter-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) Die("mkdtemp");
  const std::string runtimeDir = dirTemplate;
  ::setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);

  int echo[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, echo) != 0) Die("socketpair");
  const pid_t echoChild = ForkChild([&] {
    ::close(echo[0]);
    EchoLoop(echo[1]);
  });
  ::close(echo[1]);
  const int pingFd = echo[0];

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) Die("pipe2");
  const pid_t serverChild = ForkChild([&] {
    ::close(pingFd);
    NullServer::Serve();
    const char byte = 1;
    WriteAll(ready[1], &byte, 1);
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char byte = 0;
  if (!ReadAll(ready[0], &byte, 1)) Die("server child ended before serving");
  ::close(ready[0]);

  const ul::UiAction action("touch: Copy, 2 copies, duplex");
  // The bytes the proxy sends for it: the 9-byte header, then the record.
  const std::size_t requestSize = 9 + 4 + action.getDescription().size();

  auto root = ul::IUsagelogServer::Connect();
  auto session = root ? root->registerClient("bench-direct") : nullptr;
  if (!session) Die("no session from the server child");

  ul::Reporter delivering(ul::ReporterOptions("bench-delivery").whenQueueFull(ul::WhenQueueFull::Wait, 60s));
  if (!delivering.Flush(10s)) Die("the reporter did not connect");

  benchmark::RegisterBenchmark("call/logUiAction", [&](benchmark::State& state) {
    // A reporter of its own, closed at once after the run so that its
    // backlog does not load the server while the others are measured.
    ul::Reporter dropping(ul::ReporterOptions("bench-calls").whenQueueFull(ul::WhenQueueFull::DropOldest, 0ms));
    for (auto _ : state) benchmark::DoNotOptimize(dropping.logUiAction(action));
    dropping.Close(0ms);
  });
  benchmark::RegisterBenchmark("delivered/reporter", [&](benchmark::State& state) {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) delivering.logUiAction(action);
      if (!delivering.Flush(60s)) state.SkipWithError("not delivered within 60 s");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("delivered/direct", [&](benchmark::State& state) {
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) session->logUiAction(action);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("delivered/direct-thread", [&](benchmark::State& state) {
    for (auto _ : state) {
      std::thread t([&] { for (int i = 0; i < kBatch; ++i) session->logUiAction(action); });
      t.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
  })->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("pingpong", [&](benchmark::State& state) {
    std::vector<std::uint8_t> frame(4 + requestSize);
    const auto length = static_cast<std::uint32_t>(requestSize);
    std::memcpy(frame.data(), &length, 4);
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        WriteAll(pingFd, frame.data(), frame.size());
        std::uint32_t reply = 0;
        if (!ReadAll(pingFd, &reply, sizeof reply)) Die("echo child ended");
      }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
  })->Unit(benchmark::kMicrosecond);

  CollectingReporter collected;
  benchmark::RunSpecifiedBenchmarks(&collected);

  const auto& t = collected.times;
  auto perReport = [&](const char* name) {
    const auto it = t.find(name);
    // Batches are timed in microseconds: ns per report.
    return it == t.end() ? 0.0 : it->second * 1000.0 / kBatch;
  };
  const auto call = t.find("call/logUiAction");
  const double viaReporter = perReport("delivered/reporter");
  const double direct = perReport("delivered/direct");
  const double plain = perReport("pingpong");
  std::printf("\n");
  if (call != t.end()) std::printf("report call on the caller's thread: %.0f ns (aim: under 1000)\n", call->second);
  if (viaReporter > 0 && direct > 0 && plain > 0) {
    std::printf("%-22s %12s %14s %12s\n", "delivery", "ns/report", "reports/s", "vs plain");
    std::printf("%-22s %12.0f %14.0f %12.2f\n", "reporter", viaReporter, 1e9 / viaReporter, plain / viaReporter);
    std::printf("%-22s %12.0f %14.0f %12.2f\n", "direct session calls", direct, 1e9 / direct, plain / direct);
    std::printf("%-22s %12.0f %14.0f %12.2f\n", "plain socket", plain, 1e9 / plain, 1.0);
    std::printf("reporter / direct, reports per second: %.2f (aim: 0.9 or more)\n", direct / viaReporter);
  }
  const ul::ReporterCounters c = delivering.Counters();
  std::printf("delivering reporter: %llu queued, %llu delivered, %llu dropped\n",
              static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.delivered),
              static_cast<unsigned long long>(c.dropped));

  delivering.Close(1s);
  session.reset();
  root.reset();
  ::close(pingFd);
  ::kill(serverChild, SIGKILL);
  ::waitpid(serverChild, nullptr, 0);
  ::waitpid(echoChild, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir, ignored);
  return 0;
}
