// faults_reporting_client NAME CALLS READY_FD: a client process for the
// fault suite, to be killed at any point of its calls.
//
// Connects, registers as NAME, makes one UiAction "NAME:0", writes one byte
// to READY_FD, then goes on with "NAME:1", "NAME:2", ... up to CALLS in all
// (without end when CALLS is 0). Exit code 0 when it made every call, 1 when
// the server could not be reached or refused, 2 on a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ulogi/ulogi.h>

int main(int argc, char** argv) {
  namespace u = vorn::iface::ulogi;
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: faults_reporting_client NAME CALLS READY_FD\n"
                "Reports UiActions NAME:0, NAME:1, ... to the usage-log server; writes a byte\n"
                "to READY_FD after the first. CALLS 0 reports without end.\n");
    return 0;
  }
  if (argc != 4) {
    std::fprintf(stderr, "faults_reporting_client: expected NAME CALLS READY_FD\n");
    return 2;
  }
  const std::string name = argv[1];
  const long calls = std::strtol(argv[2], nullptr, 10);
  const int readyFd = std::atoi(argv[3]);
  try {
    auto session = u::IUsagelogServer::Connect()->registerClient(name);
    if (!session) return 1;
    session->logUiAction(u::UiAction(name + ":0"));
    const char byte = 1;
    if (::write(readyFd, &byte, 1) != 1) return 1;
    ::close(readyFd);
    for (long n = 1; calls == 0 || n < calls; ++n) session->logUiAction(u::UiAction(name + ":" + std::to_string(n)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "faults_reporting_client: %s\n", e.what());
    return 1;
  }
  return 0;
}
