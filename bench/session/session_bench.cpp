// The round trip of each kind of session call, client here and server in a
// child process, beside a plain Unix-socket ping-pong of the very request
// bytes the proxy sends (a 4-byte length, the bytes; answered by a 4-byte
// length of 0) to an echo child that takes each request with one greedy
// read, as a plain server would. All run in the same program run, one after
// the other; at the end a table gives per workload the time of a call, the
// speed relative to the ping-pong (its calls per second / the ping-pong's,
// so above 1 is faster) and the CPU time a call costs, client and server
// together.
//
// Workloads:
//   - every kind of session call (about 60 bytes each), one client;
//   - a payload sweep: logSettings of 64 B to 1 MiB, in strings of at most
//     1 KiB (so 64 KiB is 64 strings), one client;
//   - eight clients at once (--clients), each on a connection of its own,
//     for a small call and a 4 KiB one, beside eight ping-pongs at once to
//     an echo child serving each on a thread of its own.
//
// A third variant, "frames", runs this library's session proxy and stub
// (call frame, dispatch frame, marshalling) over the same plain socket
// without the runtime, so the table splits the difference into the
// library's share (frames) and the runtime's.
//
//   session_bench [--placement=apart|together|free] [--clients=N] [Google Benchmark flags]
//
//   --placement=apart     default: the CPUs the program may use are split
//                         in two halves, the client on one, every server
//                         child on the other (so both sides run at once,
//                         as on a machine with cores to spare)
//   --placement=together  client and servers on one CPU, taking turns
//   --placement=free      no pinning, the scheduler places everything
//   --clients=N           clients of the many-client workloads (default 8;
//                         0 leaves them out)
//
// Repeat and take medians on a shared machine, e.g.
//   session_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// The table then gives the medians. Run under `taskset -c 0,1` it shows
// the runtime on a machine of two cores.
//
// The runtime directory is a fresh one under the temporary directory,
// removed at the end.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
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

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

namespace {

namespace ul = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;
using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "session_bench: %s: %s\n", what.c_str(), std::strerror(errno));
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

// One read of at most `size` bytes: what came, 0 at the end of the stream.
std::size_t ReadSome(int fd, void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    return static_cast<std::size_t>(n);
  }
}

// False at the end of the stream.
bool ReadAll(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const std::size_t n = ReadSome(fd, bytes, size);
    if (n == 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

// --- CPU placement. ---

enum class Placement { Apart, Together, Free };
Placement placement = Placement::Apart;
cpu_set_t clientCpus;
cpu_set_t serverCpus;

void ChooseCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) Die("sched_getaffinity");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  clientCpus = allowed;
  serverCpus = allowed;
  if (placement == Placement::Free || cpus.size() < 2) return;
  CPU_ZERO(&clientCpus);
  CPU_ZERO(&serverCpus);
  if (placement == Placement::Together) {
    CPU_SET(cpus.back(), &clientCpus);
    CPU_SET(cpus.back(), &serverCpus);
    return;
  }
  // The servers the lower half (the larger one when the count is odd), the
  // client the upper.
  const std::size_t half = cpus.size() / 2;
  for (std::size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i < cpus.size() - half ? &serverCpus : &clientCpus);
}

void PinTo(const cpu_set_t& cpus) { ::sched_setaffinity(0, sizeof cpus, &cpus); }

pid_t ForkChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    PinTo(serverCpus);
    body();
    ::_exit(0);
  }
  return pid;
}

