// Spool: the file that keeps a reporter's undelivered reports across the
// end of its process.
//
// Open locks the spool, reads it and recovers its reports: a partial last
// record (a crash mid-write) is cut off, a damaged file or one of another
// format version is reported and set aside as <path>.damaged-<time>, and
// what could be read is written afresh. Run is the spool writer's thread:
// it appends whatever the queue took since its last turn (new reports,
// drop marks, the settled mark) with one write, so report calls never wait
// for the disk; when the file has grown to twice what is pending (and past
// 1 MiB) it is rewritten with the pending reports alone.
//
// Threading: Open on the reporter's constructor, Run on the writer thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "reportqueue.h"
#include "spoolfiles.h"
#include "spoolformat.h"

namespace vorn::iface::ulogi::reporter {

class Spool {
 public:
  // Largest spool file read back, beyond twice the queue bound.
  static constexpr std::size_t kReadSlack = 16u << 20;
  // A spool is not rewritten below this size.
  static constexpr std::size_t kCompactFloor = 1u << 20;

  // Opens the spool at `path` and puts the reports it holds into *pending.
  // Throws ReporterError when it cannot be used.
  static std::unique_ptr<Spool> Open(const std::string& path, std::size_t queueLimit, SpoolContents* pending);

  // Writes until the queue is stopped and nothing is left to write.
  void Run(ReportQueue& queue);

 private:
  Spool(std::string path, SpoolFile lock);
  // Replaces the file with a header and `entries`, and appends from then on.
  bool Rewrite(const std::vector<Entry>& entries, std::string* error);
  bool Write(const SpoolWork& work, std::string* error);

  const std::string path_;
  SpoolFile lock_;
  SpoolFile file_;
  std::size_t fileBytes_ = 0;
  std::uint64_t settledWritten_ = 0;
  bool mustRewrite_ = false;  // an append failed part-way: the file's end is not trusted
};

}  // namespace vorn::iface::ulogi::reporter
