#include <ipc2/cpus.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "transport.h"

namespace vorn::proglibs::ipc2 {
namespace {

unsigned AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// The cgroup v2 path of this process ("/" for the root); empty without one.
std::string OwnCgroup() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return {};
}

// CPUs the quota of `cpuMax` ("<quota> <period>" or "max <period>") gives,
// rounded up; 0 for no limit or text it does not understand.
unsigned QuotaCpus(const std::string& cpuMax) {
  std::istringstream in(cpuMax);
  std::string quota;
  unsigned long long period = 0;
  if (!(in >> quota >> period) || quota == "max" || period == 0) return 0;
  unsigned long long value = 0;
  for (const char c : quota) {
    if (c < '0' || c > '9' || value > (1ull << 40)) return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return static_cast<unsigned>(std::max(1ull, (value + period - 1) / period));
}

// The smallest quota of the process's group and the groups above it; 0
// when none is set.
unsigned CgroupCpus() {
  std::string group = OwnCgroup();
  if (group.empty() || group[0] != '/') return 0;
  unsigned least = 0;
  for (;;) {
    std::ifstream file("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max");
    std::string text;
    if (file && std::getline(file, text)) {
      const unsigned cpus = QuotaCpus(text);
      if (cpus != 0 && (least == 0 || cpus < least)) least = cpus;
    }
    if (group == "/") return least;
    const std::size_t slash = group.rfind('/');
    group = slash == 0 ? "/" : group.substr(0, slash);
  }
}

}  // namespace

unsigned UsableCpuCount() {
  const unsigned affinity = AffinityCount();
  const unsigned quota = CgroupCpus();
  return quota == 0 ? affinity : std::min(affinity, quota);
}

}  // namespace vorn::proglibs::ipc2

namespace vorn::proglibs::ipc2::detail {

unsigned RunnableThreads() {
  std::ifstream file("/proc/stat");
  std::string word;
  while (file >> word) {
    if (word == "procs_running") {
      unsigned count = 0;
      return file >> count ? count : 0;
    }
  }
  return 0;
}

unsigned OnlineCpus() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<unsigned>(cpus) : 0;
}

}  // namespace vorn::proglibs::ipc2::detail
