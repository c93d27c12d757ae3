// The command-line handling every program shares, so that their help and
// their errors read alike and never show the parser library's own texts
// (its type tags, validator descriptions, "REQUIRED", "Could not convert").
//
//   CLI::App app{"What the program does.", "usagelog-thing"};
//   PrepareCommandLine(app, "usagelog-thing " ULOGI_TOOLS_VERSION);
//   app.add_option("--sync", mode, "...")->type_name("normal|full")->transform(OneOf(...));
//   if (auto code = ParseCommandLine(app, argc, argv, std::cout, std::cerr)) return *code;
//
// --help and --version print to standard output and end with 0. Any other
// parse error prints "<program>: [<command>: ]<what was wrong>" on one line,
// then the usage line of the command concerned and where to read more, to
// standard error, and ends with kExitUsage. Option values are checked with
// the validators of <usagelog/optionchecks.h>, which say what they expected
// and what came.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

namespace usagelog {

// Gives `app` the programs' help layout and their --help and --version
// flags. Call before adding options and subcommands: subcommands take the
// layout from their parent when they are added. Subcommands are listed
// under "Commands:" unless given a group of their own.
void PrepareCommandLine(CLI::App& app, const std::string& version);

// Adds a subcommand the programs' way: listed under "Commands:", with the
// layout of its parent.
CLI::App* AddCommand(CLI::App& app, const std::string& name, const std::string& description);

// Parses; returns the exit code when the program should end now, nothing
// when it should go on.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, std::ostream& out, std::ostream& err);

// Reports a usage error found after parsing (a value the parser accepted
// but the program does not), as ParseCommandLine would; `app` is the
// subcommand concerned or the program itself. Returns kExitUsage.
int UsageError(const CLI::App& app, const std::string& message, std::ostream& err);

// The parser's error `error`, raised while parsing `app`, in the programs'
// words ("--db: expected a value", "unknown option '--port'").
std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error);

}  // namespace usagelog
