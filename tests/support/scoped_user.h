// ScopedUser: an unprivileged local user made for one test and removed after
// it, for the cases that need a peer of another user (a stranger planting a
// socket, a member of the access group, a second uid taking connections).
//
// Making users needs root: Make returns nothing when the test does not run
// as root, or when useradd fails, and `why` then says so for GTEST_SKIP.
// The user gets a group of its own (same name) and no home directory; its
// name carries a random suffix so runs in parallel do not meet. The
// destructor removes user and group (userdel).
//
// Not copyable; use from the test's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ulogi::test {

class ScopedUser {
 public:
  static std::unique_ptr<ScopedUser> Make(std::string& why);
  ~ScopedUser();
  ScopedUser(const ScopedUser&) = delete;
  ScopedUser& operator=(const ScopedUser&) = delete;

  const std::string& Name() const { return name_; }
  std::uint32_t Uid() const { return uid_; }
  std::uint32_t Gid() const { return gid_; }
  // In a child process: gives up root for this user (its own group only).
  // False when a step failed.
  bool BecomeInChild() const;

 private:
  ScopedUser(std::string name, std::uint32_t uid, std::uint32_t gid) : name_(std::move(name)), uid_(uid), gid_(gid) {}
  std::string name_;
  std::uint32_t uid_;
  std::uint32_t gid_;
};

}  // namespace ulogi::test
