// PollWait: the moment a waiting end of a connection polls its stream
// before it blocks.
//
// A thread that blocks in a receive sleeps, and waking it when the bytes
// come costs more than a whole small call otherwise does (some 20 us on a
// busy virtual machine, against a few us for the call). So where there are
// CPUs to spare, the end that waits for the next frame (a client for its
// reply, a served connection for the next request) first receives without
// waiting, again and again, for at most a window (Limits::pollWindow), and
// blocks only when nothing came in it.
//
// That pays only while the peer answers within the window, and only while
// the CPU spent is spare, so a wait backs off: after a window in which
// nothing came it skips polling for the next wait, then 2, 4, ... up to
// kLongestBackoff waits (an idle connection thus costs one window now and
// then, not one per wait); a wait that was preempted while polling (the
// machine is busy) gives up at once and backs off the same way; no wait
// polls while more threads of the machine are ready to run than it has
// CPUs (looked at every 50 ms), as a poller would then take a CPU a ready
// thread, perhaps its peer, waits for; and at most a share of the
// process's CPUs (SetMaxPollers) poll at once, the other waits block at
// once.
//
// Threading: one PollWait belongs to one reader; the count of threads
// polling is the process's.
#pragma once

#include <chrono>
#include <cstddef>

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

class PollWait {
 public:
  static constexpr unsigned kLongestBackoff = 64;

  // Polls for at most `window`; zero never polls.
  explicit PollWait(std::chrono::microseconds window = std::chrono::microseconds(0)) : window_(window) {}

  // Receives into `buffer` as RecvNow does, again and again for at most the
  // window. Returns what a receive returned, or kNothingToReceive when
  // nothing came in the window or this wait did not poll (the caller then
  // blocks).
  long Receive(Fd fd, void* buffer, std::size_t size);

  std::chrono::microseconds Window() const { return window_; }

  // At most `count` threads of the process poll at once (0: none).
  static void SetMaxPollers(unsigned count);

 private:
  void BackOff();

  std::chrono::microseconds window_;
  unsigned skip_ = 0;     // waits left that do not poll
  unsigned backoff_ = 0;  // waits the last failure skipped
};

}  // namespace vorn::proglibs::ipc2::detail
