// Where the programs keep the usage-log database when no --db is given,
// so that the server and the query tool find the same one:
//
//   1. $STATE_DIRECTORY/usage.db: the service manager's state directory
//      (StateDirectory= in usagelog-server.service; the first entry when it
//      names several);
//   2. else $XDG_STATE_HOME/usagelog/usage.db (an absolute path only, as
//      the XDG base directory rules want);
//   3. else $HOME/.local/state/usagelog/usage.db.
//
// The service manager makes its state directory itself; the per-user
// directories are made by PrepareDatabaseDirectory, mode 0700.
#pragma once

#include <string>

namespace usagelog {

// The default database path from the environment; empty when none of
// STATE_DIRECTORY, XDG_STATE_HOME and HOME is usable (*why then says so).
std::string DefaultDatabasePath(std::string* why);

// Makes the directory that holds `databasePath` and every missing parent
// with mode 0700 (the modes of existing ones are left alone), then checks
// that the directory is a real directory (not a symbolic link), owned by
// this user and writable by nobody else. False with *error saying what was
// wrong.
bool PrepareDatabaseDirectory(const std::string& databasePath, std::string* error);

}  // namespace usagelog
