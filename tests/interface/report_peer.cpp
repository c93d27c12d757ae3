// The client process of the interface's pipe suite (Windows): connects to
// the usage-log server of IPC2_RUNTIME_DIR through libulogi, registers as
// "reporter", tells the server once, makes every session call of the
// fakes (ordinary values, then the edge values) and returns 0; a missing
// proxy ends it with 1 or 2.
#include <ulogi/ulogi.h>

#include "fakes.h"

int main() {
  namespace ul = vorn::iface::ulogi;
  auto root = ul::IUsagelogServer::Connect();
  if (!root) return 1;
  auto session = root->registerClient("reporter");
  if (!session) return 2;
  root->notifyServer();
  for (const auto& c : ulogi::test::EverySessionCall()) c.call(*session);
  for (const auto& c : ulogi::test::EdgeSessionCalls()) c.call(*session);
  return 0;
}
