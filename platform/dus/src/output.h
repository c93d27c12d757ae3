// Where entries go: into the live capture if there is one, else as one line
// to standard error or to DUS_LOG_FILE. Thread-safe; lines of one process
// are never interleaved, and each goes out with a single append.
#pragma once

#include <dus/dus.h>

namespace dus::detail {

// Hands `entry` to the live capture, or writes its line.
void Emit(Entry entry);

// Stores `entry` in the live capture; false when no capture lives.
bool Capture(Entry& entry);

}  // namespace dus::detail
