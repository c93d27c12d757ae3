/*
 * Holds the one capture state of the process, which can take entries in place of the output. The
 * ScopedCapture constructor switches it on, Capture moves entries in while it is on, and the
 * destructor switches it off and empties it. One mutex guards every step.
 */
#include <dus/dus.h>

#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "output.h"

namespace dus {
namespace {

struct CaptureState {
  std::mutex mutex;
  bool active = false;
  std::vector<Entry> entries;
};

// The state is never deleted, so entries made during static destruction still find it.
CaptureState& TheCapture() {
  static CaptureState* const state = new CaptureState;
  return *state;
}

}  // namespace

namespace detail {

bool Capture(Entry& entry) {
  CaptureState& state = TheCapture();
  std::lock_guard<std::mutex> lock(state.mutex);
  // The entry is not moved from here, so Emit can still format and write it.
  if (!state.active) return false;
  state.entries.push_back(std::move(entry));
  return true;
}

}  // namespace detail

ScopedCapture::ScopedCapture() {
  CaptureState& state = TheCapture();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.active) throw std::logic_error("dus::ScopedCapture: a capture is already active; captures do not nest");
  state.active = true;
  state.entries.clear();
}

ScopedCapture::~ScopedCapture() {
  CaptureState& state = TheCapture();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.active = false;
  state.entries.clear();
}

std::vector<Entry> ScopedCapture::entries() const {
  CaptureState& state = TheCapture();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.entries;
}

}  // namespace dus
