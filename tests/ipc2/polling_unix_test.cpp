// Polling is on by default only where the process may use four CPUs or
// more, as its affinity says (taskset), whatever the machine has; a
// setting given wins.
#include <gtest/gtest.h>

#include <sched.h>

#include <ipc2/cpus.h>

#include <optional>
#include <string>

#include "ipc2_fixtures.h"
#include "temp_runtime_dir.h"
#include "testing.h"

namespace {

using namespace ipc2test;
using ulogi::test::ScopedEnv;
using ulogi::test::TempRuntimeDir;

// Restricts the calling thread to the first `count` CPUs it may use, and
// gives it back all of them when it goes.
class ScopedCpus {
 public:
  explicit ScopedCpus(unsigned count) {
    CPU_ZERO(&all_);
    sched_getaffinity(0, sizeof all_, &all_);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && granted_ < count; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &some);
        ++granted_;
      }
    }
    sched_setaffinity(0, sizeof some, &some);
  }
  ~ScopedCpus() { sched_setaffinity(0, sizeof all_, &all_); }
  unsigned Granted() const { return granted_; }

 private:
  cpu_set_t all_;
  unsigned granted_ = 0;
};

TEST(Ipc2Polling, UsableCpusFollowTheAffinity) {
  const unsigned all = vorn::proglibs::ipc2::UsableCpuCount();
  EXPECT_GE(all, 1u);
  for (const unsigned count : {1u, 2u, 4u}) {
    ScopedCpus cpus(count);
    SCOPED_TRACE(std::to_string(cpus.Granted()) + " CPUs");
    EXPECT_EQ(vorn::proglibs::ipc2::UsableCpuCount(), std::min(cpus.Granted(), all));
  }
}

TEST(Ipc2Polling, OnByDefaultOnlyWithFourUsableCpusAndASettingWins) {
  TempRuntimeDir dir;
  TestServer server;
  struct Case {
    unsigned cpus;
    const char* setting;  // nullptr: none
  };
  const Case cases[] = {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}, {1, "300"}, {4, "0"}};
  for (const Case& c : cases) {
    ScopedCpus cpus(c.cpus);
    SCOPED_TRACE(std::to_string(cpus.Granted()) + " CPUs, setting " + (c.setting ? c.setting : "none"));
    std::optional<ScopedEnv> env;
    if (c.setting) env.emplace("IPC2_POLL_US", c.setting);
    const long long expected = c.setting ? std::stoll(c.setting)
                               : vorn::proglibs::ipc2::UsableCpuCount() >= 4 ? 50
                                                                             : 0;
    EXPECT_EQ(ipc2::detail::PollWindowOf(Connect()), expected);
  }
}

}  // namespace
