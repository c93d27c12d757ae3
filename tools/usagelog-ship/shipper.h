// Shipper: the loop of usagelog-ship. Reads the reports stored after the
// cursor, publishes them to the stream a window at a time, and moves the
// cursor past a window only once the stream acknowledged all of it.
//
// A window that fails (a server away, an acknowledgement that does not
// come) is published again from the cursor after a backoff; the stream
// drops what it already has by the message id, and the collector stores a
// report once whatever comes twice. Memory: one window of messages.
//
// Runs on the calling thread until a stop signal (fleetrun.h) or, with
// --once, until what was stored at the start is shipped.
#pragma once

#include <cstdint>
#include <ostream>

#include "shipoptions.h"

namespace usagelog {

struct ShipCounters {
  std::int64_t shipped = 0;     // acknowledged by the stream
  std::int64_t duplicates = 0;  // of those, ones the stream already had
  std::int64_t retries = 0;     // windows published again
};

// Runs the loop; returns the program's exit code. Progress and errors go
// to `log` as lines "usagelog-ship: …".
int RunShipper(const ShipOptions& options, std::ostream& log, ShipCounters* counters);

}  // namespace usagelog
