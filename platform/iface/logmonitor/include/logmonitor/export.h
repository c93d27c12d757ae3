// The one export macro of the logmonitor interface module.
#pragma once

#if defined(_WIN32)
#if defined(LOGMONITOR_EXPORT_BUILDING)
#define LOGMONITOR_EXPORT __declspec(dllexport)
#else
#define LOGMONITOR_EXPORT __declspec(dllimport)
#endif
#else
#define LOGMONITOR_EXPORT __attribute__((visibility("default")))
#endif
