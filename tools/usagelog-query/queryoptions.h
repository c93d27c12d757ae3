// The command line of usagelog-query (see tools/README.md): the report
// listing with its filters and formats, and the subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "reportformats.h"
#include "reportreader.h"

namespace usagelog {

struct QueryOptions {
  enum class Command { List, Summary, Report, Prune };
  Command command = Command::List;
  // Empty: the default location (<usagelog/databasepath.h>).
  std::string database;
  // --since, --until, --client, --kind, --session (a command: its range).
  ReportFilter filter;
  // -n: only the last that many.
  std::optional<std::int64_t> last;
  bool follow = false;
  OutputFormat format = OutputFormat::Jsonl;
  // prune --before.
  std::int64_t pruneBefore = 0;
  // summary --json.
  bool json = false;
  // report --html.
  std::string htmlFile;
};

// Fills *options; returns the exit code when the program should end now
// (--help, --version, a usage error, printed to `out` or `err`). `now` is
// the time relative times count from; `terminal` whether standard output
// is one (the listing's default format is then the table).
std::optional<int> ParseQueryOptions(int argc, char** argv, std::int64_t now, bool terminal, QueryOptions* options,
                                     std::ostream& out, std::ostream& err);

}  // namespace usagelog
