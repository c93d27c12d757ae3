/*
 * Turns the command line into CollectOptions and decides whether the program goes on. An empty
 * result means go on; a number is the exit code to end with. Checks on single options run while
 * parsing, and those that need the finished settings follow, so the collector starts only with
 * settings that passed both. No connection is made here.
 */
#include "collectoptions.h"

#include <usagelog/commandline.h>
#include <usagelog/optionchecks.h>
#include <usagelog/fleetmessage.h>

#include "centralstore.h"

namespace usagelog {

std::optional<int> ParseCollectOptions(int argc, char** argv, CollectOptions* options, std::ostream& out,
                                       std::ostream& err) {
  CLI::App app{"Collects the fleet's reports from a NATS JetStream stream into a central PostgreSQL database.\n"
               "Stores each report once, and acknowledges a message only after its transaction committed;\n"
               "any number of collectors may share the stream. SIGINT or SIGTERM stops it after the batch at hand.",
               "usagelog-collect"};
  PrepareCommandLine(app, "usagelog-collect " ULOGI_TOOLS_VERSION);
  // Options are written straight into the caller's struct, so after an error it may be partly
  // filled.
  app.add_option("--pg", options->database,
                 "PostgreSQL connection string, libpq's form (\"host=… dbname=…\" or postgresql://…); "
                 "no password in it: use passfile=, PGPASSFILE or PGPASSWORD")
      ->type_name("CONNINFO");
  AddFleetOptions(app, &options->nats, &options->stream);
  app.add_option("--durable", options->durable, "Durable consumer that the collectors share")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--batch", options->batch, "Reports per transaction, at most")
      ->type_name("N")
      ->check(IntegerIn(1, 10000))
      ->capture_default_str();
  app.add_option("--batch-bytes", options->batchBytes, "Bytes of the messages of one batch, at most (as 16MiB or 500K)")
      ->type_name("BYTES")
      ->check(ByteSize())
      ->capture_default_str();
  app.add_option("--ack-wait", options->ackWaitSeconds,
                 "Seconds before an unacknowledged message goes to another collector (when the consumer is made)")
      ->type_name("SECONDS")
      ->check(IntegerIn(1, 3600))
      ->capture_default_str();
  app.add_option("--idle-exit", options->idleExitSeconds, "Exit once no message came for SECONDS (0: never)")
      ->type_name("SECONDS")
      ->check(IntegerIn(0, 86400))
      ->capture_default_str();
  if (auto code = ParseCommandLine(app, argc, argv, out, err)) return code;
  try {
    // Both checks throw; their text is shown as a usage error.
    CheckFleetSettings(options->nats, options->stream);
    CheckConnectionString(options->database);
  } catch (const std::exception& e) {
    return UsageError(app, e.what(), err);
  }
  // NATS does not allow dots, wildcards or spaces in a durable name. The default, 16 letters and a
  // hyphen among them, passes.
  if (!IsPlainToken(options->durable, 64)) return UsageError(app, "--durable: expected 1 to 64 of A-Z, a-z, 0-9, '_', '-'", err);
  return std::nullopt;
}

}  // namespace usagelog
