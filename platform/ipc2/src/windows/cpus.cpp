#include <ipc2/cpus.h>

#include <windows.h>

#include <algorithm>
#include <bitset>
#include <thread>

#include "transport.h"

namespace vorn::proglibs::ipc2 {

unsigned UsableCpuCount() {
  // The process's own affinity, within its processor group.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(std::bitset<sizeof(DWORD_PTR) * 8>(process).count());
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace vorn::proglibs::ipc2

namespace vorn::proglibs::ipc2::detail {

// Windows keeps no count of ready threads at hand: polling then goes by
// its backing off alone.
unsigned RunnableThreads() { return 0; }

unsigned OnlineCpus() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace vorn::proglibs::ipc2::detail
