// The round trip of a 60-byte request with an empty reply through ipc2,
// beside a plain Unix socket ping-pong of the same bytes (a 65-byte frame
// out, a 5-byte frame back), with client and server as two threads of one
// process and as two processes. After the runs it prints the ratio of each
// ipc2 round trip to its plain counterpart (medians of repeated runs).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <ipc2/ipc2.h>

namespace {

namespace ipc2 = vorn::proglibs::ipc2;

constexpr int kRequestBytes = 60;
constexpr int kFrameHeader = 5;

// A stub that answers every request with an empty reply, as a void call is.
class EmptyReplyStub final : public ipc2::IStub {
 public:
  EmptyReplyStub(void* key, int id) : key_(key), id_(id) {}
  int GetObjectId() override { return id_; }
  void* GetObjectPointer() override { return key_; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override {
    request->Read(request->Remaining());
    handler->Free(std::move(request));
    return handler->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool GetStubFlag() override { return true; }

 private:
  void* key_;
  int id_;
};

int g_rootKey = 0;

// A private runtime directory for the run, removed at the end.
class RuntimeDir {
 public:
  RuntimeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ipc2-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    ::setenv("IPC2_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
};

std::shared_ptr<ipc2::Connector> Serve() {
  auto connector = std::make_shared<ipc2::Connector>();
  connector->SetProtocolChecksum("00000000000000000000000000000000");
  connector->RegisterServerImpl(
      "BENCH", false, "Bench", &g_rootKey,
      [](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler>) { return std::make_shared<EmptyReplyStub>(key, id); },
      {"ulogi"});
  return connector;
}

void Ipc2Calls(benchmark::State& state, const std::shared_ptr<ipc2::ConnectionHandler>& client) {
  const unsigned char moduleId = client->GetModuleId("ulogi");
  unsigned char args[kRequestBytes - 9];
  std::memset(args, 0x5a, sizeof args);
  for (auto _ : state) {
    auto request = client->Allocate(kRequestBytes);
    ipc2::IntMarshaller::Encode(request, 0, client);
    ipc2::ByteMarshaller::Encode(request, moduleId, client);
    ipc2::IntMarshaller::Encode(request, 5, client);
    request->Write(args, sizeof args);
    auto reply = client->Send(std::move(request), true);
    if (!reply) {
      state.SkipWithError("the call failed");
      break;
    }
    client->Free(std::move(reply));
  }
}

bool ReadExact(int fd, unsigned char* at, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, at, size, 0);
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The plain peer: reads each 65-byte frame, answers with a 5-byte frame.
void PlainServe(int fd) {
  unsigned char frame[kFrameHeader + kRequestBytes];
  const unsigned char reply[kFrameHeader] = {1, 0, 0, 0, 4};
  while (ReadExact(fd, frame, sizeof frame)) {
    if (::send(fd, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) break;
  }
}

void PlainCalls(benchmark::State& state, int fd) {
  unsigned char frame[kFrameHeader + kRequestBytes];
  std::memset(frame, 0x5a, sizeof frame);
  frame[0] = kRequestBytes + 1;
  frame[1] = frame[2] = frame[3] = 0;
  frame[4] = 3;
  unsigned char reply[kFrameHeader];
  for (auto _ : state) {
    if (::send(fd, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame) ||
        !ReadExact(fd, reply, sizeof reply)) {
      state.SkipWithError("the ping-pong failed");
      break;
    }
  }
}

// A child process that runs `body` and ends; killed and reaped when the
// object goes.
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    int ready[2];
    if (::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      body(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    if (::read(ready[0], &byte, 1) != 1) std::abort();
    ::close(ready[0]);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

void SignalReady(int fd) {
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) ::_exit(1);
  ::close(fd);
}

void BM_Plain_Threads(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  std::thread server(PlainServe, fds[1]);
  PlainCalls(state, fds[0]);
  ::close(fds[0]);
  server.join();
  ::close(fds[1]);
}

void BM_Ipc2_Threads(benchmark::State& state) {
  RuntimeDir dir;
  auto connector = Serve();
  {
    auto client = std::make_shared<ipc2::Connector>()->ConnectImpl("BENCH", "", {"ulogi"});
    Ipc2Calls(state, client);
  }
  connector->UnregisterServerImpl();
}

void BM_Plain_Processes(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  {
    Child child([&](int ready) {
      ::close(fds[0]);
      SignalReady(ready);
      PlainServe(fds[1]);
    });
    ::close(fds[1]);
    PlainCalls(state, fds[0]);
    ::close(fds[0]);
  }
}

void BM_Ipc2_Processes(benchmark::State& state) {
  RuntimeDir dir;
  Child child([](int ready) {
    auto connector = Serve();
    SignalReady(ready);
    ::pause();
  });
  auto client = std::make_shared<ipc2::Connector>()->ConnectImpl("BENCH", "", {"ulogi"});
  Ipc2Calls(state, client);
}

// Repeated, and compared by their medians: the machine's other load comes
// and goes between runs.
constexpr int kRepetitions = 5;
BENCHMARK(BM_Plain_Threads)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ipc2_Threads)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Plain_Processes)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Ipc2_Processes)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Console output as usual, and the median real time of each benchmark (or
// its single run, without repetitions) kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (single || median) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    for (const char* mode : {"Threads", "Processes"}) {
      const auto plain = times_.find(std::string("BM_Plain_") + mode);
      const auto ipc = times_.find(std::string("BM_Ipc2_") + mode);
      if (plain == times_.end() || ipc == times_.end() || plain->second <= 0) continue;
      std::printf("ipc2 / plain round trip (%s): %.3f (%.0f ns vs %.0f ns; aim: at most 1.15)\n", mode,
                  ipc->second / plain->second, ipc->second, plain->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
