// The loader's entry of libulogi on Windows. The library starts no thread
// and keeps nothing per thread, so it asks not to be called when threads
// start and end; static initialisation does the rest of loading.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}
