#include "temp_runtime_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace ulogi::test {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void RestoreEnv(const std::string& name, const std::optional<std::string>& previous) {
  if (previous) ::setenv(name.c_str(), previous->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

TempRuntimeDir::TempRuntimeDir() : previous_(GetEnv("IPC2_RUNTIME_DIR")) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ipc2-test-XXXXXX").string();
  // mkdtemp makes the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("TempRuntimeDir: mkdtemp(" + pattern +
                             ") failed: " + std::strerror(errno));
  }
  path_ = pattern;
  ::setenv("IPC2_RUNTIME_DIR", path_.c_str(), 1);
}

TempRuntimeDir::~TempRuntimeDir() {
  RestoreEnv("IPC2_RUNTIME_DIR", previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), previous_(GetEnv(name_)) {
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() { RestoreEnv(name_, previous_); }

}  // namespace ulogi::test
