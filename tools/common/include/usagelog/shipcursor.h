// The ship cursor: which of a controller's reports the fleet's stream has
// acknowledged, kept in a small file of its own, so that usagelog-ship
// resumes where it stopped and usagelog-server's pruning keeps what is not
// shipped yet (--keep-unshipped).
//
// The file is three lines of text, written whole to a temporary file
// (mode 0600) that is synced and renamed over the old one, so a crash
// leaves the old cursor or the new one, never a torn one:
//   usagelog-ship cursor 1
//   controller ctl-7
//   shipped 1234
// "shipped N": every report with an id up to N is on the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace usagelog {

class CursorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ShipCursor {
  std::string controller;
  std::int64_t shipped = 0;
};

// Reads the cursor; nothing when the file does not exist. Throws
// CursorError for a file that cannot be read or is not a cursor.
std::optional<ShipCursor> ReadCursorFile(const std::string& path);

// Replaces the cursor file as described above; throws CursorError.
void WriteCursorFile(const std::string& path, const ShipCursor& cursor);

}  // namespace usagelog