// CPU time of a process (the caller's own when `pid` is 0), in ns.
double CpuNanos(pid_t pid) {
  clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
  if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// --- The server child: a session whose reports cost nothing. ---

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

// --- The ping-pong child: takes each request with one greedy read (and
// more only while it is not all in), answers 0. ---

void EchoLoop(int fd) {
  std::vector<std::uint8_t> buffer(2u << 20);
  for (;;) {
    std::size_t have = ReadSome(fd, buffer.data(), buffer.size());
    if (have == 0) return;
    while (have < 4) {
      const std::size_t n = ReadSome(fd, buffer.data() + have, buffer.size() - have);
      if (n == 0) return;
      have += n;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, buffer.data(), 4);
    if (4 + std::size_t{length} > buffer.size()) buffer.resize(4 + std::size_t{length});
    if (have < 4 + std::size_t{length} && !ReadAll(fd, buffer.data() + have, 4 + length - have)) return;
    const std::uint32_t empty = 0;
    WriteAll(fd, &empty, sizeof empty);
  }
}

// Serves every socket on a thread of its own, as the runtime's server does.
void EchoEach(const std::vector<int>& fds) {
  std::vector<std::thread> threads;
  for (int fd : fds) threads.emplace_back([fd] { EchoLoop(fd); });
  for (std::thread& t : threads) t.join();
}

// The serving end of the frames child's connection; it never sends.
class ServingHandler final : public ipc2::BasicConnectionHandler {
 public:
  ServingHandler() : BasicConnectionHandler(true, {{"ulogi", 1}}) {}
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override { return nullptr; }
};

// The frames child: hands each request to a session stub, as the runtime
// would, and answers with the reply's length. Like the echo child it reads
// greedily, the first 4 KiB into a buffer and the rest of a larger request
// straight into its stream, whose memory it keeps for the next one.
void StubLoop(int fd) {
  auto brokers = ul::MakeInterfaceBrokers();
  auto handler = std::make_shared<ServingHandler>();
  auto session = std::make_shared<NullSession>();
  auto stub = brokers->ulogiBroker->makeServerSessionStub(session.get(), 1, handler, brokers, session);
  std::uint8_t buffer[4096];
  std::unique_ptr<unsigned char[]> kept;
  std::size_t keptSize = 0;
  auto makeStream = [&](std::uint32_t length) {
    if (!kept || keptSize < length) {
      keptSize = length;
      kept.reset(new unsigned char[ipc2::ByteStream::kHeadroom + keptSize]);
    }
    return ipc2::ByteStream::Adopt(std::move(kept), ipc2::ByteStream::kHeadroom, length,
                                   [&](std::unique_ptr<unsigned char[]> memory) { kept = std::move(memory); });
  };
  for (;;) {
    std::size_t have = ReadSome(fd, buffer, sizeof buffer);
    if (have == 0) return;
    while (have < 4) {
      const std::size_t n = ReadSome(fd, buffer + have, sizeof buffer - have);
      if (n == 0) return;
      have += n;
    }
    std::uint32_t length = 0;
    std::memcpy(&length, buffer, 4);
    auto request = makeStream(length);
    const std::size_t first = std::min<std::size_t>(have - 4, length);
    std::memcpy(request->Data(), buffer + 4, first);
    if (first < length && !ReadAll(fd, request->Data() + first, length - first)) return;
    request->CommitWritten(length);
    request->Read(4);  // the object id, which the runtime takes
    auto reply = stub->Receive(request, handler);
    const std::uint32_t replyLength = reply ? reply->Written() : 0;
    WriteAll(fd, &replyLength, sizeof replyLength);
  }
}

// A connection without the runtime: each request goes over a plain socket
// as a 4-byte length and its bytes; the answer is a length, and an empty
// reply of that many bytes comes back.
class PlainSocketHandler final : public ipc2::BasicConnectionHandler {
 public:
  explicit PlainSocketHandler(int fd) : BasicConnectionHandler(false, {{"ulogi", 1}}), fd_(fd) {}
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool) override {
    unsigned char* frame = request->Headroom() + ipc2::ByteStream::kHeadroom - 4;
    const std::uint32_t length = request->Written();
    std::memcpy(frame, &length, 4);
    WriteAll(fd_, frame, 4 + length);
    std::uint32_t replyLength = 0;
    if (!ReadAll(fd_, &replyLength, sizeof replyLength)) Die("frames child ended");
    return std::make_shared<ipc2::ByteStream>(replyLength);
  }

 private:
  int fd_;
};

// --- The calls measured. ---

// Captures the request a proxy writes, instead of sending it.
class CapturingHandler final : public ipc2::BasicConnectionHandler {
 public:
  CapturingHandler() : BasicConnectionHandler(false, {{"ulogi", 1}}) {}
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool) override {
    last.assign(request->Data(), request->Data() + request->Written());
    return nullptr;
  }
  Bytes last;
};

struct Kind {
  std::string name;
  std::function<void(ul::IServerSession&)> call;
};

