#include <usagelog/fleetrun.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace usagelog {
namespace {

std::atomic<int> stopSignal{0};

void OnStop(int signal) { stopSignal.store(signal); }

constexpr auto kRepeatEvery = std::chrono::seconds(10);

}  // namespace

void InstallStopHandlers() {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return stopSignal.load() != 0; }
int StopSignal() { return stopSignal.load(); }

bool SleepUnlessStopped(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (!StopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
  }
  return false;
}

std::chrono::milliseconds Backoff::Next() {
  const int shift = std::min(failures_, 6);
  ++failures_;
  return std::min(std::chrono::milliseconds(100 << shift), std::chrono::milliseconds(5000));
}

void ThrottledLog::Say(const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  if (message == last_ && now - lastAt_ < kRepeatEvery) {
    ++suppressed_;
    return;
  }
  out_ << program_ << ": " << message;
  if (message == last_ && suppressed_ > 0) out_ << " (" << suppressed_ << " more time(s))";
  out_ << std::endl;
  last_ = message;
  lastAt_ = now;
  suppressed_ = 0;
}

void ThrottledLog::Always(const std::string& message) {
  out_ << program_ << ": " << message << std::endl;
  last_.clear();
  suppressed_ = 0;
}

}  // namespace usagelog
