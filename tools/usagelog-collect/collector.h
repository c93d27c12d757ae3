// Collector: the loop of usagelog-collect. Fetches a batch of messages from
// the fleet's durable consumer, stores their reports in one transaction,
// and acknowledges the messages only after the commit, so a collector
// killed at any point loses nothing (the stream gives its unacknowledged
// messages out again after the ack wait) and stores nothing twice (the
// central table is keyed by controller and report id).
//
// A message that is not a report (not JSON, no or a bad controller id, an
// unknown kind, a subject that does not match its body) is set aside in
// the table `rejected` with the reason, in the same transaction, and
// acknowledged: it never stops collection. When a batch is refused for
// another reason than an outage, its messages are stored one at a time and
// only the one refused is set aside.
//
// While PostgreSQL or NATS is away the batch at hand is kept (its messages
// marked in progress, so the stream does not hand them to another) and
// tried again after a backoff. Runs on the calling thread until a stop
// signal (fleetrun.h) or, with --idle-exit, until the stream stays empty.
#pragma once

#include <cstdint>
#include <ostream>

#include "collectoptions.h"

namespace usagelog {

struct CollectCounters {
  std::int64_t messages = 0;  // acknowledged
  std::int64_t rejected = 0;  // of those, set aside
  std::int64_t batches = 0;   // transactions committed
};

int RunCollector(const CollectOptions& options, std::ostream& log, CollectCounters* counters);

}  // namespace usagelog
