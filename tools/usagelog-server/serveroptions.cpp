/*
 * Turns the command line into a ServerOptions. Most options write straight into the caller's
 * struct during parsing, whereas the retention limits and the interval go through local numbers
 * and are copied afterwards, only when given. An exit code from the parser comes first, then the
 * errors for the two moved options, and an empty result means the server should start.
 */
#include "serveroptions.h"

#include <algorithm>

#include <usagelog/commandline.h>
#include <usagelog/optionchecks.h>

namespace usagelog {

std::optional<int> ParseServerOptions(int argc, char** argv, ServerOptions* options, std::ostream& out,
                                      std::ostream& err) {
  CLI::App app{"Serves the usage-log interface and stores every session and report in a SQLite database.\n"
               "SIGINT, SIGTERM or SIGHUP stops it after every pending report is committed.\n"
               "usagelog-query reads what it stored.",
               "usagelog-server"};
  PrepareCommandLine(app, "usagelog-server " ULOGI_TOOLS_VERSION);
  app.add_option("--db", options->database,
                 "SQLite database to write, created when missing (default: usage.db in $STATE_DIRECTORY under the "
                 "service manager, else in $XDG_STATE_HOME/usagelog or ~/.local/state/usagelog)")
      ->type_name("PATH")
      ->check(NotEmpty("a path"));
  app.add_option("--runtime-dir", options->runtimeDir,
                 "Runtime directory of the endpoint (default: IPC2_RUNTIME_DIR, else the runtime's own choice)")
      ->type_name("DIR")
      ->check(NotEmpty("a directory"));
  // The text shown as default does not set anything: SyncMode::Normal comes from the struct's
  // initializer, and the two must be kept alike.
  app.add_option("--sync", options->sync,
                 "normal: a committed report survives the server being killed; full: also a power loss (fsync)")
      ->type_name("normal|full")
      ->transform(OneOf<SyncMode>({{"normal", SyncMode::Normal}, {"full", SyncMode::Full}}))
      ->default_str("normal");
  app.add_flag("--group-readable", options->groupReadable,
               "Make a new database and its side files readable by their group too (0640; default 0600, the "
               "owner only)");
  // Plain numbers for the parser to fill. Their zeros never reach the options, since the copying
  // below asks whether each option was given.
  std::int64_t maxAge = 0;
  std::int64_t maxSize = 0;
  std::int64_t interval = 0;
  // The transform rewrites the text before it is converted, so "36h" arrives as a number of
  // microseconds.
  app.add_option("--max-age", maxAge, "Prune reports older than this while serving, e.g. 90d, 36h")
      ->type_name("DURATION")
      ->transform(Duration());
  app.add_option("--max-size", maxSize,
                 "Prune the oldest reports while the database's pages in use pass this size, e.g. 500M, 2G")
      ->type_name("BYTES")
      ->transform(ByteSize());
  app.add_option("--prune-interval", interval, "How often to check --max-age and --max-size")
      ->type_name("DURATION")
      ->transform(Duration())
      ->default_str("60s");
  app.add_option("--keep-unshipped", options->keepUnshipped,
                 "Never prune reports usagelog-ship has not shipped, by its cursor FILE; while FILE is missing "
                 "nothing is pruned (default: DATABASE.ship-cursor, when it exists)")
      ->type_name("FILE")
      ->check(NotEmpty("a file"));
  // Reading moved to usagelog-query; these only say where to.
  bool dump = false, summary = false;
  // An empty group name hides an option from --help while it is still accepted, so old command
  // lines get a pointer to the new tool instead of an unknown-option error.
  app.add_flag("--dump", dump)->group("");
  app.add_flag("--summary", summary)->group("");
  if (auto code = ParseCommandLine(app, argc, argv, out, err)) return code;
  if (dump) return UsageError(app, "--dump: the stored reports are read with usagelog-query --db PATH -o jsonl", err);
  if (summary) return UsageError(app, "--summary: the summary is printed by usagelog-query --db PATH summary", err);
  // An absent option leaves the limit unset, which is different from a limit of 0 and lets
  // RetentionOptions::empty() hold.
  if (app.count("--max-age") > 0) options->retention.maxAgeMicros = maxAge;
  if (app.count("--max-size") > 0) options->retention.maxBytes = maxSize;
  if (app.count("--prune-interval") > 0) {
    // Microseconds become milliseconds: 60s is 60000000 and gives 60000. Anything under a
    // millisecond would divide to 0, and the rounds would then follow each other without a wait,
    // so 1 is the least.
    options->retention.interval = std::chrono::milliseconds(std::max<std::int64_t>(1, interval / 1000));
  }
  return std::nullopt;
}

}  // namespace usagelog
