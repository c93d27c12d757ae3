// PayloadPool: the memory of a connection's last large payload, kept for
// its next one.
//
// Fresh memory for every large payload goes back to the system when the
// payload's stream goes and has to be faulted in again for the next one,
// which for payloads of a MiB costs more than moving them. So a
// connection keeps the memory of one payload (a received request or reply,
// or a request the client wrote): its stream hands the memory back here
// when its last reference goes, on whichever thread, and the next payload
// that fits is placed in it. Only one allocation is kept, the larger when
// two come together; the other, and memory given back after Close, is
// freed.
//
// The serving end frees what it keeps when its connection has been idle
// for a while (Limits::bufferIdle), so idle connections hold no large
// buffers; and what all its connections keep together is bounded by an
// account of its own (a MemoryBudget apart from the request budget, so that
// kept memory never makes a request wait): memory the account cannot take
// at once is freed, not kept.
//
// Threading: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <ipc2/bytestream.h>

#include "budget.h"
#include "frame.h"

namespace vorn::proglibs::ipc2::detail {

class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
 public:
  // What is kept is charged to `kept` (none: unbounded, one connection's).
  explicit PayloadPool(std::shared_ptr<MemoryBudget> kept = nullptr) : charge_(std::move(kept)) {}

  // The kept memory when it holds `capacity` bytes or more, else none (and
  // memory kept that is too small is freed, as the payload's own memory
  // will be kept instead).
  std::optional<PayloadMemory> Take(std::size_t capacity);
  // An empty stream of `capacity` bytes over `memory`, whose memory comes
  // back here when it goes.
  std::shared_ptr<ByteStream> IntoStream(PayloadMemory memory, unsigned capacity);
  // An empty stream of `capacity` bytes, placed in kept memory when it fits.
  std::shared_ptr<ByteStream> MakeStream(unsigned capacity);
  // Frees what is kept; true when something was.
  bool Release();
  // Bytes kept now.
  std::size_t Kept() const;
  // Frees what is kept and keeps nothing from now on.
  void Close();

 private:
  void GiveBack(PayloadMemory memory);

  mutable std::mutex mutex_;
  std::optional<PayloadMemory> kept_;
  MemoryCharge charge_;  // kept_'s capacity, under mutex_
  bool closed_ = false;
};

}  // namespace vorn::proglibs::ipc2::detail
