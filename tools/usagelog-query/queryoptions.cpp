#include "queryoptions.h"

#include <usagelog/commandline.h>

#include "querytime.h"

namespace usagelog {
namespace {

// How many reports --follow shows before the new ones when -n is not given.
constexpr std::int64_t kFollowDefaultLast = 10;

// The texts of a time range, read after parsing.
struct TimeTexts {
  std::string since;
  std::string until;
};

void AddDatabase(CLI::App& app, QueryOptions* options) {
  app.add_option("--db", options->database, "The usage-log database to read (opened read-only)")
      ->type_name("PATH")
      ->capture_default_str();
}

void AddTimeRange(CLI::App& app, TimeTexts* texts) {
  app.add_option("--since", texts->since, "Only reports received at or after T")->type_name("T");
  app.add_option("--until", texts->until, "Only reports received before T")->type_name("T");
}

// Reads a time option; an error names the option and the forms it takes.
std::optional<int> ReadTime(const CLI::App& app, const char* name, const std::string& text, std::int64_t now,
                            std::optional<std::int64_t>* time, std::ostream& err) {
  if (app.count(name) == 0) return std::nullopt;
  std::int64_t micros;
  if (!ParseQueryTime(text, now, &micros)) {
    return UsageError(app, std::string(name) + ": expected " + kQueryTimeForms + ", got '" + text + "'", err);
  }
  *time = micros;
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseQueryOptions(int argc, char** argv, std::int64_t now, bool terminal, QueryOptions* options,
                                     std::ostream& out, std::ostream& err) {
  CLI::App app{"Reads the reports a usage-log server stored: lists them, filtered, in the order stored, "
               "or follows new ones as they are committed; summarises them.\n"
               "Reads the database only, so it may run while a server writes it.\n"
               "T is " + std::string(kQueryTimeForms) + "; a time without a zone is local time.",
               "usagelog-query"};
  app.set_version_flag("--version", "usagelog-query " ULOGI_TOOLS_VERSION);
  app.require_subcommand(0, 1);
  TimeTexts texts;
  std::string client, kind, format;
  AddDatabase(app, options);
  AddTimeRange(app, &texts);
  app.add_option("--client", client, "Only reports of sessions registered under NAME")->type_name("NAME");
  app.add_option("--kind", kind, "Only reports of KIND (" + KindNames() + ")")->type_name("KIND");
  app.add_option("--session", options->filter.session, "Only reports of session ID")->type_name("ID");
  app.add_option("-n,--lines", options->last, "Only the last N reports (with --follow: default 10)")
      ->type_name("N");
  app.add_flag("-f,--follow", options->follow,
               "After the reports stored so far, print new ones as they are committed, until interrupted");
  app.add_option("-o,--output", format, "jsonl, csv or table (default: table on a terminal, else jsonl)")
      ->type_name("FORMAT");

  CLI::App* summary =
      app.add_subcommand("summary", "Print reports per kind and per client, and sessions by state");
  AddDatabase(*summary, options);

  if (auto code = ParseCommandLine(app, argc, argv, out, err)) return code;
  if (options->database.empty()) return UsageError(app, "--db: expected a path, got an empty text", err);

  // The listing's options belong to it alone; a subcommand takes its own
  // after its name.
  const CLI::App* chosen = &app;
  if (summary->parsed()) {
    options->command = QueryOptions::Command::Summary;
    chosen = summary;
  }
  if (chosen != &app) {
    for (const char* name : {"--since", "--until", "--client", "--kind", "--session", "--lines", "--follow",
                             "--output"}) {
      if (app.count(name) > 0) {
        return UsageError(*chosen, std::string(name) + ": only the report listing takes it, not " +
                                       chosen->get_name(), err);
      }
    }
    return std::nullopt;
  }
  if (auto code = ReadTime(app, "--since", texts.since, now, &options->filter.since, err)) return code;
  if (auto code = ReadTime(app, "--until", texts.until, now, &options->filter.until, err)) return code;
  if (app.count("--client") > 0) options->filter.client = client;
  if (app.count("--kind") > 0) {
    ReportKind parsed;
    if (!ParseKind(kind, &parsed)) {
      return UsageError(app, "--kind: expected one of " + KindNames() + ", got '" + kind + "'", err);
    }
    options->filter.kind = parsed;
  }
  if (options->last && *options->last < 0) {
    return UsageError(app, "--lines: expected a count of 0 or more, got " + std::to_string(*options->last), err);
  }
  if (options->follow) {
    if (options->filter.until) return UsageError(app, "--follow: expected no --until beside it", err);
    if (!options->last) options->last = kFollowDefaultLast;
  }
  options->format = terminal ? OutputFormat::Table : OutputFormat::Jsonl;
  if (app.count("--output") > 0 && !ParseOutputFormat(format, &options->format)) {
    return UsageError(app, "--output: expected jsonl, csv or table, got '" + format + "'", err);
  }
  return std::nullopt;
}

}  // namespace usagelog
