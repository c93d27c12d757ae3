// usagelog-collect: collects the fleet's reports from the NATS JetStream
// stream into the central PostgreSQL database. Options, exit codes and the
// tables are described in tools/README.md.
#include <iostream>

#include <nats/nats.h>
#include <usagelog/exitcodes.h>
#include <usagelog/fleetrun.h>

#include "collectoptions.h"
#include "collector.h"

int main(int argc, char** argv) {
  using namespace usagelog;
  CollectOptions options;
  if (auto code = ParseCollectOptions(argc, argv, &options, std::cout, std::cerr)) return *code;
  InstallStopHandlers();
  CollectCounters counters;
  int code = kExitFailure;
  try {
    code = RunCollector(options, std::cerr, &counters);
  } catch (const std::exception& e) {
    std::cerr << "usagelog-collect: " << e.what() << std::endl;
  }
  nats_Close();
  return code;
}
