// The request-memory budget of a server: how much memory all its
// connections together may hold for requests in flight (payloads being
// received, requests being handled until their reply is sent), so that many
// large or unfinished requests at once cannot exhaust the process.
//
// MemoryBudget is the server-wide account (IPC2_MAX_REQUEST_MEMORY_BYTES).
// Whoever holds memory for a request charges it through a MemoryCharge,
// which gives its bytes back when it goes: the frame reader charges a
// payload from its first byte until the serving connection has sent the
// reply. The buffers connections keep between large payloads charge an
// account of their own the same way (a second MemoryBudget, half the size;
// see payloadpool.h), so that kept memory never makes a request wait.
//
// A charge that does not fit waits, until its deadline, for others to give
// memory back; then it fails and the caller refuses the request.
//
// Threading: a MemoryBudget may be used from any thread; one MemoryCharge
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace vorn::proglibs::ipc2::detail {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit);
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `bytes`, waiting at most until `deadline` for them to be free.
  // False, taking nothing, when they did not come free in time (at once
  // for more than the whole limit).
  bool Take(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  // Gives back `bytes` taken before.
  void Give(std::uint64_t bytes);

  std::uint64_t Limit() const { return limit_; }
  std::uint64_t InUse() const;

 private:
  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t inUse_ = 0;
};

// Memory of one holder charged to a budget. Without a budget every charge
// succeeds and nothing is counted (the calling end of a connection).
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  ~MemoryCharge() { Reset(); }
  MemoryCharge(MemoryCharge&& other) noexcept;
  MemoryCharge& operator=(MemoryCharge&& other) noexcept;
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;

  // Makes the charge `bytes`: a smaller one gives the difference back at
  // once, a larger one takes it as MemoryBudget::Take does. False, leaving
  // the charge as it was, when the budget could not give it.
  bool Resize(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline);
  // Gives everything back.
  void Reset();
  std::uint64_t Bytes() const { return bytes_; }
  const std::shared_ptr<MemoryBudget>& Budget() const { return budget_; }

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t bytes_ = 0;
};

}  // namespace vorn::proglibs::ipc2::detail
