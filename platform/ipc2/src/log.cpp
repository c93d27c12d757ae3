#include "log.h"

#include <dus/dus.h>

namespace vorn::proglibs::ipc2::detail {

void LogRecord(const char* file, int line, const char* function, const std::string& text) {
  // A record that cannot be made (no memory left) is lost, not thrown into
  // the caller's failure path.
  try {
    dus_sds_log(file, line, function, "IPC2", dus_sds_fatal(1, kIpc2RecordCode, text));
  } catch (...) {
  }
}

std::string PeerText(const std::string& text) {
  if (text.size() <= kMaxPeerText) return text;
  return text.substr(0, kMaxPeerText) + "...";
}

}  // namespace vorn::proglibs::ipc2::detail
