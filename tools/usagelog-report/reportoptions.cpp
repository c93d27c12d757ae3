/*
 * Declares the command line with CLI11, parses it, and turns the result into either a batch file
 * name or one Report. Each entry of kReportKinds becomes a subcommand whose arguments follow from
 * the kind's value shape, and the same shape later decides which fields of the report are filled.
 * Leftover arguments, and a kind given beside a batch, are judged after the parse. Some options
 * are written straight into *options while parsing and the rest afterwards, so *options is
 * complete only when nullopt is returned.
 */
#include "reportoptions.h"

#include <map>
#include <vector>

#include <usagelog/commandline.h>
#include <usagelog/enumnames.h>
#include <usagelog/optionchecks.h>
#include <usagelog/timetext.h>

namespace usagelog {
namespace {

// What each kind's subcommand says about itself in --help.
const std::map<ReportKind, const char*> kHelp = {
    {ReportKind::Message, "A log message: TEXT with its severity, source and code"},
    {ReportKind::Licenses, "The licences in use: names (or numbers) of licences"},
    {ReportKind::Settings, "Settings: any number of texts"},
    {ReportKind::Accessories, "The accessories fitted: names (or numbers) of module types"},
    {ReportKind::Product, "Product information: any number of texts"},
    {ReportKind::Installation, "Installation information: one TEXT"},
    {ReportKind::Workflow, "Workflow information: one TEXT"},
    {ReportKind::UiAction, "A user-interface action: one TEXT"},
    {ReportKind::NotifyFirst, "Tells the server the client starts reporting"},
    {ReportKind::NotifyLast, "Tells the server the client has reported everything"},
    {ReportKind::NotifyServer, "Notifies the server itself (belongs to no session)"},
};

// The arguments each subcommand may fill.
struct KindArguments {
  // Owned by the CLI::App, not by this struct; kept so that an error in a value can be reported
  // against its own subcommand.
  CLI::App* command = nullptr;
  std::string text;
  std::vector<std::string> values;
};

}  // namespace

std::optional<int> ParseReportOptions(int argc, char** argv, ReportOptions* options, std::ostream& out,
                                      std::ostream& err) {
  CLI::App app{"Sends one report to the usage-log server, or a batch of them (one JSON object per line, as\n"
               "usagelog-query -o jsonl prints them) over one session.\n"
               "Exit codes: 0 sent, 2 usage error, 3 server not reachable or connection lost.",
               "usagelog-report"};
  PrepareCommandLine(app, "usagelog-report " ULOGI_TOOLS_VERSION);
  app.get_formatter()->label("SUBCOMMAND", "KIND");
  app.add_option("--client", options->client, "Client name the session is registered under")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--runtime-dir", options->runtimeDir,
                 "Runtime directory of the server's endpoint (default: IPC2_RUNTIME_DIR, else the runtime's own)")
      ->type_name("DIR");
  // A local, because options->batch must stay unset when --batch is absent; batchOption->count()
  // tells whether it was given.
  std::string batch;
  CLI::Option* batchOption =
      app.add_option("--batch", batch, "Send the reports of FILE, one JSON object per line ('-': standard input)")
          ->type_name("FILE")
          ->check(NotEmpty("a file name or '-'"));
  // The "10s" below is only the text shown in the help. The value used without --wait is the
  // initializer of waitMicros, 10'000'000, so the two have to be changed together.
  app.add_option("--wait", options->waitMicros,
                 "With --batch: how long to wait for the server to take a report (it may be restarting) "
                 "before giving up")
      ->type_name("DURATION")
      ->transform(Duration())
      ->default_str("10s");
  // Zero has to be allowed because --batch goes without a kind; a command line with neither is
  // caught after the parse.
  app.require_subcommand(0, 1);
  // Left over arguments are checked below, so an unknown kind is named as
  // such.
  app.allow_extras();

