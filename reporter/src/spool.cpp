/*
 * Keeps undelivered reports in a file so that a later start can recover them. Open takes the lock,
 * reads and parses the file, and leaves it ready for appending, either as it was or written
 * afresh. Run is the writer's loop: it takes work from the ReportQueue, appends it or rewrites the
 * whole file through Write, and reports the outcome with SpoolDone. A failed write leaves the work
 * pending in the queue, so it is taken again on a later turn.
 */
#include "spool.h"

#include <ctime>
#include <utility>

#include "diagnostics.h"

namespace vorn::iface::ulogi::reporter {

namespace {

// UTC in a form without colons, which Windows does not allow in file names. The result has 16
// characters for a four-digit year and fits the buffer.
std::string TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw ReporterError("cannot use the spool '" + path + "': " + why);
}

}  // namespace

Spool::Spool(std::string path, SpoolFile lock) : path_(std::move(path)), lock_(std::move(lock)) {}

std::unique_ptr<Spool> Spool::Open(const std::string& path, std::size_t queueLimit, SpoolContents* pending) {
  constexpr const char* kFunction = "vorn::iface::ulogi::Reporter::Reporter";
  std::string error;
  SpoolFile lock;
  // Taken before the spool is read, and on a file of its own, so that it does not depend on the
  // spool file, which may be moved aside or replaced.
  if (!lock.Lock(path + ".lock", &error)) Refuse(path, error);
  std::unique_ptr<Spool> spool(new Spool(path, std::move(lock)));

  std::string bytes;
  SpoolContents contents;
  switch (ReadSpoolFile(path, 2 * queueLimit + kReadSlack, &bytes, &error)) {
    case ReadResult::Read:
      contents = ParseSpool(bytes);
      break;
    case ReadResult::Missing:
      break;
    case ReadResult::TooLarge:
      // More than this reporter could ever have written: set aside.
      contents.problem = SpoolContents::Problem::Damaged;
      // Nothing was parsed, so nothing is recovered: the file is moved aside and an empty spool
      // started.
      contents.detail = error;
      break;
    case ReadResult::Failed:
      Refuse(path, error);
  }
  const std::size_t readBytes = bytes.size();
  bytes.clear();

  using Problem = SpoolContents::Problem;
  const std::string kept = std::to_string(contents.pending.size()) + " undelivered report(s) recovered";
  switch (contents.problem) {
    case Problem::None:
      break;
    case Problem::Truncated:
      Diagnose(__LINE__, kFunction,
               "spool '" + path + "' ends inside a record (" + contents.detail + "), as after a crash during a write; " +
                   kept + ", the partial record is dropped");
      break;
    case Problem::Damaged:
    case Problem::UnknownVersion:
    case Problem::NotASpool: {
      const std::string aside = path + ".damaged-" + TimeStamp();
      // Must come before the Rewrite below, which would replace the file and lose its content. If
      // the move fails, Open gives up and leaves the file in place.
      if (!MoveSpoolFile(path, aside, &error)) Refuse(path, "it is not usable (" + contents.detail + ") and " + error);
      Diagnose(__LINE__, kFunction,
               "spool '" + path + "' is not usable (" + contents.detail + "); set aside as '" + aside + "', " + kept);
      break;
    }
  }
  // A missing or empty file has 0 bytes read and goes to Rewrite, which gives it a header. So does
  // a truncated one, since records appended after a partial one would follow broken data.
  if (contents.problem == Problem::None && readBytes >= kSpoolHeaderSize) {
    // Read whole: appended to.
    if (!spool->file_.OpenAppend(path, &error)) Refuse(path, error);
    spool->fileBytes_ = readBytes;
  } else if (!spool->Rewrite(contents.pending, &error)) {
    // New, or written afresh with what was recovered.
    Refuse(path, error);
  }
  // The same rule as in ReportQueue::Recover, so both sides start from one mark: 7 if the first
  // pending report is 7, or 10 if none is pending and the last number was 9.
  spool->settledWritten_ = contents.pending.empty() ? contents.lastSequence + 1 : contents.pending.front().sequence;
  *pending = std::move(contents);
  return spool;
}

