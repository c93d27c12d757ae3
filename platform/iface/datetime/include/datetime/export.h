// The one export macro of the datetime interface module.
#pragma once

#if defined(_WIN32)
#if defined(DATETIME_EXPORT_BUILDING)
#define DATETIME_EXPORT __declspec(dllexport)
#else
#define DATETIME_EXPORT __declspec(dllimport)
#endif
#else
#define DATETIME_EXPORT __attribute__((visibility("default")))
#endif
