// The one export macro of libulogi_reporter.
#pragma once

#if defined(_WIN32)
#if defined(ULOGI_REPORTER_EXPORT_BUILDING)
#define ULOGI_REPORTER_EXPORT __declspec(dllexport)
#else
#define ULOGI_REPORTER_EXPORT __declspec(dllimport)
#endif
#else
#define ULOGI_REPORTER_EXPORT __attribute__((visibility("default")))
#endif
