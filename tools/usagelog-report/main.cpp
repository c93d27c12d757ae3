// usagelog-report: sends one report, or a batch of them, to the usage-log
// server. Options and exit codes are described in tools/README.md.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <ipc2/ipc2.h>
#include <usagelog/exitcodes.h>
#include <usagelog/output.h>
#include <usagelog/reportclient.h>

#include "batch.h"
#include "batchsink.h"
#include "reportoptions.h"

namespace {

using namespace usagelog;
namespace ipc2 = vorn::proglibs::ipc2;

int Fail(int code, const std::string& message) {
  std::cerr << "usagelog-report: " << message << std::endl;
  return code;
}

int SendBatch(const ReportOptions& options) {
  std::ifstream file;
  std::istream* in = &std::cin;
  std::uint64_t total = 0;
  if (*options.batch != "-") {
    file.open(*options.batch);
    if (!file) return Fail(kExitUsage, "--batch: cannot open '" + *options.batch + "': " + std::strerror(errno));
    // A regular file is counted first, so the progress line can tell the
    // time left; a pipe or a device could be read only once.
    std::error_code ignored;
    if (std::filesystem::is_regular_file(*options.batch, ignored)) {
      total = CountReports(file);
      file.clear();
      file.seekg(0);
    }
    in = &file;
  }
  // Connected when the first valid line is ready, so a batch that is wrong
  // from its first line needs no server.
  ReporterSink sink(options.client, std::chrono::microseconds(options.waitMicros));
  const BatchResult result = RunBatch(*in, sink, std::cerr, ::isatty(STDERR_FILENO) == 1, total);
  std::cout << "usagelog-report: " << result.delivered << " of " << result.queued << " report(s) delivered"
            << std::endl;
  if (!std::cout) return Fail(kExitFailure, "cannot write to standard output");
  return result.exitCode;
}

int SendOne(const ReportOptions& options) {
  ReportClient client(options.client);
  client.Send(options.report);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  ReportOptions options;
  if (auto code = ParseReportOptions(argc, argv, &options, std::cout, std::cerr)) {
    return FinishOutput(*code, "usagelog-report", std::cout, std::cerr);
  }
  if (!options.runtimeDir.empty() && ::setenv("IPC2_RUNTIME_DIR", options.runtimeDir.c_str(), 1) != 0) {
    return Fail(kExitFailure, std::string("cannot set IPC2_RUNTIME_DIR: ") + std::strerror(errno));
  }
  try {
    return options.batch ? SendBatch(options) : SendOne(options);
  } catch (const ipc2::ConnectError& e) {
    return Fail(kExitUnreachable, std::string("server not reachable: ") + e.what());
  } catch (const ConnectionLost& e) {
    return Fail(kExitUnreachable, e.what());
  } catch (const WrongServer& e) {
    return Fail(kExitUnreachable, e.what());
  } catch (const std::exception& e) {
    return Fail(kExitFailure, e.what());
  }
}
