// Runs a CLI11 parse the way both programs want it: --help and --version
// print to standard output and end with 0; any other parse error prints
// "<program>: <what was wrong>" and the usage of the command concerned to
// standard error and ends with kExitUsage.
#pragma once

#include <optional>
#include <ostream>

#include <CLI/CLI.hpp>

namespace usagelog {

// Parses; returns the exit code when the program should end now, nothing
// when it should go on.
std::optional<int> ParseCommandLine(CLI::App& app, int argc, char** argv, std::ostream& out, std::ostream& err);

// Reports a usage error found after parsing (a value CLI11 accepted but the
// program does not), as ParseCommandLine would: "<program>: [<command>: ]
// <message>" and the usage of `app` (a subcommand or the program itself).
// Returns kExitUsage.
int UsageError(const CLI::App& app, const std::string& message, std::ostream& err);

}  // namespace usagelog
