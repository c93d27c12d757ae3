// A server process that returns from main while it still serves and still
// holds a connection to itself, for the test of a clean end.
//
//   ipc2_exit_helper idle|busy <ready fd>
//
// It registers on "ULOGI" in IPC2_RUNTIME_DIR, connects to itself, writes
// one byte to <ready fd>, then waits: "idle" until a second client
// made its first call, "busy" until a call of the test is blocked inside
// the stub.
// Then it returns 0 from main, leaving static destruction to end the server.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "ipc2_fixtures.h"

namespace {

using namespace ipc2test;

// Process-wide, as a library's connector is.
std::shared_ptr<TestConnector> g_connector = std::make_shared<TestConnector>();
std::shared_ptr<Implementation> g_impl = std::make_shared<Implementation>();
std::shared_ptr<ipc2::ConnectionHandler> g_selfClient;
int g_key = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "idle") != 0 && std::strcmp(argv[1], "busy") != 0)) return 2;
  const bool busy = std::strcmp(argv[1], "busy") == 0;
  const int readyFd = std::atoi(argv[2]);
  g_impl->connector = g_connector;
  g_connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", &g_key,
                                  TestStubFactory(g_impl, "UsagelogServer"), ModuleNames());
  g_selfClient = Connect();
  if (!Call(g_selfClient, kEcho, {1})) return 3;
  const char byte = 1;
  if (::write(readyFd, &byte, 1) != 1) return 4;
  if (busy) return g_impl->gate->WaitEntered(std::chrono::seconds(30)) ? 0 : 5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_impl->echoes < 2) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
