// StoringServer: the usage-log server's IUsagelogServer. registerClient
// opens a session row and returns a StoringSession for it; notifyServer is
// stored as a report that belongs to no session (the root object is shared
// by every connection, so it cannot tell which client sent it).
//
// Serve and Stop wrap the interface's protected RegisterServer and
// UnregisterServer. The runtime calls the server from its connection
// threads, concurrently; the server keeps no state beyond its store.
#pragma once

#include <memory>
#include <string>

#include <ulogi/ulogi.h>

namespace usagelog {

class ReportStore;
class SessionCounter;

namespace ulogi = vorn::iface::ulogi;

class StoringServer final : public ulogi::IUsagelogServer {
 public:
  explicit StoringServer(std::shared_ptr<ReportStore> store);
  ~StoringServer() override;

  StoringServer(const StoringServer&) = delete;
  StoringServer& operator=(const StoringServer&) = delete;

  // Throws StoreError when the session could not be stored (the client's
  // call then fails).
  std::shared_ptr<ulogi::IServerSession> registerClient(const std::string& name) override;
  void notifyServer() override;

  // Serves `server` to every client of the runtime directory in effect.
  // Throws ipc2::RegistrationError when the endpoint cannot be taken.
  static void Serve(std::shared_ptr<StoringServer> server);
  // Stops serving and closes every connection, which releases their
  // sessions; then waits up to `waitMs` until every session has stored its
  // end. Returns false when some had not by then.
  bool Stop(int waitMs);

  // Sessions alive now.
  int liveSessions() const;

 private:
  std::shared_ptr<ReportStore> store_;
  std::shared_ptr<SessionCounter> sessions_;
};

}  // namespace usagelog
