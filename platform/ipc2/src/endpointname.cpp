/*
 * Accepts names of 1 to 64 ASCII letters, digits, '_', '.' or '-'; "a/b" and a 65-character name
 * both fail.
 */
#include "runtimedir.h"

namespace vorn::proglibs::ipc2::detail {

bool IsValidEndpointName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vorn::proglibs::ipc2::detail
