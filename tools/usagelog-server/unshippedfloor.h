// The pruning floor that keeps what usagelog-ship has not shipped yet: read
// from the ship's cursor file (<usagelog/shipcursor.h>) at every retention
// round, so reports above the cursor (and the last one shipped, which keeps
// report ids from being handed out twice) are never pruned.
//
// With --keep-unshipped FILE the file is required: while it is missing (the
// shipper has not run yet) or cannot be read, nothing is pruned. Without
// the option the ship's default cursor, DATABASE.ship-cursor, is used when
// it exists, so shipping set up the usual way keeps its reports by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace usagelog {

// The floor source for RetentionOptions::floorSource. `log` receives a line
// when the cursor cannot be read (then nothing is pruned).
std::function<std::optional<std::int64_t>()> UnshippedFloor(std::string cursorFile, bool required,
                                                             std::function<void(const std::string&)> log);

// The ship's default cursor file of a database.
std::string DefaultShipCursor(const std::string& database);

}  // namespace usagelog
