// The one export macro of the systemconfig interface module.
#pragma once

#if defined(_WIN32)
#if defined(SYSTEMCONFIG_EXPORT_BUILDING)
#define SYSTEMCONFIG_EXPORT __declspec(dllexport)
#else
#define SYSTEMCONFIG_EXPORT __declspec(dllimport)
#endif
#else
#define SYSTEMCONFIG_EXPORT __attribute__((visibility("default")))
#endif
