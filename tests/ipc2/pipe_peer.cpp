// The second process of the named-pipe suite (Windows):
//
//   ipc2_pipe_peer serve <ready>    registers the test server on "ULOGI" in
//                                   IPC2_RUNTIME_DIR, then serves
//   ipc2_pipe_peer client <ready>   connects to it and makes one call
//   ipc2_pipe_peer exit <ready>     serves, connects to itself, makes a
//                                   call, and returns from main at once
//
// Each tells the parent through <ready> when it got there (SignalReady),
// then waits to be killed; it ends by itself after a minute at most. "exit"
// leaves the runtime to static destruction, as a process that ends without
// unregistering does.
#include <chrono>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "ipc2_fixtures.h"

int main(int argc, char** argv) {
  using namespace ipc2test;
  if (argc != 3) return 2;
  const bool serve = std::strcmp(argv[1], "serve") == 0;
  const bool exitServing = std::strcmp(argv[1], "exit") == 0;
  if (!serve && !exitServing && std::strcmp(argv[1], "client") != 0) return 2;
  try {
    std::unique_ptr<TestServer> server;
    std::shared_ptr<ipc2::ConnectionHandler> client;
    if (exitServing) {
      // Kept to the end of the process, as a library's statics are.
      static auto connector = std::make_shared<TestConnector>();
      static auto impl = std::make_shared<Implementation>();
      static int key = 0;
      static std::shared_ptr<ipc2::ConnectionHandler> self;
      impl->connector = connector;
      connector->RegisterServerImpl("ULOGI", false, "UsagelogServer", &key, TestStubFactory(impl, "UsagelogServer"),
                                    ModuleNames());
      self = Connect();
      if (!Call(self, kEcho, {1})) return 3;
      ulogi::test::SignalReady(argv[2]);
      return 0;
    }
    if (serve) {
      server = std::make_unique<TestServer>();
    } else {
      client = Connect();
      if (!Call(client, kEcho, {1, 2})) return 3;
    }
    ulogi::test::SignalReady(argv[2]);
    std::this_thread::sleep_for(std::chrono::seconds(60));
  } catch (const std::exception&) {
    return 4;
  }
  return 0;
}
