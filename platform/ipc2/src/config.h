// The runtime's settings from the environment, read when a connection is
// opened (ConnectImpl) or a server registers (RegisterServerImpl), so that a
// process, or a test, may change them between calls.
//
//   IPC2_MAX_MESSAGE_BYTES  largest frame (type byte and payload), default
//                           16 MiB, at least kMinMessageBytes
//   IPC2_MAX_CONNECTIONS    connections a server serves at once, default 256
//   IPC2_CALL_TIMEOUT_MS    longest wait for a reply, default 30000
//   IPC2_HELLO_TIMEOUT_MS   longest wait for a client's hello and for the
//                           server's welcome, default 5000
//
// A value that is not a positive decimal number in range is logged and the
// default is used.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::proglibs::ipc2::detail {

constexpr std::uint32_t kDefaultMaxMessageBytes = 16u * 1024u * 1024u;
// Room for a welcome at its longest and a hello of a usual module list.
constexpr std::uint32_t kMinMessageBytes = 1024;
constexpr std::uint32_t kLargestMaxMessageBytes = 0x7fffffffu;

struct Limits {
  std::uint32_t maxMessageBytes = kDefaultMaxMessageBytes;
  unsigned maxConnections = 256;
  std::chrono::milliseconds callTimeout{30000};
  std::chrono::milliseconds helloTimeout{5000};
};

Limits ReadLimits();

}  // namespace vorn::proglibs::ipc2::detail
