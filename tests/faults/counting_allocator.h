// A counting allocator for the hostile-length suite: the test program that
// links counting_allocator.cpp replaces the global operator new and delete,
// and every allocation made through them, on any thread, is measured.
//
// A test resets the mark, lets a peer's frame be handled, and reads the
// largest single allocation made since; a length field that was trusted
// shows up as an allocation of about the length it claims.
#pragma once

#include <cstddef>

namespace ulogi::test {

// Starts a new measurement.
void ResetLargestAllocation();
// The largest single allocation since the last reset, in bytes.
std::size_t LargestAllocation();

}  // namespace ulogi::test
