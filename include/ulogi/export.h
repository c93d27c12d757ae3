// The one export macro of libulogi.
#pragma once

#if defined(_WIN32)
#if defined(ULOGI_EXPORT_BUILDING)
#define ULOGI_EXPORT __declspec(dllexport)
#else
#define ULOGI_EXPORT __declspec(dllimport)
#endif
#else
#define ULOGI_EXPORT __attribute__((visibility("default")))
#endif
