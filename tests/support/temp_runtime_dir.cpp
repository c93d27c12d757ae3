/*
 * Points environment variables at test values and puts the earlier state back on destruction, with
 * an empty optional meaning "was not set"; objects that change the same variable must therefore be
 * destroyed in reverse order of creation.
 */
#include "temp_runtime_dir.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "test_system.h"

namespace ulogi::test {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void RestoreEnv(const std::string& name, const std::optional<std::string>& previous) {
  if (previous) detail::SetEnv(name, *previous);
  else detail::UnsetEnv(name);
}

}  // namespace

TempRuntimeDir::TempRuntimeDir() : previous_(GetEnv("IPC2_RUNTIME_DIR")) {
  path_ = detail::MakePrivateTempDir("ipc2-test-");
  detail::SetEnv("IPC2_RUNTIME_DIR", path_);
}

TempRuntimeDir::~TempRuntimeDir() {
  RestoreEnv("IPC2_RUNTIME_DIR", previous_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The earlier value is looked up through name_, since name has been moved from by then; this
// relies on name_ being declared before previous_.
ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : name_(std::move(name)), previous_(GetEnv(name_)) {
  detail::SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { RestoreEnv(name_, previous_); }

}  // namespace ulogi::test
