// What the long-running fleet programs share about running: stopping on
// SIGINT or SIGTERM at the next step, sleeping so that a stop is not
// delayed, and backing off while a server is away.
//
// Threading: the stop flag may be read from any thread.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

namespace usagelog {

// Installs handlers for SIGINT and SIGTERM that only set the stop flag, and
// ignores SIGPIPE. Call once, before any thread starts.
void InstallStopHandlers();
bool StopRequested();
// The signal that asked to stop, 0 if none.
int StopSignal();

// Sleeps `duration`, in short steps; false when a stop came meanwhile.
bool SleepUnlessStopped(std::chrono::milliseconds duration);

// Delays between attempts while something is unreachable: 100 ms, doubled
// per failure up to 5 s; Reset after a success.
class Backoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// Writes "<program>: <message>" as one line, at most once per `every` for
// one key when repeated (a server that stays away is said once, then every
// 10 s), so a long outage cannot fill a log.
class ThrottledLog {
 public:
  ThrottledLog(std::ostream& out, std::string program) : out_(out), program_(std::move(program)) {}
  void Say(const std::string& message);
  // Says it now and forgets earlier lines.
  void Always(const std::string& message);

 private:
  std::ostream& out_;
  std::string program_;
  std::string last_;
  std::chrono::steady_clock::time_point lastAt_{};
  int suppressed_ = 0;
};

}  // namespace usagelog