bool Spool::Rewrite(const std::vector<Entry>& entries, std::string* error) {
  std::string bytes = SpoolHeader();
  for (const Entry& entry : entries) AppendReportRecord(&bytes, entry);
  // Closed first because the handle belongs to the file being replaced. If a later step fails it
  // stays closed, and the next plain append fails and asks for a rewrite.
  file_.Close();
  if (!ReplaceSpoolFile(path_, bytes, error)) return false;
  if (!file_.OpenAppend(path_, error)) return false;
  fileBytes_ = bytes.size();
  mustRewrite_ = false;
  return true;
}

bool Spool::Write(const SpoolWork& work, std::string* error) {
  if (work.rewrite) return Rewrite(work.append, error);
  std::string bytes;
  for (const Entry& entry : work.append) AppendReportRecord(&bytes, entry);
  for (const std::uint64_t sequence : work.dropped) AppendDroppedRecord(&bytes, sequence);
  if (work.settledBelow != settledWritten_) AppendSettledRecord(&bytes, work.settledBelow);
  if (bytes.empty()) return true;
  if (!file_.IsOpen() || !file_.Append(bytes.data(), bytes.size(), error)) {
    // The failed append may have left part of a record at the end, so the file is rewritten rather
    // than appended to.
    mustRewrite_ = true;
    return false;
  }
  fileBytes_ += bytes.size();
  return true;
}

void Spool::Run(ReportQueue& queue) {
  constexpr const char* kFunction = "vorn::iface::ulogi::reporter::Spool::Run";
  bool failing = false;
  for (;;) {
    // The failed work is still pending, so taking work would not wait:
    // the write is tried again a second later (or at once when stopping).
    if (failing) queue.Pause(std::chrono::seconds(1));
    // Read before the take, so the loop ends only when a take made after the stop finds nothing;
    // work still pending is written first.
    const bool stopping = queue.Stopping();
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    SpoolWork probe = queue.TakeSpoolWork(stopping ? Clock::now() : deadline, false);
    if (!probe.taken) {
      if (stopping) return;
      continue;
    }
    SpoolWork work;
    // Past kCompactFloor, a file more than twice the size of what is pending is rewritten: with
    // 1000 bytes pending, 2001 triggers it and 2000 does not.
    const bool compact = mustRewrite_ || (fileBytes_ > kCompactFloor && fileBytes_ > 2 * probe.pendingBytes);
    if (compact) {
      // The probe is given back undone and everything queued taken instead.
      queue.SpoolDone(probe, false);
      // Taken anew, so reports pushed since the probe are included and those that left the queue
      // are not.
      work = queue.TakeSpoolWork(Clock::now(), true);
    } else {
      work = std::move(probe);
    }
    std::string error;
    const bool ok = Write(work, &error);
    if (ok) settledWritten_ = work.settledBelow;
    queue.SpoolDone(work, ok);
    // Reports only the change of state: ten failed tries in a row give one message here and one
    // below when writing works again.
    if (!ok && !failing) {
      Diagnose(__LINE__, kFunction,
               "cannot write the spool '" + path_ + "': " + error +
                   "; the reports stay in memory and the write is tried again every second");
    } else if (ok && failing) {
      Diagnose(__LINE__, kFunction, "the spool '" + path_ + "' is written again");
    }
    failing = !ok;
    // Asked again because the stop may have come during the write; without this exit a stopping
    // reporter would retry for as long as the disk fails.
    if (!ok && queue.Stopping()) {
      Diagnose(__LINE__, kFunction,
               "the reporter stops while the spool '" + path_ + "' cannot be written; " +
                   std::to_string(queue.Counters().pending) + " report(s) not delivered are lost");
      return;
    }
  }
}

}  // namespace vorn::iface::ulogi::reporter
