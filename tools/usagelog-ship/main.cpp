// usagelog-ship: ships a controller's stored reports to the fleet's NATS
// JetStream stream. Options, exit codes and the message form are described
// in tools/README.md.
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <nats/nats.h>
#include <usagelog/exitcodes.h>
#include <usagelog/fleetrun.h>

#include "shipoptions.h"
#include "shipper.h"

int main(int argc, char** argv) {
  using namespace usagelog;
  ShipOptions options;
  if (auto code = ParseShipOptions(argc, argv, &options, std::cout, std::cerr)) return *code;
  // Before any thread starts, so every thread of the process has it.
  if (::setpriority(PRIO_PROCESS, 0, options.nice) != 0) {
    std::cerr << "usagelog-ship: cannot lower its priority to nice " << options.nice << ": " << std::strerror(errno)
              << std::endl;
  }
  InstallStopHandlers();
  ShipCounters counters;
  int code = kExitFailure;
  try {
    code = RunShipper(options, std::cerr, &counters);
  } catch (const std::exception& e) {
    std::cerr << "usagelog-ship: " << e.what() << std::endl;
  }
  nats_Close();
  return code;
}
