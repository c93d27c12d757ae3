// Backoff: the waits between connection attempts. Each failed attempt
// doubles the wait, from the first up to the longest; each wait is drawn
// between half of it and all of it, so reporters that lost one server do
// not all come back at the same instant.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::iface::ulogi::reporter {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint64_t seed);

  // The wait before the next attempt; doubles the one after.
  std::chrono::microseconds Next();
  // A connection worked: the next wait is the first again.
  void Reset();

 private:
  std::uint64_t Random();

  const std::chrono::microseconds first_;
  const std::chrono::microseconds longest_;
  std::chrono::microseconds current_;
  std::uint64_t state_;
};

}  // namespace vorn::iface::ulogi::reporter
