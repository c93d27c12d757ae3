/*
 * Routes the replaceable global operator new and delete through a few helpers that keep
 * process-wide atomic counters. An allocation first records its requested size, may then be made
 * to fail, and only after malloc succeeds adds the block's usable size to the live total and its
 * peak. The delete forms subtract that same usable size, so the total balances whichever form is
 * called.
 */
#include "counting_allocator.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace ulogi::test {
namespace {

std::atomic<std::size_t> largest{0};
constexpr std::size_t kNeverFail = static_cast<std::size_t>(-1);
std::atomic<std::size_t> failFrom{kNeverFail};
std::atomic<int> spared{0};
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peakLive{0};

void Live(void* p) {
  // fetch_add returns the total before the addition, so the block's size is added again to get the
  // new one.
  const std::size_t now = live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t seen = peakLive.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this thread's value is stored or another
  // thread's is at least as high.
  while (now > seen && !peakLive.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Free(void* p) {
  if (p == nullptr) return;
  // The size must be read while the block is still allocated.
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

bool ShouldFail(std::size_t size) {
  if (size < failFrom.load(std::memory_order_relaxed)) return false;
  // fetch_sub yields the old count: with 2 spared, calls see 2, 1, 0 and the third fails. Smaller
  // requests return earlier and use up none.
  return spared.fetch_sub(1, std::memory_order_relaxed) <= 0;
}

void Note(std::size_t size) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* Allocate(std::size_t size) {
  // Noted before any failure, so a refused request still counts as the largest.
  Note(size);
  if (ShouldFail(size)) throw std::bad_alloc();
  // malloc(0) may return null, which would be mistaken for exhaustion here.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Live(p);
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  Note(size);
  if (ShouldFail(size)) throw std::bad_alloc();
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128.
  void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  Live(p);
  return p;
}

}  // namespace

FailAllocationsFrom::FailAllocationsFrom(std::size_t bytes, unsigned spare) {
  spared.store(static_cast<int>(spare));
  failFrom.store(bytes);
}

// Settings are shared, not stacked: the end of an inner object also ends an outer one's failures.
FailAllocationsFrom::~FailAllocationsFrom() { failFrom.store(kNeverFail); }

void ResetLargestAllocation() { largest.store(0); }
std::size_t LargestAllocation() { return largest.load(); }
std::size_t LiveBytes() { return live.load(); }
// Starts from the bytes still held, not zero, since those remain part of any later peak.
void ResetPeakLiveBytes() { peakLive.store(live.load()); }
std::size_t PeakLiveBytes() { return peakLive.load(); }

}  // namespace ulogi::test

using ulogi::test::Allocate;
using ulogi::test::AllocateAligned;
using ulogi::test::Free;

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
