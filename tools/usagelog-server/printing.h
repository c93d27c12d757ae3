// What usagelog-server --dump and --summary print: the stored reports as
// JSON Lines, and the summary tables. Both open the database read-only and
// return the program's exit code, writing any error to `err`.
#pragma once

#include <ostream>
#include <string>

#include "reportreader.h"

namespace usagelog {

int DumpReports(const std::string& database, std::ostream& out, std::ostream& err);
int PrintSummary(const std::string& database, std::ostream& out, std::ostream& err);

// The summary tables for `summary`.
std::string SummaryText(const Summary& summary);

}  // namespace usagelog
