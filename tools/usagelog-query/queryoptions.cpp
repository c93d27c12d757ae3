/*
 * Turns the command line into a QueryOptions: it declares the listing's options and three
 * subcommands on one parser, parses, then works out which command was chosen and checks
 * combinations the parser cannot express. The main command and its subcommands bind their options
 * to the same fields of the options object, so a value lands in one place wherever it was given.
 * That is why options placed before a command's name have to be examined after parsing. Kind and
 * format are first read as text and converted at the end, for the listing alone.
 */
#include "queryoptions.h"

#include <limits>

#include <usagelog/bytes.h>
#include <usagelog/commandline.h>
#include <usagelog/optionchecks.h>

#include "querytime.h"

namespace usagelog {
namespace {

// How many reports --follow shows before the new ones when -n is not given.
constexpr std::int64_t kFollowDefaultLast = 10;

// A query time (querytime.h), stored in an integer option as microseconds.
CLI::Validator QueryTime(std::int64_t now) {
  // The validator rewrites its input in place, so an integer option later converts plain digits.
  // With now at 10000000000 microseconds, "1h" becomes "6400000000". An empty return means
  // success; other text is the error message. This is why it has to be attached with transform,
  // not check.
  return CLI::Validator(
      [now](std::string& input) -> std::string {
        std::int64_t micros;
        if (!ParseQueryTime(input, now, &micros)) {
          return std::string("expected ") + kQueryTimeForms + ", got '" + PrintableText(input) + "'";
        }
        input = std::to_string(micros);
        return "";
      },
      "", "QueryTime");
}

// Called for the main command and for the summary and report commands, each time with the same
// target, so --db works before or after those names. Prune declares its own --db because its help
// text differs.
void AddDatabase(CLI::App& app, QueryOptions* options) {
  app.add_option("--db", options->database,
                 "The usage-log database to read, opened read-only (default: the server's, usage.db in "
                 "$STATE_DIRECTORY, else in $XDG_STATE_HOME/usagelog or ~/.local/state/usagelog)")
      ->type_name("PATH")
      ->check(NotEmpty("a path"));
}

// Both ends are stored as microseconds; since is inclusive and until exclusive, so adjoining
// ranges share no report.
void AddTimeRange(CLI::App& app, std::int64_t now, ReportFilter* filter) {
  app.add_option("--since", filter->since, "Only reports received at or after T")
      ->type_name("T")
      ->transform(QueryTime(now));
  app.add_option("--until", filter->until, "Only reports received before T")->type_name("T")->transform(QueryTime(now));
}

}  // namespace

std::optional<int> ParseQueryOptions(int argc, char** argv, std::int64_t now, bool terminal, QueryOptions* options,
                                     std::ostream& out, std::ostream& err) {
  CLI::App app{"Reads the reports a usage-log server stored: lists them, filtered, in the order stored, "
               "or follows new ones as they are committed; summarises them; prunes old ones by hand.\n"
               "All of it may run while a server writes the database; only prune writes.\n"
               "T is " + std::string(kQueryTimeForms) + "; a time without a zone is local time.",
               "usagelog-query"};
  PrepareCommandLine(app, "usagelog-query " ULOGI_TOOLS_VERSION);
  // No subcommand at all means the listing; two at once are refused.
  app.require_subcommand(0, 1);
  std::string kind;
  std::string format;
  AddDatabase(app, options);
  AddTimeRange(app, now, &options->filter);
  app.add_option("--client", options->filter.client, "Only reports of sessions registered under NAME")
      ->type_name("NAME");
  // The accepted names come from kReportKinds, the table of kinds, so a new entry there is
  // accepted here without further change.
  std::vector<std::string> kindNames;
  for (const ReportKindInfo& info : kReportKinds) kindNames.push_back(info.name);
  app.add_option("--kind", kind, "Only reports of KIND (" + KindNames() + ")")
      ->type_name("KIND")
      ->check(OneOf(kindNames));
  app.add_option("--session", options->filter.session, "Only reports of session ID")
      ->type_name("ID")
      ->check(IntegerOf<std::int64_t>());
  // Zero is allowed, and differs from leaving the option out: with --follow it shows no stored
  // reports first.
  app.add_option("-n,--lines", options->last, "Only the last N reports (with --follow: default 10)")
      ->type_name("N")
      ->check(IntegerIn(0, std::numeric_limits<std::int64_t>::max()));
  app.add_flag("-f,--follow", options->follow,
               "After the reports stored so far, print new ones as they are committed, until interrupted");
  app.add_option("-o,--output", format, "jsonl, csv or table (default: table on a terminal, else jsonl)")
      ->type_name("FORMAT")
      ->check(OneOf({"jsonl", "csv", "table"}));

  CLI::App* summary = AddCommand(app, "summary",
                                 "Print the time span, reports per kind and per day, sessions and reports per client, "
                                 "the most frequent UI actions, licence and accessory counts and messages by severity");
  AddDatabase(*summary, options);
  CLI::App* prune =
      AddCommand(app, "prune", "Remove the reports received before T, and the sessions left without reports");
  prune->add_option("--db", options->database,
                    "The usage-log database to prune (default: the server's, as for the listing); a server may be "
                    "writing it")
      ->type_name("PATH")
      ->check(NotEmpty("a path"));
  prune->add_option("--before", options->pruneBefore, "Remove the reports received before T")
      ->type_name("T")
      ->transform(QueryTime(now))
      ->required();
  AddTimeRange(*summary, now, &options->filter);
  summary->add_flag("--json", options->json, "Print it as one JSON object");

  CLI::App* report = AddCommand(app, "report", "Write the summary as one self-contained HTML page with charts");
  AddDatabase(*report, options);
  AddTimeRange(*report, now, &options->filter);
  report->add_option("--html", options->htmlFile, "The page to write (replaced when it exists)")
      ->type_name("FILE")
      ->required()
      ->check(NotEmpty("a file name"));

  // A value here means the program should end, for help, version or a usage error; the checks
  // below run after a successful parse.
  if (auto code = ParseCommandLine(app, argc, argv, out, err)) return code;

  // The listing's options belong to it alone; a command takes its own
  // after its name.
  const CLI::App* chosen = &app;
  if (summary->parsed()) {
    options->command = QueryOptions::Command::Summary;
    chosen = summary;
  } else if (report->parsed()) {
    options->command = QueryOptions::Command::Report;
    chosen = report;
  } else if (prune->parsed()) {
    options->command = QueryOptions::Command::Prune;
    chosen = prune;
  }
  // The main parser accepts these options before a command's name, and --since and --until would
  // even fill the range that summary and report use. Each one found is therefore refused. --db is
  // not in the list, so "--db x.db prune --before 1w" works.
  if (chosen != &app) {
    for (const char* name :
         {"--since", "--until", "--client", "--kind", "--session", "--lines", "--follow", "--output"}) {
      if (app.count(name) == 0) continue;
      const std::string option = name;
      // These two exist on summary and report as well, so the message points to the right place,
      // for example "summary --since T".
      if (option == "--since" || option == "--until") {
        return UsageError(*chosen, option + ": expected after the command's name (" + chosen->get_name() + " " +
                                       option + " T)", err);
      }
      return UsageError(*chosen, option + ": only the report listing takes it, not " + chosen->get_name(), err);
    }
    return std::nullopt;
  }
  // An empty text means --kind was not given, and the filter's kind stays unset.
  if (!kind.empty()) {
    ReportKind parsed;
    ParseKind(kind, &parsed);  // checked by OneOf
    options->filter.kind = parsed;
  }
  // Following has no end, so an upper time bound contradicts it. The default of 10 fills in just
  // when -n is absent, so an explicit -n 0 is kept.
  if (options->follow) {
    if (options->filter.until) return UsageError(app, "--follow: expected no --until beside it", err);
    if (!options->last) options->last = kFollowDefaultLast;
  }
  // The default depends on the terminal and is set first; a format named by the user then replaces
  // it.
  options->format = terminal ? OutputFormat::Table : OutputFormat::Jsonl;
  if (!format.empty()) ParseOutputFormat(format, &options->format);  // checked by OneOf
  return std::nullopt;
}

}  // namespace usagelog
