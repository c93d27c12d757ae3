// TempRuntimeDir: a fresh, private runtime directory for one socket test.
//
// The constructor makes a new directory with mode 0700 under the system's
// temporary directory and points IPC2_RUNTIME_DIR at it for the whole
// process; the destructor restores the variable's earlier value (or unsets
// it) and removes the directory with everything in it. Each socket test
// making its own keeps suites independent under ctest -j.
//
// Threading: the environment is process-wide; make and destroy it while no
// other thread of the test reads IPC2_RUNTIME_DIR. Not copyable.
#pragma once

#include <optional>
#include <string>

namespace ulogi::test {

class TempRuntimeDir {
 public:
  TempRuntimeDir();
  ~TempRuntimeDir();
  TempRuntimeDir(const TempRuntimeDir&) = delete;
  TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

  // The directory's absolute path.
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// Sets an environment variable for the lifetime of the object and restores
// its earlier value (or unsets it) afterwards. Same threading caveat.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace ulogi::test
