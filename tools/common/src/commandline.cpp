/*
 * Configures a CLI11 parser, runs it, and turns whatever it throws into printed text and an exit
 * code. ParseCommandLine treats help and version requests as success; any other parse error goes
 * through DescribeParseError, which rewords it, and UsageError, which prints it with the usage
 * line of the command concerned. The formatter class shapes both the help and that usage line.
 * PrepareCommandLine has to run before parsing, and before commands are added.
 */
#include <usagelog/commandline.h>

#include <regex>
#include <vector>

#include <usagelog/exitcodes.h>

namespace usagelog {
namespace {

// The help as the programs write it: "--db PATH   The database (default:
// …)"; no validator descriptions, no "REQUIRED", no "Excludes:" lists.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() {
    label("Positionals", "Arguments");
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMANDS");
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    // A type size of 0 marks a flag, which takes no value and so has no type to show.
    if (opt->get_type_size() == 0 || opt->get_positional()) return "";
    std::string text = " " + TypeName(opt);
    // This maximum is CLI11's mark for an unlimited number of values, so such an option reads like
    // " PATH ...".
    if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
    return text;
  }

  std::string make_option_desc(const CLI::Option* opt) const override {
    std::string text = opt->get_description();
    if (!opt->get_default_str().empty()) text += " (default: " + opt->get_default_str() + ")";
    return text;
  }

  std::string make_option_usage(const CLI::Option* opt) const override {
    std::string text = opt->get_name(true, false);
    if (opt->get_expected_max() >= CLI::detail::expected_max_vector_size) text += "...";
    // An optional positional that repeats comes out as "[FILE...]", a required single one as
    // "FILE".
    return opt->get_required() ? text : "[" + text + "]";
  }

 private:
  // The type name without what validators append to it after a ':'.
  static std::string TypeName(const CLI::Option* opt) {
    const std::string full = opt->get_type_name();
    // Without a ':' find returns npos and substr keeps the whole name; "INT:RANGE" becomes "INT".
    return full.substr(0, full.find(':'));
  }
};

const CLI::App& Root(const CLI::App& app) {
  const CLI::App* root = &app;
  while (root->get_parent() != nullptr) root = root->get_parent();
  return *root;
}

// The command an error concerns: the last subcommand chosen.
const CLI::App& Chosen(const CLI::App& app) {
  const CLI::App* chosen = &app;
  for (;;) {
    // The filter accepts everything because this overload lists all declared subcommands, parsed
    // or not; the loop below picks among them.
    const std::vector<const CLI::App*> subs = chosen->get_subcommands([](const CLI::App*) { return true; });
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : subs) {
      // CLI11 keeps option groups as nameless subcommands, which must not be reported as commands.
      // If several at one level were parsed, the last in the list wins.
      if (sub->parsed() && !sub->get_name().empty()) next = sub;
    }
    if (next == nullptr) return *chosen;
    chosen = next;
  }
}

// "usagelog-report message": the names from the program to `app`.
std::string CommandName(const CLI::App& app) {
  if (app.get_parent() == nullptr) return app.get_name();
  return CommandName(*app.get_parent()) + " " + app.get_name();
}

// The parser's messages and ours, one row per message form.
struct Wording {
  std::regex pattern;
  const char* ours;
};

const std::vector<Wording>& Wordings() {
  // Built on the first call and kept, so the patterns are compiled once and only when an error
  // needs describing.
  static const std::vector<Wording> kWordings = [] {
    // Order matters, since the first matching row wins. The last pattern is the broadest: placed
    // earlier, it would turn "A subcommand is required" into "expected A subcommand".
    const std::pair<const char*, const char*> rows[] = {
        {R"(Could not convert: (\S+) = (.*))", "$1: '$2' is not a valid value"},
        {R"(The value (.*) is not an allowed value for (\S+))", "$2: '$1' is not a valid value"},
        {R"((\S+): too many inputs for a flag)", "$1 takes no value"},
        {R"((\S+): Should be true/false or a number)", "$1: expected true or false"},
        {R"((\S+): \d+ required .* missing)", "$1: expected a value"},
        {R"(Expected exactly (\d+) arguments to (\S+), got (\d+))", "$2: expected $1 values, got $3"},
        {R"(Expected at least (\d+) arguments to (\S+), got (\d+))", "$2: expected at least $1 values, got $3"},
        {R"((\S+): At least (\d+) required but received (\d+))", "$1: expected at least $2 values, got $3"},
        {R"((\S+): At Most (\d+) required but received (\d+))", "$1: expected at most $2 values, got $3"},
        {R"((\S+) excludes (\S+))", "$1 and $2 cannot be used together"},
        {R"((\S+) requires (\S+))", "$1 needs $2 as well"},
        {R"(A subcommand is required)", "expected a command"},
        {R"(Requires at least (\d+) subcommands)", "expected at least $1 commands"},
        {R"(Exactly 1 option from \[(.*)\])", "expected one of $1"},
        {R"(At least 1 option from \[(.*)\])", "expected at least one of $1"},
        {R"((.+) is required)", "expected $1"},
    };
    std::vector<Wording> wordings;
    for (const auto& [pattern, ours] : rows) wordings.push_back({std::regex(pattern), ours});
    return wordings;
  }();
  return kWordings;
}

}  // namespace

// Call this before AddCommand: a CLI11 subcommand copies its parent's formatter and help flag when
// it is created, so commands added earlier would keep the library's defaults.
void PrepareCommandLine(CLI::App& app, const std::string& version) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", version, "Print the version and exit");
}

CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->group("Commands");
  return command;
}

// Returns nothing when parsing succeeded and the program should go on; otherwise the output is
// already written and the result is the exit code to end with.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, std::ostream& out, std::ostream& err) {
  try {
    // The help and version exceptions derive from ParseError, so its handler has to come last;
    // first in line, it would report --help as a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // The message is built from the top app, so that leftovers of every subcommand are seen, while
    // the usage shown is that of the chosen command.
    return UsageError(Chosen(app), DescribeParseError(app, e), err);
  }
  return std::nullopt;
}

int UsageError(const CLI::App& app, const std::string& message, std::ostream& err) {
  const CLI::App& root = Root(app);
  err << root.get_name() << ": ";
  // The top program's name is already printed, so only a subcommand adds its own: "program:
  // command: message".
  if (&root != &app) err << app.get_name() << ": ";
  const std::string name = CommandName(app);
  err << message << "\n";
  // make_usage belongs to CLI::Formatter, not to the base type that get_formatter returns. With
  // another kind of formatter the cast gives null and the usage line is left out.
  if (auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter())) {
    err << formatter->make_usage(&app, name);
  }
  err << "Run '" << name << " --help' for more.\n";
  return kExitUsage;
}

std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // Passing true also collects what subcommands left over. Only the first leftover is named.
    const std::vector<std::string> extras = app.remaining(true);
    if (!extras.empty()) {
      const std::string& first = extras.front();
      // A lone "-" counts as an argument, not an option: "-x" gives "unknown option '-x'", "-"
      // gives "unexpected argument '-'".
      return (first.size() > 1 && first[0] == '-' ? "unknown option '" : "unexpected argument '") + first + "'";
    }
  }
  const std::string text = error.what();
  for (const Wording& wording : Wordings()) {
    // The pattern has to match the whole text, so nothing of the parser's wording survives around
    // the replacement: "--port is required" becomes "expected --port". Text that fits no row is
    // returned unchanged.
    if (std::regex_match(text, wording.pattern)) return std::regex_replace(text, wording.pattern, wording.ours);
  }
  return text;
}

}  // namespace usagelog
