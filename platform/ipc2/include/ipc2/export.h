// The one export macro of the ipc2 runtime library.
//
// The library is built with hidden symbol visibility; everything public is
// marked IPC2_EXPORT. On Windows the macro becomes dllexport while the
// library builds and dllimport for its users.
#pragma once

#if defined(_WIN32)
#if defined(IPC2_EXPORT_BUILDING)
#define IPC2_EXPORT __declspec(dllexport)
#else
#define IPC2_EXPORT __declspec(dllimport)
#endif
#else
#define IPC2_EXPORT __attribute__((visibility("default")))
#endif
