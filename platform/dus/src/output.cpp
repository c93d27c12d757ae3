#include "output.h"

#include <mutex>
#include <string>

#include "line.h"
#include "settings.h"
#include "system.h"

namespace dus::detail {
namespace {

// The output descriptor, opened on the first line and kept open (never
// closed, so late lines during process exit still go out).
class Output {
 public:
  void Write(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) Open();
    if (!WriteLine(fd_, line) && fd_ != kStandardError) WriteLine(kStandardError, line);
  }

 private:
  // An unusable DUS_LOG_FILE is said once on standard error, which then
  // takes every line, so nothing is lost.
  void Open() {
    opened_ = true;
    const std::string& path = GetSettings().logFile;
    if (path.empty()) return;
    std::string error;
    const int fd = OpenForAppend(path, &error);
    if (fd >= 0) {
      fd_ = fd;
      return;
    }
    Entry notice;
    notice.tag = "DUS";
    notice.file = "dus";
    notice.line = __LINE__;
    notice.function = "dus::Output::Open";
    notice.text = "cannot open DUS_LOG_FILE " + path + ": " + error + "; writing to standard error";
    WriteLine(kStandardError, FormatLine(notice, UtcTimestamp(), ProcessId()));
  }

  std::mutex mutex_;
  bool opened_ = false;
  int fd_ = kStandardError;
};

Output& TheOutput() {
  static Output* const output = new Output;
  return *output;
}

}  // namespace

void Emit(Entry entry) {
  if (Capture(entry)) return;
  TheOutput().Write(FormatLine(entry, UtcTimestamp(), ProcessId()));
}

}  // namespace dus::detail
