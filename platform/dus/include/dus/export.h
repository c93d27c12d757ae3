// The one export macro of the dus diagnostics library.
#pragma once

#if defined(_WIN32)
#if defined(DUS_EXPORT_BUILDING)
#define DUS_EXPORT __declspec(dllexport)
#else
#define DUS_EXPORT __declspec(dllimport)
#endif
#else
#define DUS_EXPORT __attribute__((visibility("default")))
#endif
