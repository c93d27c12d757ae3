/*
 * Gives each registering client a stored session row and an object that writes under its id, and
 * shares one counter among those objects so that Stop can wait for their ends.
 */
#include "storingserver.h"

#include <utility>

#include <usagelog/timetext.h>

#include "reportstore.h"
#include "storingsession.h"

namespace usagelog {

StoringServer::StoringServer(std::shared_ptr<ReportStore> store)
    : store_(std::move(store)), sessions_(std::make_shared<SessionCounter>()) {}

StoringServer::~StoringServer() = default;

std::shared_ptr<ulogi::IServerSession> StoringServer::registerClient(const std::string& name) {
  // The row comes first, since the session object needs its id; if this throws, no session is made
  // or counted.
  const std::int64_t id = store_->OpenSession(name, NowMicros());
  return std::make_shared<StoringSession>(store_, sessions_, id);
}

void StoringServer::notifyServer() {
  Report report;
  report.kind = ReportKind::NotifyServer;
  store_->Add(std::nullopt, report, NowMicros());
}

void StoringServer::Serve(std::shared_ptr<StoringServer> server) { RegisterServer(std::move(server)); }

bool StoringServer::Stop(int waitMs) {
  UnregisterServer();
  return sessions_->WaitUntilNone(waitMs);
}

int StoringServer::liveSessions() const { return sessions_->live(); }

}  // namespace usagelog
