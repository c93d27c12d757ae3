// usagelog-server: serves the usage-log interface and stores every session
// and report in SQLite. Options, exit codes and the schema are described in
// tools/README.md.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include <ipc2/ipc2.h>
#include <usagelog/bytes.h>
#include <usagelog/databasepath.h>
#include <usagelog/exitcodes.h>
#include <usagelog/output.h>

#include "databasefile.h"
#include "pruner.h"
#include "reportstore.h"
#include "retention.h"
#include "serveroptions.h"
#include "servicenotify.h"
#include "storingserver.h"
#include "unshippedfloor.h"

namespace {

using namespace usagelog;
namespace ipc2 = vorn::proglibs::ipc2;

// How long shutdown waits for the released sessions to store their end.
constexpr int kSessionEndWaitMs = 5000;

// One line to standard error, written at once, as threads other than the
// main one report too; a path or a name with a line break in it is
// escaped, so that the journal keeps one message as one line.
void Say(const std::string& message) {
  const std::string line = "usagelog-server: " + PrintableText(message) + "\n";
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
  std::cerr.flush();
}

// Tells the service manager, if there is one; a failure to is said once
// and changes nothing else.
void Notify(const std::string& state) {
  std::string error;
  if (!NotifyServiceManager(state, &error)) Say(error);
}

int Fail(int code, const std::string& message) {
  Say(message);
  return code;
}

// Retention needs freed pages to go back to the file system; a database
// made before that is converted once, before clients are served.
void PrepareForRetention(ReportStore& store, const std::string& path) {
  store.RunBetweenCommits([&](Database& db) {
    if (HasIncrementalVacuum(db)) return;
    Say("converting database '" + path + "' to give pruned pages back (one VACUUM, once)");
    EnableIncrementalVacuum(db);
  });
}

int ExitCodeOf(DatabaseError::Kind kind) {
  return kind == DatabaseError::Kind::InUse ? kExitAlreadyServing : kExitDatabase;
}

int Serve(const ServerOptions& options, const sigset_t& stopSignals) {
  std::optional<DatabaseFiles> files;
  std::shared_ptr<ReportStore> store;
  try {
    files.emplace(options.database, options.groupReadable ? DatabaseAccess::Group : DatabaseAccess::Owner);
    store = std::make_shared<ReportStore>(options.database, options.sync);
  } catch (const DatabaseError& e) {
    if (files) files->RemoveMade();
    return Fail(ExitCodeOf(e.kind()), e.what());
  }
  if (!files->Warning().empty()) Say(files->Warning());
  if (store->abandonedAtOpen() > 0) {
    Say("marked " + std::to_string(store->abandonedAtOpen()) +
        " session(s) left open by an earlier server as abandoned");
  }
  if (!options.retention.empty()) {
    try {
      PrepareForRetention(*store, options.database);
    } catch (const std::exception& e) {
      store.reset();
      files->RemoveMade();
      return Fail(kExitDatabase, std::string("cannot prepare the database for pruning: ") + e.what());
    }
  }

  auto server = std::make_shared<StoringServer>(store);
  try {
    StoringServer::Serve(server);
  } catch (const ipc2::Error& e) {
    // A server that does not start leaves no database of its own behind.
    server.reset();
    store.reset();
    files->RemoveMade();
    if (dynamic_cast<const ipc2::EndpointInUseError*>(&e) != nullptr) {
      return Fail(kExitAlreadyServing, std::string("another usage-log server already serves this runtime directory (") +
                                           e.what() + ")");
    }
    return Fail(kExitRuntimeDir, e.what());
  }
  std::unique_ptr<Retention> retention;
  if (!options.retention.empty()) {
    RetentionOptions retentionOptions = options.retention;
    const bool required = !options.keepUnshipped.empty();
    retentionOptions.floorSource =
        UnshippedFloor(required ? options.keepUnshipped : DefaultShipCursor(options.database), required, Say);
    retention = std::make_unique<Retention>(store, options.database, retentionOptions, Say);
  }
  const char* runtimeDir = std::getenv("IPC2_RUNTIME_DIR");
  const std::string serving = "serving, database '" + options.database + "', runtime directory '" +
                              (runtimeDir ? runtimeDir : "(runtime default)") + "'";
  std::cout << "usagelog-server: " << serving << std::endl;
  Notify("READY=1\nSTATUS=" + serving);

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  Say(std::string(strsignal(signal)) + ", stopping");
  Notify("STOPPING=1\nSTATUS=stopping: ending the sessions and committing what is pending");
  if (retention) retention->Stop();
  const bool allEnded = server->Stop(kSessionEndWaitMs);
  if (!allEnded) {
    Say(std::to_string(server->liveSessions()) +
        " session(s) did not end in time; they stay open and are marked abandoned at the next start");
  }
  store->Close();
  retention.reset();
  const ReportStore::Counters counters = store->counters();
  std::cout << "usagelog-server: stopped, " << counters.operations << " operation(s) committed in "
            << counters.batches << " transaction(s)" << std::endl;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  if (auto code = ParseServerOptions(argc, argv, &options, std::cout, std::cerr)) {
    return FinishOutput(*code, "usagelog-server", std::cout, std::cerr);
  }
  if (!options.runtimeDir.empty() && ::setenv("IPC2_RUNTIME_DIR", options.runtimeDir.c_str(), 1) != 0) {
    return Fail(kExitFailure, std::string("cannot set IPC2_RUNTIME_DIR: ") + std::strerror(errno));
  }
  const bool defaultLocation = options.database.empty();
  if (defaultLocation) {
    std::string why;
    options.database = DefaultDatabasePath(&why);
    if (options.database.empty()) return Fail(kExitDatabase, why + "; give --db PATH");
  }
  std::string error;
  if (defaultLocation && !PrepareDatabaseDirectory(options.database, &error)) return Fail(kExitDatabase, error);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait below receives the stop signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A closed terminal or a service manager's reload signal: the same clean stop.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Past a file-size limit a write then fails like a full disk, and the
  // commit is reported instead of the process being killed.
  ::signal(SIGXFSZ, SIG_IGN);
  try {
    return Serve(options, stopSignals);
  } catch (const std::exception& e) {
    return Fail(kExitFailure, e.what());
  }
}
