/*
 * Gives a root test a short-lived system account. Make creates it with useradd, BecomeInChild
 * switches a process over to it, and the destructor removes it with userdel.
 */
#include "scoped_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace ulogi::test {
namespace {

// Runs a command quietly; true when it ended with 0.
bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Redirected in the child only, so the test's own output is untouched.
    if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
      ::_exit(126);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::unique_ptr<ScopedUser> ScopedUser::Make(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root to create a user of its own (CI runs as root)";
    return nullptr;
  }
  std::random_device random;
  // The random suffix, as in "ulogit4711", makes a clash with another account unlikely; on a clash
  // useradd fails and why says so.
  const std::string name = "ulogit" + std::to_string(random() % 1000000);
  if (!Run({"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name})) {
    why = "useradd " + name + " failed";
    return nullptr;
  }
  struct passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) {
    // No ScopedUser exists yet to remove the account in its destructor.
    Run({"userdel", name});
    why = "user " + name + " was made but cannot be found";
    return nullptr;
  }
  return std::unique_ptr<ScopedUser>(new ScopedUser(name, entry->pw_uid, entry->pw_gid));
}

ScopedUser::~ScopedUser() { Run({"userdel", name_}); }

bool ScopedUser::BecomeInChild() const {
  const gid_t group = gid_;
  // The order matters: after setuid the process is no longer root and could not change its groups.
  // It cannot go back, hence a child.
  return ::setgroups(1, &group) == 0 && ::setgid(group) == 0 && ::setuid(uid_) == 0;
}

}  // namespace ulogi::test
