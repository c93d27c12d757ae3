/*
 * Wraps the POSIX calls for environment variables and private temporary directories.
 */
#include "test_system.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace ulogi::test::detail {

// The 1 replaces a value that is already set.
void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

std::string MakePrivateTempDir(const std::string& prefix) {
  // mkdtemp needs the six X at the end and overwrites them in place, so pattern then holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("TempRuntimeDir: mkdtemp(" + pattern + ") failed: " + std::strerror(errno));
  }
  return pattern;
}

}  // namespace ulogi::test::detail
