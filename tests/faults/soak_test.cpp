// The soak: a million calls from eight clients on one server, none lost or
// duplicated, and memory flat: the process's resident size at the end
// within 5% of what it was after the first 100,000 calls.
//
// ULOGI_SOAK_CALLS sets the number of calls (default 1,000,000); the first
// tenth of them is the warm-up the end is measured against.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ulogi/ulogi.h>

#include "callers.h"

namespace {

using ulogi::test::ServedMemoryServer;
namespace u = vorn::iface::ulogi;

// Resident set size of this process in KiB (VmRSS).
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

long SoakCalls() {
  const char* text = std::getenv("ULOGI_SOAK_CALLS");
  const long calls = text ? std::strtol(text, nullptr, 10) : 1000000;
  return calls >= 1000 ? calls : 1000000;
}

TEST(Soak, MillionCallsFromEightClientsLoseNothingAndKeepMemoryFlat) {
  ServedMemoryServer served;
  constexpr int kClients = 8;
  const long total = SoakCalls();
  const long perClient = total / kClients;
  const long warmUp = total / 10;

  std::atomic<long> made{0};
  std::atomic<long> warmResident{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto session = u::IUsagelogServer::Connect()->registerClient("soak-" + std::to_string(c));
      ASSERT_NE(session, nullptr);
      const std::string key = "k";
      for (long n = 0; n < perClient; ++n) {
        session->logUiAction(u::UiAction(key + ":" + std::to_string(n)));
        if (made.fetch_add(1) + 1 == warmUp) warmResident = ResidentKiB();
      }
    });
  }
  for (auto& client : clients) client.join();
  const long endResident = ResidentKiB();

  for (const auto& session : served.Server().Sessions()) {
    SCOPED_TRACE(session->Client());
    EXPECT_EQ(session->NextOf("k"), static_cast<std::uint64_t>(perClient));
    EXPECT_EQ(session->Total(), static_cast<std::uint64_t>(perClient));
    EXPECT_EQ(session->Duplicates(), 0u);
    EXPECT_EQ(session->Lost(), 0u);
  }
  EXPECT_EQ(served.Server().Sessions().size(), static_cast<std::size_t>(kClients));
  ASSERT_GT(warmResident.load(), 0);
  std::cout << "[ soak ] " << made.load() << " calls; resident " << warmResident.load() << " KiB after "
            << warmUp << " calls, " << endResident << " KiB at the end\n";
  EXPECT_LE(endResident * 100, warmResident.load() * 105) << "memory grew by more than 5%";
}

}  // namespace
