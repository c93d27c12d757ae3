// The exit codes of the usage-log programs, in one place so
// that the programs, their README and the tests agree.
#pragma once

namespace usagelog {

enum ExitCode : int {
  kExitOk = 0,
  // Something the program did not expect (a failed commit, a damaged row).
  kExitFailure = 1,
  // A command-line argument or a batch line that is not valid.
  kExitUsage = 2,
  // usagelog-report: no server reachable, or the connection was lost before
  // every report was acknowledged.
  kExitUnreachable = 3,
  // usagelog-server: the database cannot be opened for writing, or the file
  // is not a usage-log database.
  kExitDatabase = 3,
  // usagelog-server: another server already serves the endpoint, or holds
  // the database.
  kExitAlreadyServing = 4,
  // usagelog-server: the runtime refused the runtime directory or could not
  // take the endpoint for another reason.
  kExitRuntimeDir = 5,
  // usagelog-ship: the cursor file cannot be read or written, belongs to
  // another controller, or is ahead of the database.
  kExitCursor = 4,
  // usagelog-collect: the central database cannot be set up (its schema
  // cannot be made, or a table of that name is not ours).
  kExitCentral = 3,
};

}  // namespace usagelog
