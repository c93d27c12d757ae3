#include "config.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <ipc2/cpus.h>

#include "log.h"
#include "pollwait.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

// The variable's value when it is a decimal number in [low, high]; else
// `fallback` (logged when the variable is set).
unsigned long long ReadNumber(const char* name, unsigned long long low, unsigned long long high,
                              unsigned long long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  unsigned long long value = 0;
  bool ok = true;
  std::size_t digits = 0;
  for (const char* p = text; *p != '\0'; ++p, ++digits) {
    if (*p < '0' || *p > '9' || digits >= 19) {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  if (!ok || value < low || value > high) {
    LogRecord("ipc2config", __LINE__, "vorn::proglibs::ipc2::ReadLimits",
              std::string(name) + ": expected a number from " + std::to_string(low) + " to " +
                  std::to_string(high) + ", got '" + PeerText(text) + "'; using " +
                  std::to_string(fallback));
    return fallback;
  }
  return value;
}

}  // namespace

Limits ReadLimits() {
  Limits limits;
  const auto milliseconds = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(static_cast<long long>(
        ReadNumber(name, 1, 86400000ull, static_cast<unsigned long long>(fallback.count()))));
  };
  limits.maxMessageBytes = static_cast<std::uint32_t>(ReadNumber(
      "IPC2_MAX_MESSAGE_BYTES", kMinMessageBytes, kLargestMaxMessageBytes, limits.maxMessageBytes));
  limits.maxConnections = static_cast<unsigned>(
      ReadNumber("IPC2_MAX_CONNECTIONS", 1, 1000000, limits.maxConnections));
  // One uid must not be able to take every slot and lock the others out.
  limits.maxConnectionsPerUid = static_cast<unsigned>(ReadNumber(
      "IPC2_MAX_CONNECTIONS_PER_UID", 1, limits.maxConnections,
      std::max(1u, limits.maxConnections - limits.maxConnections / 4)));
  limits.maxObjectsPerConnection = static_cast<unsigned>(
      ReadNumber("IPC2_MAX_OBJECTS_PER_CONNECTION", 1, 1000000000, limits.maxObjectsPerConnection));
  limits.maxRequestMemory = ReadNumber("IPC2_MAX_REQUEST_MEMORY_BYTES", kMinMessageBytes, 1ull << 48,
                                       limits.maxRequestMemory);
  limits.callTimeout = milliseconds("IPC2_CALL_TIMEOUT_MS", limits.callTimeout);
  limits.helloTimeout = milliseconds("IPC2_HELLO_TIMEOUT_MS", limits.helloTimeout);
  limits.frameTimeout = milliseconds("IPC2_FRAME_TIMEOUT_MS", std::min(kDefaultFrameTimeout, limits.callTimeout));
  limits.bufferIdle = milliseconds("IPC2_BUFFER_IDLE_MS", limits.bufferIdle);
  const unsigned cpus = UsableCpuCount();
  const std::chrono::microseconds poll = cpus >= kPollFromCpus ? kDefaultPollWindow : std::chrono::microseconds(0);
  limits.pollWindow = std::chrono::microseconds(static_cast<long long>(
      ReadNumber("IPC2_POLL_US", 0, static_cast<unsigned long long>(kLongestPollWindow.count()),
                 static_cast<unsigned long long>(poll.count()))));
  // All usable CPUs but one may poll at once: one is always left for a
  // thread with work. Half of them left most of eight busy connections
  // blocking, which cost them more CPU than polling (twice as much per call).
  PollWait::SetMaxPollers(std::max(1u, cpus - 1));
  return limits;
}

}  // namespace vorn::proglibs::ipc2::detail
