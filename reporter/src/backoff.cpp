/*
 * Draws each wait at random from the upper half of the current one, then doubles that up to the
 * bound. The seed's lowest bit is forced on because xorshift would stay at zero forever.
 */
#include "backoff.h"

#include <algorithm>

namespace vorn::iface::ulogi::reporter {

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::uint64_t seed)
    : first_(std::max(first, std::chrono::milliseconds(1))),
      longest_(std::max(longest, std::chrono::milliseconds(first))),
      current_(first_),
      state_(seed | 1) {}

std::uint64_t Backoff::Random() {
  // xorshift64*: jitter needs no better.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  return state_ * 2685821657736338717ull;
}

std::chrono::microseconds Backoff::Next() {
  // At 50 ms half is 25000, so the wait falls between 25000 and 50000 microseconds.
  const auto half = current_.count() / 2;
  const auto wait = std::chrono::microseconds(half + static_cast<long long>(Random() % static_cast<std::uint64_t>(half + 1)));
  current_ = std::min(current_ * 2, longest_);
  return wait;
}

void Backoff::Reset() { current_ = first_; }

}  // namespace vorn::iface::ulogi::reporter
