#include "unshippedfloor.h"

#include <usagelog/shipcursor.h>

namespace usagelog {
namespace {

// Report ids start at 1: a floor of 1 keeps every report.
constexpr std::int64_t kKeepEverything = 1;

}  // namespace

std::string DefaultShipCursor(const std::string& database) { return database + ".ship-cursor"; }

std::function<std::optional<std::int64_t>()> UnshippedFloor(std::string cursorFile, bool required,
                                                             std::function<void(const std::string&)> log) {
  return [cursorFile = std::move(cursorFile), required, log = std::move(log)]() -> std::optional<std::int64_t> {
    try {
      const std::optional<ShipCursor> cursor = ReadCursorFile(cursorFile);
      // The last shipped report stays too: then the highest id is never
      // pruned, and SQLite, which numbers a new report after the highest
      // one left, never gives an id the stream already had to another.
      if (cursor) return cursor->shipped;
      if (!required) return std::nullopt;
      return kKeepEverything;
    } catch (const CursorError& e) {
      log(std::string("pruning nothing this round: ") + e.what());
      return kKeepEverything;
    }
  };
}

}  // namespace usagelog
