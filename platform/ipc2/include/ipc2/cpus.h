// UsableCpuCount: how many CPUs this process may run on at once.
//
// For code that trades CPU time for latency (polling or spinning a moment
// instead of sleeping) and must not where the CPUs are few: a thread that
// spins on the only CPU keeps the thread it waits for from running. The
// machine's count (std::thread::hardware_concurrency) says nothing of what
// the process may use, under `taskset` or a container's CPU quota.
//
// On Linux: the CPUs of the calling thread's affinity mask, bounded by the
// CPU quota of the process's cgroup (cgroup v2 `cpu.max` of its own group
// and of every group above it, rounded up). Elsewhere: the processors the
// system reports. Read anew at each call (a few system calls); at least 1.
#pragma once

#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

IPC2_EXPORT unsigned UsableCpuCount();

}  // namespace vorn::proglibs::ipc2
