// The command line of usagelog-server (see tools/README.md).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "reportstore.h"
#include "retention.h"

namespace usagelog {

struct ServerOptions {
  // Empty: the default location (<usagelog/databasepath.h>).
  std::string database;
  // Empty: the runtime's own choice (IPC2_RUNTIME_DIR, ...).
  std::string runtimeDir;
  SyncMode sync = SyncMode::Normal;
  // --max-age, --max-size, --prune-interval; empty: nothing is pruned.
  RetentionOptions retention;
  // --keep-unshipped: the ship cursor whose unshipped reports are never
  // pruned; empty: DATABASE.ship-cursor when it exists.
  std::string keepUnshipped;
  // A database made by the server is readable by its group too (0640).
  bool groupReadable = false;
};

// Fills *options; returns the exit code when the program should end now
// (--help, --version, a usage error, printed to `out` or `err`).
std::optional<int> ParseServerOptions(int argc, char** argv, ServerOptions* options, std::ostream& out,
                                      std::ostream& err);

}  // namespace usagelog
