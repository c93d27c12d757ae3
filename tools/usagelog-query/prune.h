// usagelog-query prune: removes by hand the reports received before a
// time, and the sessions left without reports, with the server's Pruner
// (pruner.h): in short write transactions, so it may run while a server
// writes the database; a commit due meanwhile waits for the step through
// SQLite's busy handler (a few milliseconds).
// Freed pages go back to the file system when the database vacuums
// incrementally; otherwise later reports reuse them.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace usagelog {

// Prunes `path`, which must exist and be a usage-log database (else
// DatabaseError). Prints what it removed on one line to `out`; returns
// the exit code.
int PruneBefore(const std::string& path, std::int64_t before, std::ostream& out);

}  // namespace usagelog