std::vector<Kind> SmallKinds() {
  logmonitor::LogMessage message;
  message.time = vorn::iface::datetime::DateTime::now();
  message.severity = logmonitor::Severity::Warning;
  message.source = "print-engine";
  message.code = 4711;
  message.text = "paper low in tray 2";
  const ul::LicenseList licenseList{licenses::ColorPrinting, licenses::Stapling, licenses::SecurePrinting};
  const ul::SettingsList settings{"duplex=on", "colour=auto", "toner-save=off"};
  const ul::AccessoiryList accessories{static_cast<systemconfig::ModuleType>(0),
                                       static_cast<systemconfig::ModuleType>(3)};
  const ul::ProductInformationList product{"model C-450", "firmware 7.2.1"};
  const ul::InstallationInformation installation("installed 2026-01-05 by service");
  const ul::WorkflowInformation workflow("scan to mail, then print two copies");
  const ul::UiAction action("pressed start on the copy screen");
  return {
      {"notifyFirst", [](ul::IServerSession& s) { s.notifyFirst(); }},
      {"logMessage", [message](ul::IServerSession& s) { s.logMessage(message); }},
      {"logLicenses", [licenseList](ul::IServerSession& s) { s.logLicenses(licenseList); }},
      {"logSettings", [settings](ul::IServerSession& s) { s.logSettings(settings); }},
      {"logAccessories", [accessories](ul::IServerSession& s) { s.logAccessories(accessories); }},
      {"logProductInformation", [product](ul::IServerSession& s) { s.logProductInformation(product); }},
      {"logInstallationInformation",
       [installation](ul::IServerSession& s) { s.logInstallationInformation(installation); }},
      {"logWorkflowInformation", [workflow](ul::IServerSession& s) { s.logWorkflowInformation(workflow); }},
      {"logUiAction", [action](ul::IServerSession& s) { s.logUiAction(action); }},
      {"notifyLast", [](ul::IServerSession& s) { s.notifyLast(); }},
  };
}

// logSettings whose list takes `bytes` on the wire: strings of 1 KiB
// encoded (1020 bytes and the length), or one shorter string.
Kind SettingsOfSize(const std::string& name, std::size_t bytes) {
  ul::SettingsList list;
  const std::size_t element = std::min<std::size_t>(bytes, 1024);
  for (std::size_t i = 0; i < bytes / element; ++i) list.push_back(std::string(element - 4, static_cast<char>('a' + i % 26)));
  return {"logSettings" + name, [list](ul::IServerSession& s) { s.logSettings(list); }};
}

std::vector<Kind> SweepKinds() {
  const std::vector<std::pair<std::string, std::size_t>> sizes = {
      {"64B", 64},        {"256B", 256},         {"1KiB", 1024},         {"4KiB", 4096},
      {"16KiB", 16384},   {"64KiB", 65536},      {"256KiB", 262144},     {"1MiB", 1048576}};
  std::vector<Kind> kinds;
  for (const auto& [name, bytes] : sizes) kinds.push_back(SettingsOfSize(name, bytes));
  return kinds;
}

// The bytes the session proxy sends for one call.
Bytes RequestOf(const Kind& kind) {
  auto handler = std::make_shared<CapturingHandler>();
  auto brokers = ul::MakeInterfaceBrokers();
  auto proxy =
      std::dynamic_pointer_cast<ul::IServerSession>(brokers->ulogiBroker->makeServerSessionProxy(1, handler, brokers));
  kind.call(*proxy);
  Bytes request = handler->last;
  return request;
}

// One ping-pong of `frame` over `fd`.
void PingPong(int fd, const Bytes& frame) {
  WriteAll(fd, frame.data(), frame.size());
  std::uint32_t reply = 0;
  if (!ReadAll(fd, &reply, sizeof reply)) Die("echo child ended");
}

Bytes FrameOf(const Bytes& request) {
  Bytes frame(4 + request.size());
  const auto length = static_cast<std::uint32_t>(request.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, request.data(), request.size());
  return frame;
}

