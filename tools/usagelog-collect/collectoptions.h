// The command line and config file of usagelog-collect (tools/README.md).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <usagelog/fleetsettings.h>

namespace usagelog {

struct CollectOptions {
  // libpq's connection string; empty: libpq's environment and defaults.
  std::string database;
  NatsSettings nats;
  StreamSettings stream;
  // The durable consumer that every collector of the fleet shares.
  std::string durable = "usagelog-collect";
  // Reports per transaction, at most.
  int batch = 500;
  // And their bytes at most (a batch holds at least one message).
  long long batchBytes = 16LL * 1024 * 1024;
  // Seconds the stream waits for a collector's acknowledgement before it
  // gives the message to another (or the same, restarted) collector.
  int ackWaitSeconds = 30;
  // Exit once no message came for this many seconds; 0: never.
  int idleExitSeconds = 0;
};

std::optional<int> ParseCollectOptions(int argc, char** argv, CollectOptions* options, std::ostream& out,
                                       std::ostream& err);

}  // namespace usagelog
