// Helpers of the concurrency suite: what one client thread does, and a
// served MemoryServer in its own runtime directory.
#pragma once

#include <memory>
#include <string>

#include <ulogi/ulogi.h>

#include "memory_server.h"
#include "temp_runtime_dir.h"

namespace ulogi::test {

// Makes `calls` reports through `session`: UiActions "<key>:0" .. and, every
// tenth call instead, one report of each other kind in turn (so every
// method runs concurrently with every other). Returns the number of UiActions
// sent, which is the number the session must have received for `key`.
std::uint64_t MakeReports(u::IServerSession& session, const std::string& key, int calls);

// A MemoryServer served in a fresh runtime directory for the life of the
// object; unregistered when it ends.
class ServedMemoryServer {
 public:
  ServedMemoryServer();
  ~ServedMemoryServer();
  ServedMemoryServer(const ServedMemoryServer&) = delete;
  ServedMemoryServer& operator=(const ServedMemoryServer&) = delete;

  MemoryServer& Server() { return *server_; }
  std::shared_ptr<MemoryServer> Shared() { return server_; }
  const TempRuntimeDir& Dir() const { return dir_; }

 private:
  TempRuntimeDir dir_;
  std::shared_ptr<MemoryServer> server_;
};

}  // namespace ulogi::test
