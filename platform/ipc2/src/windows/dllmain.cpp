// The loader's entry of the runtime's DLL: it notes when the process is
// ending (DLL_PROCESS_DETACH with a non-null reserved pointer), which comes
// after the system ended every other thread and before the DLL's static
// destructors run (OtherThreadsEnded).
#include <windows.h>

#include <atomic>

#include "transport.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

std::atomic<bool> g_processEnding{false};

}  // namespace

bool OtherThreadsEnded() { return g_processEnding.load(); }

}  // namespace vorn::proglibs::ipc2::detail

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) vorn::proglibs::ipc2::detail::g_processEnding = true;
  return TRUE;
}
