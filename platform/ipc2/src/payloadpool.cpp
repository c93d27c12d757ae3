/*
 * Moves a payload's memory in a circle: Take hands out what is kept, IntoStream wraps memory in a
 * stream whose release function returns it, and GiveBack keeps it or lets it go. The kept memory,
 * its charge and the closed flag change under one mutex.
 */
#include "payloadpool.h"

#include <utility>

namespace vorn::proglibs::ipc2::detail {

std::optional<PayloadMemory> PayloadPool::Take(std::size_t capacity) {
  std::optional<PayloadMemory> taken;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!kept_) return taken;
  // Freed outside the lock, as it leaves this function.
  taken.swap(kept_);
  charge_.Reset();
  if (taken->Capacity() < capacity) taken.reset();
  return taken;
}

std::shared_ptr<ByteStream> PayloadPool::IntoStream(PayloadMemory memory, unsigned capacity) {
  // Read before the memory is moved from. The full capacity goes back, not the stream's: a 20 KiB
  // payload in 64 KiB of memory returns 64 KiB.
  const std::size_t offset = memory.Offset();
  const std::size_t kept = memory.Capacity();
  // A stream may outlive the pool; the weak reference does not keep the pool alive, and without an
  // owner the memory is freed with `back`.
  std::weak_ptr<PayloadPool> pool = weak_from_this();
  return ByteStream::Adopt(std::move(memory).ReleaseAllocation(), offset, capacity,
                           [pool, offset, kept](std::unique_ptr<unsigned char[]> allocation) {
                             PayloadMemory back(std::move(allocation), offset, kept);
                             if (auto owner = pool.lock()) owner->GiveBack(std::move(back));
                           });
}

std::shared_ptr<ByteStream> PayloadPool::MakeStream(unsigned capacity) {
  if (capacity < PayloadMemory::kPlaceFrom) return std::make_shared<ByteStream>(capacity);
  std::optional<PayloadMemory> memory = Take(capacity);
  return IntoStream(memory ? std::move(*memory) : PayloadMemory(capacity), capacity);
}

void PayloadPool::GiveBack(PayloadMemory memory) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || (kept_ && kept_->Capacity() >= memory.Capacity())) return;
  if (!charge_.Resize(memory.Capacity(), std::chrono::steady_clock::now())) return;
  // The smaller memory, now in `memory` (a parameter), is freed after the
  // lock is let go.
  if (kept_) std::swap(*kept_, memory);
  else kept_.emplace(std::move(memory));
}

bool PayloadPool::Release() {
  // Declared before the lock and so destroyed after it: the memory is freed once the mutex is
  // released.
  std::optional<PayloadMemory> freed;
  std::lock_guard<std::mutex> lock(mutex_);
  freed.swap(kept_);
  charge_.Reset();
  return freed.has_value();
}

std::size_t PayloadPool::Kept() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_ ? kept_->Capacity() : 0;
}

void PayloadPool::Close() {
  std::optional<PayloadMemory> freed;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  freed.swap(kept_);
  charge_.Reset();
}

}  // namespace vorn::proglibs::ipc2::detail
