// Two-process helpers of the socket suites: a server or a client in a child
// forked from the test, and a gate through which the test tells a waiting
// child to go on.
//
// Children are forked at the start of a test, before the test process
// registers a server (and so before the runtime starts threads in it); a
// child that has to wait for that blocks on its Gate. A child reports its
// own checks through its exit code (0: all held; otherwise the number of
// the check that failed).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "child_process.h"
#include "fakes.h"

namespace ulogi::test {

// A one-way signal from the test process to its children: Wait blocks in the
// child until the parent calls Open. Not copyable.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Parent: lets every waiting child go on.
  void Open();
  // Child: true once the gate is open, false after `timeout`.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// How long a test waits for a child or for the server to see an event.
inline constexpr std::chrono::milliseconds kPatience{10000};

// Exit code of a client child whose gate never opened.
inline constexpr int kGateTimedOut = 90;

// Forks a child that runs `registerServer` and then serves until it is
// killed; returns once it serves.
ChildProcess ServeInChild(std::function<void()> registerServer);

// Forks a child that waits for `gate` and then returns what `body` returns;
// the body may tell the parent it reached a point with context.Ready().
ChildProcess ClientInChild(Gate& gate, std::function<int(const ChildContext& context)> body);

// The ulogi entries (tag "ULOGI") among `entries`.
std::vector<dus::Entry> UlogiEntries(const std::vector<dus::Entry>& entries);

}  // namespace ulogi::test
