// The command line and config file of usagelog-ship (tools/README.md).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <usagelog/fleetsettings.h>

namespace usagelog {

struct ShipOptions {
  // Empty: the server's default database (<usagelog/databasepath.h>).
  std::string database;
  // Empty: the machine id (/etc/machine-id).
  std::string controller;
  // Empty: <database>.ship-cursor
  std::string cursorFile;
  NatsSettings nats;
  StreamSettings stream;
  // Publishes in flight at once, and their bytes: a window is read,
  // published and acknowledged before the cursor moves past it.
  int window = 1000;
  long long windowBytes = 8LL * 1024 * 1024;
  int pollMs = 200;
  int ackTimeoutMs = 10000;
  // The shipper's CPU priority (nice value): shipping is background work,
  // and the server's commits go first when the machine is busy.
  int nice = 10;
  // Ship what is stored when it starts, then exit.
  bool once = false;
};

// Parses; returns the exit code when the program should end now. Fills in
// the defaults that depend on other settings (controller, cursor file).
std::optional<int> ParseShipOptions(int argc, char** argv, ShipOptions* options, std::ostream& out,
                                    std::ostream& err);

}  // namespace usagelog
