// The round trip of each kind of session call, client here and server in a
// child process, beside a plain Unix-socket ping-pong of the very request
// bytes the proxy sends (a 4-byte length, the bytes; answered by a 4-byte
// length of 0) to an echo child. All run in the same program run, one after
// the other for each kind; at the end the ratio of the real times is printed
// per kind. The aim is a ratio within 1.2.
//
// A third variant, "frames", runs this library's session proxy and stub
// (call frame, dispatch frame, marshalling) over the same plain socket
// without the runtime, so the table splits the difference into the
// library's share (frames / ping-pong) and the runtime's (ulogi / frames).
//
//   session_bench [Google Benchmark flags]
//
// The runtime directory is a fresh one under the temporary directory,
// removed at the end.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

// False at the end of the stream.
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

// --- The ping-pong child: reads a length and that many bytes, answers 0. ---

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

// The serving end of the frames child's connection; it never sends.
class ServingHandler final : public ipc2::BasicConnectionHandler {
 public:
  ServingHandler() : BasicConnectionHandler(true, {{"ulogi", 1}}) {}
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream>, bool) override { return nullptr; }
};

// The frames child: hands each request to a session stub, as the runtime
// would, and answers with the reply's length.
void StubLoop(int fd) {
  auto brokers = ul::MakeInterfaceBrokers();
  auto handler = std::make_shared<ServingHandler>();
  auto session = std::make_shared<NullSession>();
  auto stub = brokers->ulogiBroker->makeServerSessionStub(session.get(), 1, handler, brokers, session);
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(fd, &length, sizeof length)) return;
    auto request = std::make_shared<ipc2::ByteStream>(length);
    if (!ReadAll(fd, request->Data(), length)) return;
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

// Client and servers each on a CPU of their own, the same two for every
// variant, so the variants differ in their work and not in where they run.
int clientCpu = -1;
int serverCpu = -1;

void ChooseCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return;
  clientCpu = cpus[cpus.size() - 1];
  serverCpu = cpus[cpus.size() - 2];
}

void PinTo(int cpu) {
  if (cpu < 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

pid_t ForkChild(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    PinTo(serverCpu);
    body();
    ::_exit(0);
  }
  return pid;
}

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

std::vector<Kind> Kinds() {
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
  ul::SettingsList large;
  for (int i = 0; i < 64; ++i) large.push_back(std::string(1020, static_cast<char>('a' + i % 26)));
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
      {"logSettings64KiB", [large](ul::IServerSession& s) { s.logSettings(large); }},
  };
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

// Collects the real time per iteration of every benchmark, by name: the
// median when repetitions were asked for, else the one run.
class CollectingReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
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

  // A peer that goes away shows as a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);

  ChooseCpus();
  PinTo(clientCpu);

  char dirTemplate[] = "/tmp/session-bench-XXXXXX";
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

  int frames[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, frames) != 0) Die("socketpair");
  const pid_t framesChild = ForkChild([&] {
    ::close(pingFd);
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
    ::close(pingFd);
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

  auto root = ul::IUsagelogServer::Connect();
  auto session = root ? root->registerClient("bench") : nullptr;
  if (!session) Die("no session from the server child");

  const auto kinds = Kinds();
  for (const Kind& kind : kinds) {
    benchmark::RegisterBenchmark(("frames/" + kind.name).c_str(),
                                 [&framesSession, &kind](benchmark::State& state) {
                                   for (auto _ : state) kind.call(*framesSession);
                                 });
    const Bytes request = RequestOf(kind);
    const auto frameBytes = static_cast<std::int64_t>(4 + request.size());
    benchmark::RegisterBenchmark(("ulogi/" + kind.name).c_str(),
                                 [&session, &kind, frameBytes](benchmark::State& state) {
                                   for (auto _ : state) kind.call(*session);
                                   state.SetBytesProcessed(state.iterations() * frameBytes);
                                 });
    benchmark::RegisterBenchmark(("pingpong/" + kind.name).c_str(), [pingFd, request](benchmark::State& state) {
      Bytes frame(4 + request.size());
      const auto length = static_cast<std::uint32_t>(request.size());
      std::memcpy(frame.data(), &length, 4);
      std::memcpy(frame.data() + 4, request.data(), request.size());
      for (auto _ : state) {
        WriteAll(pingFd, frame.data(), frame.size());
        std::uint32_t reply = 0;
        if (!ReadAll(pingFd, &reply, sizeof reply)) Die("echo child ended");
      }
      state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    });
  }

  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Real time per call in ns; ratio is ulogi / ping-pong, of which the
  // library's share is frames / ping-pong and the runtime's ulogi / frames.
  std::printf("\n%-28s %10s %10s %10s %8s %8s %8s\n", "kind", "ulogi", "frames", "ping-pong", "ratio", "library",
              "runtime");
  for (const Kind& kind : kinds) {
    const auto ours = reporter.times.find("ulogi/" + kind.name);
    const auto framed = reporter.times.find("frames/" + kind.name);
    const auto plain = reporter.times.find("pingpong/" + kind.name);
    if (ours == reporter.times.end() || framed == reporter.times.end() || plain == reporter.times.end() ||
        plain->second <= 0 || framed->second <= 0) {
      continue;
    }
    std::printf("%-28s %10.0f %10.0f %10.0f %8.2f %8.2f %8.2f\n", kind.name.c_str(), ours->second, framed->second,
                plain->second, ours->second / plain->second, framed->second / plain->second,
                ours->second / framed->second);
  }

  session.reset();
  root.reset();
  framesSession.reset();
  ::close(pingFd);
  ::close(frames[0]);
  ::kill(serverChild, SIGKILL);
  ::waitpid(serverChild, nullptr, 0);
  ::waitpid(echoChild, nullptr, 0);
  ::waitpid(framesChild, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(runtimeDir, ignored);
  return 0;
}
