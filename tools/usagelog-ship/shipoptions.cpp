/*
 * Fills ShipOptions in stages: the fields' initial values are the defaults, the command line
 * overwrites them, and settings still empty are then derived. The order matters: the cursor file
 * is named after the database, so that path must be settled first, and the controller id is
 * checked only once the machine id has had its chance to fill it in. A returned exit code ends the
 * program; an empty optional means the options are ready.
 */
#include "shipoptions.h"

#include <fstream>

#include <usagelog/bytes.h>
#include <usagelog/commandline.h>
#include <usagelog/databasepath.h>
#include <usagelog/optionchecks.h>
#include <usagelog/fleetmessage.h>

namespace usagelog {
namespace {

// The machine's id, which stays the same across restarts and reinstalls of
// the programs; empty when there is none.
std::string MachineId() {
  // When the file cannot be opened the read fails and the id stays empty, which the caller
  // reports. Reading one word also leaves out the newline at the end.
  std::ifstream in("/etc/machine-id");
  std::string id;
  in >> id;
  return id;
}

}  // namespace

std::optional<int> ParseShipOptions(int argc, char** argv, ShipOptions* options, std::ostream& out,
                                    std::ostream& err) {
  CLI::App app{"Ships every report a usage-log server stores to a NATS JetStream stream, in the order stored.\n"
               "Reads the database read-only; remembers what the stream acknowledged in a cursor file.\n"
               "SIGINT or SIGTERM stops it after the reports in flight are acknowledged or given up.",
               "usagelog-ship"};
  PrepareCommandLine(app, "usagelog-ship " ULOGI_TOOLS_VERSION);
  app.add_option("--db", options->database,
                 "The server's SQLite database, read-only (default: the server's own, usage.db in $STATE_DIRECTORY, "
                 "else in $XDG_STATE_HOME/usagelog or ~/.local/state/usagelog)")
      ->type_name("PATH")
      ->check(NotEmpty("a path"));
  app.add_option("--controller", options->controller, "This controller's id in the fleet (default: the machine id)")
      ->type_name("ID");
  app.add_option("--cursor", options->cursorFile, "Cursor file (default: DATABASE.ship-cursor)")->type_name("FILE");
  AddFleetOptions(app, &options->nats, &options->stream);
  // The help shows the field's present value as the default, so 1000 is written only in
  // ShipOptions.
  app.add_option("--window", options->window, "Publishes in flight at once")
      ->type_name("N")
      ->check(IntegerIn(1, 100000))
      ->capture_default_str();
  app.add_option("--window-bytes", options->windowBytes, "Bytes of the publishes in flight at once (as 8MiB or 500K)")
      ->type_name("BYTES")
      ->check(ByteSize())
      ->capture_default_str();
  app.add_option("--poll-interval", options->pollMs, "Milliseconds between looks for new reports when idle")
      ->type_name("MS")
      ->check(IntegerIn(10, 60000))
      ->capture_default_str();
  app.add_option("--ack-timeout", options->ackTimeoutMs, "Milliseconds to wait for the stream's acknowledgements")
      ->type_name("MS")
      ->check(IntegerIn(100, 600000))
      ->capture_default_str();
  app.add_option("--nice", options->nice, "CPU priority of the shipper, as nice(1) takes it; the server's commits go first")
      ->type_name("N")
      ->check(IntegerIn(0, 19))
      ->capture_default_str();
  app.add_flag("--once", options->once, "Ship what is stored now, then exit");
  if (auto code = ParseCommandLine(app, argc, argv, out, err)) return code;
  if (options->database.empty()) {
    std::string why;
    // An empty path signals failure, with the reason left in the string passed in.
    options->database = DefaultDatabasePath(&why);
    if (options->database.empty()) return UsageError(app, why + "; give --db PATH", err);
  }
  if (options->controller.empty()) {
    options->controller = MachineId();
    if (options->controller.empty()) {
      return UsageError(app, "--controller: no machine id in /etc/machine-id; give the controller's id", err);
    }
  }
  // Checks the machine id as well as an id given by hand; an empty text means the id is accepted.
  if (const std::string problem = ControllerIdProblem(options->controller); !problem.empty()) {
    return UsageError(app, "--controller: " + problem + ", got '" + PrintableText(options->controller) + "'", err);
  }
  // For example, /data/usage.db gives /data/usage.db.ship-cursor. DefaultShipCursor on the server
  // builds the same name for its pruning floor, so changing the suffix here alone would let
  // reports be pruned before they are shipped.
  if (options->cursorFile.empty()) options->cursorFile = options->database + ".ship-cursor";
  try {
    CheckFleetSettings(options->nats, options->stream);
  } catch (const SettingsError& e) {
    // Turns the exception into a usage error, so bad fleet settings end the program the same way
    // as the other bad options.
    return UsageError(app, e.what(), err);
  }
  return std::nullopt;
}

}  // namespace usagelog
