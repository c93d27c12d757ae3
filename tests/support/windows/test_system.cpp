#include "test_system.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace ulogi::test::detail {

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

// An empty value removes the variable from the C runtime's environment.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

std::string MakePrivateTempDir(const std::string& prefix) {
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = (base / (prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                      std::to_string(GetTickCount64()) + "-" + std::to_string(attempt)))
                                 .string();
    // Made inside the user's own temporary directory, which others cannot use.
    if (CreateDirectoryA(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("TempRuntimeDir: cannot make a directory under " + base.string());
}

}  // namespace ulogi::test::detail
