// usagelog-query: reads a usage-log database: lists reports (filtered, in
// the order stored, or followed as they are committed), prints a summary,
// writes a usage report. Options, formats and exit codes are described in
// tools/README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <usagelog/databasepath.h>
#include <usagelog/exitcodes.h>
#include <usagelog/jsonform.h>
#include <usagelog/output.h>
#include <usagelog/timetext.h>

#include "htmlreport.h"
#include "printing.h"
#include "prune.h"
#include "queryoptions.h"
#include "reportformats.h"
#include "reportreader.h"
#include "reportstore.h"

namespace {

using namespace usagelog;

// How long --follow sleeps between two checks for new commits.
constexpr int kFollowCheckMs = 200;

int Fail(int code, const std::string& message) {
  std::cerr << "usagelog-query: " << message << std::endl;
  return code;
}

// Standard output failed: a reader that went away (EPIPE) ends the program
// quietly, as it asked for nothing more; anything else is an error.
class OutputClosed {};
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void Flush() {
  errno = 0;
  if (std::cout.flush()) return;
  const int error = errno;
  if (error == EPIPE) throw OutputClosed();
  throw OutputError(std::string("cannot write standard output: ") +
                    (error != 0 ? std::strerror(error) : "write failed"));
}

// SIGINT and SIGTERM end a listing cleanly: the handler only sets a flag,
// which the listing checks before each report and the follow loop after
// each wait (the signal also cuts the wait short).
volatile sig_atomic_t gStop = 0;

void OnStopSignal(int) { gStop = 1; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

class Interrupted {};

// Waits up to `ms` for a stop signal or for standard output to be closed
// by its reader; true when the listing should end.
bool WaitForStop(int ms) {
  if (gStop) return true;
  // A pipe's writing end reports POLLERR once its reader is gone; other
  // outputs report nothing, and the wait is a plain sleep.
  pollfd out = {STDOUT_FILENO, 0, 0};
  const int n = ::poll(&out, 1, ms);
  if (gStop) return true;
  return n > 0 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

int List(const QueryOptions& options) {
  ReportReader reader(options.database);
  std::unique_ptr<ReportWriter> writer = MakeReportWriter(options.format, std::cout);
  const auto write = [&](const StoredReport& stored) {
    if (gStop) throw Interrupted();
    writer->Write(stored);
  };
  writer->Begin();
  ReportFilter filter = options.filter;
  try {
    std::int64_t version = reader.DataVersion();
    filter.afterId = reader.ForEachReport(filter, options.last, write);
    Flush();
    while (options.follow && !WaitForStop(kFollowCheckMs)) {
      const std::int64_t now = reader.DataVersion();
      if (now == version) continue;
      version = now;
      filter.afterId = reader.ForEachReport(filter, std::nullopt, write);
      Flush();
    }
  } catch (const Interrupted&) {
  }
  Flush();
  return kExitOk;
}

int Summarise(const QueryOptions& options) {
  ReportReader reader(options.database);
  const Summary summary = reader.ReadSummary(options.filter);
  if (options.json) {
    std::cout << JsonText(SummaryJson(summary)) << '\n';
  } else {
    std::cout << SummaryText(summary);
  }
  Flush();
  return kExitOk;
}

// Writes all of `bytes` to `fd`; false with errno set when a write failed.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// A new or regular file is written beside and renamed over, so a reader of
// FILE never sees half a page and a failure leaves an older page as it was;
// anything else (a device, a pipe, a link) is written as it is, never
// replaced. Readable by its owner only, as the database.
int WriteReport(const QueryOptions& options) {
  ReportReader reader(options.database);
  const std::string page = HtmlReport(reader.ReadSummary(options.filter), options.database, NowMicros());
  const std::string& file = options.htmlFile;
  const auto failed = [&](const char* what) {
    return Fail(kExitFailure, "cannot write '" + file + "' (" + what + "): " + std::strerror(errno));
  };
  struct stat st {};
  const bool replace = ::lstat(file.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
  const std::string target = replace ? file + ".partial" : file;
  // The partial page is always a file of its own: whatever was left at its
  // name (a link, another file's hard link) goes first.
  if (replace) ::unlink(target.c_str());
  const int fd = replace ? ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)
                         : ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return failed("opening");
  const bool written = WriteAll(fd, page);
  const int writeError = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || (replace && ::rename(target.c_str(), file.c_str()) != 0)) {
    errno = !written ? writeError : errno;
    const int error = errno;
    if (replace) ::unlink(target.c_str());
    errno = error;
    return failed(!written ? "writing" : !closed ? "closing" : "renaming");
  }
  std::cerr << "usagelog-query: wrote '" << file << "' (" << page.size() << " bytes)" << std::endl;
  return kExitOk;
}

int Run(const QueryOptions& options) {
  switch (options.command) {
    case QueryOptions::Command::Summary:
      return Summarise(options);
    case QueryOptions::Command::Prune:
      return PruneBefore(options.database, options.pruneBefore, std::cout);
    case QueryOptions::Command::Report:
      return WriteReport(options);
    case QueryOptions::Command::List:
      break;
  }
  return List(options);
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  QueryOptions options;
  if (auto code = ParseQueryOptions(argc, argv, NowMicros(), ::isatty(STDOUT_FILENO) == 1, &options, std::cout,
                                    std::cerr)) {
    return FinishOutput(*code, "usagelog-query", std::cout, std::cerr);
  }
  if (options.database.empty()) {
    std::string why;
    options.database = DefaultDatabasePath(&why);
    if (options.database.empty()) return Fail(kExitDatabase, why + "; give --db PATH");
  }
  // A reader that goes away shows as EPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    CatchStopSignals();
    return Run(options);
  } catch (const OutputClosed&) {
    return kExitOk;
  } catch (const DatabaseError& e) {
    return Fail(kExitDatabase, e.what());
  } catch (const std::exception& e) {
    return Fail(kExitFailure, e.what());
  }
}