  // CLI11 keeps references to the text and values bound below and fills them during the parse, so
  // they must outlive it and must not move. A map's nodes stay in place while further kinds are
  // added; the elements of a growing vector would not.
  std::map<ReportKind, KindArguments> arguments;
  // These three stand outside KindArguments because only the Message shape binds them.
  std::string severity = "Info";
  std::string source;
  int code = 0;
  for (const ReportKindInfo& info : kReportKinds) {
    KindArguments& a = arguments[info.kind];
    // A kind in kReportKinds without an entry in kHelp makes at() throw, so a new kind needs both.
    // The subcommand is created after allow_extras because it inherits that setting from the app
    // at this moment.
    a.command = app.add_subcommand(info.name, kHelp.at(info.kind));
    a.command->group("Report kinds");
    switch (info.shape) {
      case ValueShape::None:
        break;
      case ValueShape::Description:
        a.command->add_option("TEXT", a.text, "The description")->required();
        break;
      case ValueShape::Strings:
        a.command->add_option("TEXT", a.values, "The elements, in order (none: an empty list)");
        break;
      case ValueShape::Numbers:
        a.command->add_option("NAME|NUMBER", a.values,
                              std::string("The elements, in order (none: an empty list); names: ") +
                                  NumberNames(info.kind));
        break;
      case ValueShape::Message:
        a.command->add_option("--severity", severity, "Debug, Info, Warning, Error, Critical or Fatal")
            ->type_name("SEVERITY")
            ->transform(OneOf({"Debug", "Info", "Warning", "Error", "Critical", "Fatal"}))
            ->capture_default_str();
        a.command->add_option("--source", source, "Where the message comes from")->type_name("TEXT");
        a.command->add_option("--code", code, "The message's code (an integer)")
            ->type_name("N")
            ->check(IntegerOf<int>())
            ->capture_default_str();
        a.command->add_option("TEXT", a.text, "The message text")->required();
        break;
    }
  }

  if (auto exit = ParseCommandLine(app, argc, argv, out, err)) return exit;

  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // With true, the leftovers of the chosen subcommand are gathered along with the app's own. Only
  // the first one is reported.
  const std::vector<std::string> extras = app.remaining(true);
  if (!extras.empty()) {
    // A lone "-" is treated as an argument, not an option; a leftover "-5" is called an unknown
    // option.
    if (extras[0].size() > 1 && extras[0][0] == '-') {
      return UsageError(chosen.empty() ? app : *chosen[0], "unknown option '" + extras[0] + "'", err);
    }
    // A leftover "foo" is taken for a mistyped kind only when neither a kind nor --batch was
    // given. After "--batch FILE" it is an unexpected argument instead.
    if (chosen.empty() && batchOption->count() == 0) {
      return UsageError(app, "unknown report kind '" + extras[0] + "' (expected one of " + KindNames() + ")", err);
    }
    return UsageError(chosen.empty() ? app : *chosen[0], "unexpected argument '" + extras[0] + "'", err);
  }
  if (batchOption->count() > 0) {
    if (!chosen.empty()) {
      return UsageError(app, "--batch: expected no report kind beside it, got '" + chosen[0]->get_name() + "'", err);
    }
    // options->report keeps its defaults here, since the reports come from the file.
    options->batch = batch;
    return std::nullopt;
  }
  if (chosen.empty()) {
    return UsageError(app, "expected a report kind (" + KindNames() + ") or --batch FILE", err);
  }

  Report& report = options->report;
  // The name was registered from kReportKinds above, which is why the result is not looked at.
  ParseKind(chosen[0]->get_name(), &report.kind);
  const KindArguments& a = arguments.at(report.kind);
  // Has to agree with the switch that declared the arguments: a shape that binds a.values there
  // must read a.values here. Fields of other shapes keep their defaults.
  switch (KindShape(report.kind)) {
    case ValueShape::None:
      break;
    case ValueShape::Description:
      report.description = a.text;
      break;
    case ValueShape::Strings:
      report.strings = a.values;
      break;
    case ValueShape::Numbers:
      // Order and duplicates are kept, and no values leave an empty list. The first value that is
      // neither a name nor a number ends the parse with a usage error; `number` has no value until
      // ParseNumber succeeds.
      for (const std::string& value : a.values) {
        int number;
        if (!ParseNumber(report.kind, value, &number)) {
          return UsageError(*a.command,
                            "'" + value + "' is not a " + NumberWhat(report.kind) + " name or number (names: " +
                                NumberNames(report.kind) + ")",
                            err);
        }
        report.numbers.push_back(number);
      }
      break;
    case ValueShape::Message:
      if (!logmonitor::ParseSeverity(severity, &report.message.severity)) {
        return UsageError(*a.command,
                          "--severity: '" + severity + "' is not a severity (Debug, Info, Warning, Error, Critical, Fatal)",
                          err);
      }
      // The message carries the time at which the command line was read, before any connection to
      // the server is made.
      report.message.time.microseconds = NowMicros();
      report.message.source = source;
      report.message.code = code;
      report.message.text = a.text;
      break;
  }
  return std::nullopt;
}

}  // namespace usagelog
