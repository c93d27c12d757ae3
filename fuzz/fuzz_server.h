// FuzzServer: a complete usage-log server implementation for the server-side
// fuzz target. It takes every report for real: each value is written out in
// its text form (into a sink that is dropped), and counted.
//
// Alive() counts the servers and sessions that exist, so the target can
// require that everything a connection made is released when it ends.
//
// Threading: the runtime calls it from the serving thread; counters are
// atomic, so any thread may read them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <ulogi/ulogi.h>

namespace ulogi::fuzz {

namespace u = vorn::iface::ulogi;

class FuzzServer final : public u::IUsagelogServer {
 public:
  FuzzServer();
  ~FuzzServer() override;
  std::shared_ptr<u::IServerSession> registerClient(const std::string& name) override;
  void notifyServer() override;

  // Servers and sessions alive in the process.
  static int Alive();
};

}  // namespace ulogi::fuzz
