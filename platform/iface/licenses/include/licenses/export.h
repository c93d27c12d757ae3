// The one export macro of the licenses interface module.
#pragma once

#if defined(_WIN32)
#if defined(LICENSES_EXPORT_BUILDING)
#define LICENSES_EXPORT __declspec(dllexport)
#else
#define LICENSES_EXPORT __declspec(dllimport)
#endif
#else
#define LICENSES_EXPORT __attribute__((visibility("default")))
#endif
