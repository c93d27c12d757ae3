/*
 * Puts a ChildStatus into words for test messages.
 */
#include "child_process.h"

namespace ulogi::test {

std::string ChildStatus::Describe() const {
  // Tested first, because a child killed on timeout can also carry signal 9.
  if (timedOut) return "timed out";
  if (exited) return "exit code " + std::to_string(exitCode);
  return "signal " + std::to_string(signal);
}

}  // namespace ulogi::test
