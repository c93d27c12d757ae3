#include "pollwait.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace vorn::proglibs::ipc2::detail {
namespace {

std::atomic<unsigned> pollers{0};
std::atomic<unsigned> maxPollers{0};

// A receive that does not wait takes well under a microsecond; a gap this
// long between two means the thread lost its CPU meanwhile.
constexpr std::chrono::microseconds kPreempted{20};

// How often the machine's load is looked at (a read of /proc/stat).
constexpr std::chrono::milliseconds kLoadCheckEvery{50};
std::atomic<std::int64_t> loadCheckedAt{0};
std::atomic<bool> machineBusy{false};

// True while more threads are ready to run than the machine has CPUs: a
// poller then takes a CPU some ready thread (perhaps its peer) waits for.
bool MachineBusy() {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t checked = loadCheckedAt.load(std::memory_order_relaxed);
  if (now - checked >= std::chrono::nanoseconds(kLoadCheckEvery).count() &&
      loadCheckedAt.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
    const unsigned runnable = RunnableThreads();
    const unsigned cpus = OnlineCpus();
    machineBusy.store(runnable != 0 && cpus != 0 && runnable > cpus, std::memory_order_relaxed);
  }
  return machineBusy.load(std::memory_order_relaxed);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void PollWait::SetMaxPollers(unsigned count) { maxPollers.store(count, std::memory_order_relaxed); }

void PollWait::BackOff() {
  // 1, 2, 4, ... waits without polling after as many fruitless windows.
  backoff_ = std::min(kLongestBackoff, std::max(1u, 2 * backoff_));
  skip_ = backoff_;
}

long PollWait::Receive(Fd fd, void* buffer, std::size_t size) {
  if (window_.count() == 0) return kNothingToReceive;
  if (skip_ > 0) {
    --skip_;
    return kNothingToReceive;
  }
  if (MachineBusy()) return kNothingToReceive;
  if (pollers.fetch_add(1, std::memory_order_relaxed) >= maxPollers.load(std::memory_order_relaxed)) {
    pollers.fetch_sub(1, std::memory_order_relaxed);
    return kNothingToReceive;
  }
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  long got = kNothingToReceive;
  for (;;) {
    got = RecvNow(fd, buffer, size);
    if (got != kNothingToReceive) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= window_ || now - last >= kPreempted) break;
    last = now;
    CpuRelax();
  }
  pollers.fetch_sub(1, std::memory_order_relaxed);
  if (got == kNothingToReceive) {
    BackOff();
  } else {
    backoff_ = 0;
  }
  return got;
}

}  // namespace vorn::proglibs::ipc2::detail
