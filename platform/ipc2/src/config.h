// The runtime's settings from the environment, read when a connection is
// opened (ConnectImpl) or a server registers (RegisterServerImpl), so that a
// process, or a test, may change them between calls.
//
//   IPC2_MAX_MESSAGE_BYTES        largest frame (type byte and payload),
//                                 default 16 MiB, at least kMinMessageBytes
//   IPC2_MAX_CONNECTIONS          connections a server serves at once,
//                                 default 256
//   IPC2_MAX_CONNECTIONS_PER_UID  of those, connections of one uid, default
//                                 three quarters of IPC2_MAX_CONNECTIONS
//   IPC2_MAX_OBJECTS_PER_CONNECTION  stubs one connection holds (its root
//                                 included), default 1024
//   IPC2_MAX_REQUEST_MEMORY_BYTES memory a server holds for request payloads
//                                 in flight, over all its connections,
//                                 default 32 MiB
//   IPC2_CALL_TIMEOUT_MS          longest wait for a reply, default 30000
//   IPC2_HELLO_TIMEOUT_MS         longest wait for a client's hello and for
//                                 the server's welcome, default 5000
//   IPC2_FRAME_TIMEOUT_MS         longest a frame may take from its first
//                                 byte to its last, default 10000 or the
//                                 call timeout when that is shorter
//
//   IPC2_BUFFER_IDLE_MS           how long a served connection keeps the
//                                 memory of its last large payload without
//                                 a request, default 1000
//   IPC2_POLL_US                  how long a waiting end polls its
//                                 connection before it blocks (PollWait), 0
//                                 to 10000 us; default kDefaultPollWindow
//                                 where the process may use kPollFromCpus
//                                 CPUs or more, else 0
//
// IPC2_SERVER_UID, the uid a client trusts as its server, is read by the
// runtime directory code (runtimedir.h).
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

// Two requests of the largest size at once.
constexpr std::uint64_t kDefaultMaxRequestMemory = 32u * 1024u * 1024u;
constexpr std::chrono::milliseconds kDefaultFrameTimeout{10000};
// Polling before blocking pays only where the poller does not take the CPU
// its peer needs.
constexpr unsigned kPollFromCpus = 4;
constexpr std::chrono::microseconds kDefaultPollWindow{50};
constexpr std::chrono::microseconds kLongestPollWindow{10000};

struct Limits {
  std::uint32_t maxMessageBytes = kDefaultMaxMessageBytes;
  unsigned maxConnections = 256;
  unsigned maxConnectionsPerUid = 192;
  unsigned maxObjectsPerConnection = 1024;
  std::uint64_t maxRequestMemory = kDefaultMaxRequestMemory;
  std::chrono::milliseconds callTimeout{30000};
  std::chrono::milliseconds helloTimeout{5000};
  std::chrono::milliseconds frameTimeout = kDefaultFrameTimeout;
  std::chrono::milliseconds bufferIdle{1000};
  std::chrono::microseconds pollWindow{0};
};

// Also sets how many threads of the process may poll at once: all the
// CPUs it may use but one, at least one.
Limits ReadLimits();

}  // namespace vorn::proglibs::ipc2::detail