// Runs the benchmark's loop with `call` and sets its counters: the bytes
// of the frame, and the CPU time of a call in the client and `server`
// together (thread 0 measures for all threads).
template <class Call>
void Measure(benchmark::State& state, pid_t server, std::int64_t frameBytes, Call call) {
  double before = 0;
  if (state.thread_index() == 0) before = CpuNanos(0) + CpuNanos(server);
  for (auto _ : state) call();
  state.SetBytesProcessed(state.iterations() * frameBytes);
  if (state.thread_index() == 0) {
    const double calls = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_ns"] = (CpuNanos(0) + CpuNanos(server) - before) / calls;
  } else {
    state.counters["cpu_ns"] = 0;
  }
}

// Collects per benchmark, by name, the real time per call (of all threads
// together when several ran, as the library reports it) and the CPU time
// per call: the median
// when repetitions were asked for, else the one run.
class CollectingReporter final : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double time = 0;
    double cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      Figures& f = figures[run.run_name.function_name];
      f.time = run.GetAdjustedRealTime();
      const auto cpu = run.counters.find("cpu_ns");
      if (cpu != run.counters.end()) f.cpu = cpu->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Figures> figures;
};

bool TakeFlag(int& argc, char** argv, const std::string& prefix, std::string& value) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string value;
  if (TakeFlag(argc, argv, "--placement=", value)) {
    if (value == "apart") placement = Placement::Apart;
    else if (value == "together") placement = Placement::Together;
    else if (value == "free") placement = Placement::Free;
    else {
      std::fprintf(stderr, "session_bench: --placement: expected apart, together or free, got '%s'\n", value.c_str());
      return 2;
    }
  }
  int clients = 8;
  if (TakeFlag(argc, argv, "--clients=", value)) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 0 || n > 64) {
      std::fprintf(stderr, "session_bench: --clients: expected a number from 0 to 64, got '%s'\n", value.c_str());
      return 2;
    }
    clients = static_cast<int>(n);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // A peer that goes away shows as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  ChooseCpus();
  PinTo(clientCpus);

  char dirTemplate[] = "/tmp/session-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) Die("mkdtemp");
  const std::string runtimeDir = dirTemplate;
  ::setenv("IPC2_RUNTIME_DIR", runtimeDir.c_str(), 1);

  // Every child is forked before this process has a thread. The echo
  // child serves the one-client ping-pong and the many-client ones.
  const int echoCount = 1 + clients;
  std::vector<int> pingFds, echoEnds;
  for (int i = 0; i < echoCount; ++i) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) Die("socketpair");
    pingFds.push_back(pair[0]);
    echoEnds.push_back(pair[1]);
  }
  const pid_t echoChild = ForkChild([&] {
    for (int fd : pingFds) ::close(fd);
    EchoEach(echoEnds);
  });
  for (int fd : echoEnds) ::close(fd);

  int frames[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, frames) != 0) Die("socketpair");
  const pid_t framesChild = ForkChild([&] {
    for (int fd : pingFds) ::close(fd);
    ::close(frames[0]);
    StubLoop(frames[1]);
  });
  ::close(frames[1]);
  auto framesBrokers = ul::MakeInterfaceBrokers();
  auto framesSession = std::dynamic_pointer_cast<ul::IServerSession>(framesBrokers->ulogiBroker->makeServerSessionProxy(
      1, std::make_shared<PlainSocketHandler>(frames[0]), framesBrokers));

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) Die("pipe2");
  const pid_t serverChild = ForkChild([&] {
    for (int fd : pingFds) ::close(fd);
    ::close(frames[0]);
    NullServer::Serve();
    const char byte = 1;
    WriteAll(ready[1], &byte, 1);
    for (;;) ::pause();
  });
  ::close(ready[1]);
  char byte = 0;
  if (!ReadAll(ready[0], &byte, 1)) Die("server child ended before serving");
  ::close(ready[0]);

  // One root and session per client, each on a connection of its own.
  std::vector<std::shared_ptr<ul::IUsagelogServer>> roots;
  std::vector<std::shared_ptr<ul::IServerSession>> sessions;
  for (int i = 0; i < 1 + clients; ++i) {
    roots.push_back(ul::IUsagelogServer::Connect());
    sessions.push_back(roots.back() ? roots.back()->registerClient("bench-" + std::to_string(i)) : nullptr);
    if (!sessions.back()) Die("no session from the server child");
  }

  // The table's rows: a workload and the prefix its variants run under.
  struct Row {
    std::string name;
    std::string prefix;  // "", or "x8/" for the many-client ones
  };
  std::vector<Row> rows;
  std::vector<Kind> kinds = SmallKinds();
  for (Kind& kind : SweepKinds()) kinds.push_back(std::move(kind));
  for (const Kind& kind : kinds) {
    rows.push_back({kind.name, ""});
    const Bytes frame = FrameOf(RequestOf(kind));
    const auto frameBytes = static_cast<std::int64_t>(frame.size());
    benchmark::RegisterBenchmark(("frames/" + kind.name).c_str(), [&, kind, frameBytes](benchmark::State& state) {
      Measure(state, framesChild, frameBytes, [&] { kind.call(*framesSession); });
    });
    benchmark::RegisterBenchmark(("ulogi/" + kind.name).c_str(), [&, kind, frameBytes](benchmark::State& state) {
      Measure(state, serverChild, frameBytes, [&] { kind.call(*sessions[0]); });
    });
    benchmark::RegisterBenchmark(("pingpong/" + kind.name).c_str(), [&, frame](benchmark::State& state) {
      Measure(state, echoChild, static_cast<std::int64_t>(frame.size()), [&] { PingPong(pingFds[0], frame); });
    });
  }
  if (clients > 0) {
    const std::string prefix = "x" + std::to_string(clients) + "/";
    for (const Kind& kind : {SmallKinds()[8], SettingsOfSize("4KiB", 4096)}) {
      rows.push_back({kind.name, prefix});
      const Bytes frame = FrameOf(RequestOf(kind));
      const auto frameBytes = static_cast<std::int64_t>(frame.size());
      benchmark::RegisterBenchmark((prefix + "ulogi/" + kind.name).c_str(),
                                   [&, kind, frameBytes](benchmark::State& state) {
                                     ul::IServerSession& session = *sessions[1 + state.thread_index()];
                                     Measure(state, serverChild, frameBytes, [&] { kind.call(session); });
                                   })
          ->Threads(clients)
          ->UseRealTime();
      benchmark::RegisterBenchmark((prefix + "pingpong/" + kind.name).c_str(), [&, frame](benchmark::State& state) {
        const int fd = pingFds[1 + state.thread_index()];
        Measure(state, echoChild, static_cast<std::int64_t>(frame.size()), [&] { PingPong(fd, frame); });
      })
          ->Threads(clients)
          ->UseRealTime();
    }
  }

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Per call: real time in us (of all clients together for the many-client
  // rows), speed = ping-pong time / ulogi time (calls per second relative
  // to the ping-pong), the library's speed alone (ping-pong / frames), and
  // CPU time in us, client and server together.
  std::printf("\nplacement %s, %d clients in the x rows\n",
              placement == Placement::Apart ? "apart" : placement == Placement::Together ? "together" : "free",
              clients);
  std::printf("%-32s %9s %9s %7s %8s %9s %9s\n", "workload", "ulogi us", "plain us", "speed", "library",
              "ulogi cpu", "plain cpu");
  for (const Row& row : rows) {
    const auto& f = reporter.figures;
    const auto ours = f.find(row.prefix + "ulogi/" + row.name);
    const auto plain = f.find(row.prefix + "pingpong/" + row.name);
    if (ours == f.end() || plain == f.end() || ours->second.time <= 0) continue;
    const auto framed = f.find("frames/" + row.name);
    const double library =
        row.prefix.empty() && framed != f.end() && framed->second.time > 0 ? plain->second.time / framed->second.time : 0;
    std::printf("%-32s %9.2f %9.2f %7.2f %8.2f %9.2f %9.2f\n", (row.prefix + row.name).c_str(),
                ours->second.time / 1e3, plain->second.time / 1e3, plain->second.time / ours->second.time, library,
                ours->second.cpu / 1e3, plain->second.cpu / 1e3);
  }

  sessions.clear();
  roots.clear();
  framesSession.reset();
  for (int fd : pingFds) ::close(fd);
  ::close(frames[0]);
  ::kill(serverChild, SIGKILL);
  ::waitpid(serverChild, nullptr, 0);
  ::waitpid(echoChild, nullptr, 0);
  ::waitpid(framesChild, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir, ignored);
  return 0;
}
