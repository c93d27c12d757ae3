// dus_probe: a second process for the dus tests. It starts with the
// environment the test set (dus reads it once, at first use, so each
// setting needs a fresh process) and makes the traces and records a mode
// asks for:
//
//   dus_probe levels <ready-fd>
//       a trace "level L" for each L in -3..5 that trace_enabled(L) lets
//       through; then sets DUS_TRACE_LEVEL=100 and DUS_LOG_FILE=/dev/null
//       and does the same with "again L" (both must change nothing).
//   dus_probe sample <ready-fd>
//       the trace and fatal record of the line-form test.
//   dus_probe flood <threads> <lines> <text-bytes> <ready-fd>
//       <threads> threads each write <lines> traces whose text is
//       <text-bytes> copies of one letter per thread.
//   dus_probe capture <ready-fd>
//       a trace and a record inside a capture, then "after capture".
//   dus_probe fatal <ready-fd>
//       one fatal record, then exit code 0.
//   dus_probe brokenpipe <ready-fd>
//       makes standard error a pipe without a reader, then writes a trace
//       and a record; exit code 0 means it survived.
//
// `dus_probe --stderr <path> <mode> ...` first sends standard error to
// <path>, so that a test can read what went there.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <dus/dus.h>

namespace {

void Levels(const char* word) {
  for (int level = -3; level <= 5; ++level) {
    if (trace_enabled(level)) {
      dus_trc_log("dus_probe", level, "Levels", "PROBE", dus_trc_msg(word + std::to_string(level)));
    }
  }
}

int Flood(int threads, int lines, int textBytes) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([=] {
      const std::string text(static_cast<std::size_t>(textBytes), static_cast<char>('a' + t % 26));
      for (int i = 0; i < lines; ++i) dus_trc_log("dus_probe", i, "Flood", "PROBE", text);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--stderr") {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) return 6;
    argc -= 2;
    argv += 2;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "levels") {
    Levels("level ");
    setenv("DUS_TRACE_LEVEL", "100", 1);
    setenv("DUS_LOG_FILE", "/dev/null", 1);
    Levels("again ");
    return 0;
  }
  if (mode == "sample") {
    dus_trc_log("ulogiconnector", 42, "vorn::iface::ulogi::IUsagelogServer::Connect", "ULOGI",
                dus_trc_msg(""));
    dus_sds_log("ulogistub", 317, "vorn::iface::ulogi::ServerSessionStub::Receive", "ULOGI",
                dus_sds_fatal(1, 11504, "client \"a\tb\"\nsaid \x01\x7f\xc3\xa9 \\ done"));
    return 0;
  }
  if (mode == "flood" && argc >= 5) {
    return Flood(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (mode == "capture") {
    {
      dus::ScopedCapture capture;
      dus_trc_log("dus_probe", 1, "Capture", "PROBE", "inside capture");
      dus_sds_log("dus_probe", 2, "Capture", "PROBE", dus_sds_fatal(1, 7, "inside capture"));
      if (capture.entries().size() != 2) return 3;
    }
    dus_trc_log("dus_probe", 3, "Capture", "PROBE", "after capture");
    return 0;
  }
  if (mode == "fatal") {
    dus_sds_log("dus_probe", 1, "Fatal", "PROBE", dus_sds_fatal(1, 11504, "carry on"));
    return 0;
  }
  if (mode == "brokenpipe") {
    int fds[2];
    if (pipe(fds) != 0) return 4;
    close(fds[0]);
    if (dup2(fds[1], 2) < 0) return 5;
    dus_trc_log("dus_probe", 1, "BrokenPipe", "PROBE", "nobody reads this");
    dus_sds_log("dus_probe", 2, "BrokenPipe", "PROBE", dus_sds_fatal(1, 11504, "nor this"));
    return 0;
  }
  return 2;
}
