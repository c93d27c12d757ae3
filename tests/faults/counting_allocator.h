// A counting allocator for the hostile-length suite: the test program that
// links counting_allocator.cpp replaces the global operator new and delete,
// and every allocation made through them, on any thread, is measured.
//
// A test resets the mark, lets a peer's frame be handled, and reads the
// largest single allocation made since; a length field that was trusted
// shows up as an allocation of about the length it claims. The bytes live
// at once, and their peak, tell what a whole call costs. A test may also
// make large allocations fail, to see a call meet std::bad_alloc.
#pragma once

#include <cstddef>

namespace ulogi::test {

// While it lives, allocations of `bytes` or more fail with std::bad_alloc,
// after the first `spare` of them (on any thread): an allocation failure at
// a chosen point of a call, as a process near its memory limit meets it.
class FailAllocationsFrom {
 public:
  explicit FailAllocationsFrom(std::size_t bytes, unsigned spare = 0);
  ~FailAllocationsFrom();
  FailAllocationsFrom(const FailAllocationsFrom&) = delete;
  FailAllocationsFrom& operator=(const FailAllocationsFrom&) = delete;
};

// Starts a new measurement.
void ResetLargestAllocation();
// Bytes allocated through operator new and not freed yet (as the C
// allocator sizes the blocks), and the most of them since the last reset.
std::size_t LiveBytes();
void ResetPeakLiveBytes();
std::size_t PeakLiveBytes();
// The largest single allocation since the last reset, in bytes.
std::size_t LargestAllocation();

}  // namespace ulogi::test
