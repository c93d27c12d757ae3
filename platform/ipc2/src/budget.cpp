/*
 * Keeps a shared count of bytes in use within a limit: a MemoryCharge holds one user's share and
 * asks the MemoryBudget for differences only, and each Give wakes the threads that wait in Take.
 */
#include "budget.h"

#include <utility>

namespace vorn::proglibs::ipc2::detail {

MemoryBudget::MemoryBudget(std::uint64_t limit) : limit_(limit) {}

bool MemoryBudget::Take(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (bytes > limit_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // inUse_ never passes limit_, so the subtraction cannot wrap; with a limit of 100 and 70 in use,
  // 30 fits and 31 waits.
  if (!freed_.wait_until(lock, deadline, [&] { return limit_ - inUse_ >= bytes; })) return false;
  inUse_ += bytes;
  return true;
}

void MemoryBudget::Give(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= bytes <= inUse_ ? bytes : inUse_;
  }
  // Waiters want different amounts, so waking just one could pick a thread that still does not fit
  // while another would.
  freed_.notify_all();
}

std::uint64_t MemoryBudget::InUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inUse_;
}

MemoryCharge::MemoryCharge(MemoryCharge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryCharge& MemoryCharge::operator=(MemoryCharge&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back before budget_ changes, or they would be credited to the wrong
    // account.
    Reset();
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool MemoryCharge::Resize(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline) {
  if (budget_) {
    if (bytes > bytes_ && !budget_->Take(bytes - bytes_, deadline)) return false;
    if (bytes < bytes_) budget_->Give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

void MemoryCharge::Reset() {
  if (budget_ && bytes_ != 0) budget_->Give(bytes_);
  bytes_ = 0;
}

}  // namespace vorn::proglibs::ipc2::detail
