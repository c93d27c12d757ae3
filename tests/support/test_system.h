// The few system calls of the test support that differ by operating system:
// the environment and a private temporary directory. One file per system
// under posix/ and windows/.
#pragma once

#include <string>

namespace ulogi::test::detail {

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);
// Makes a new directory under the system's temporary directory that only
// this user may use, named `prefix` and a unique suffix; returns its path.
// Throws std::runtime_error.
std::string MakePrivateTempDir(const std::string& prefix);

}  // namespace ulogi::test::detail
