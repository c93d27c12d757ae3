#include "scoped_user.h"

namespace ulogi::test {

// Local users are made by hand on Windows; the cases that need one skip.
std::unique_ptr<ScopedUser> ScopedUser::Make(std::string& why) {
  why = "no local user is made for a test on Windows";
  return nullptr;
}

ScopedUser::~ScopedUser() = default;

bool ScopedUser::BecomeInChild() const { return false; }

}  // namespace ulogi::test
