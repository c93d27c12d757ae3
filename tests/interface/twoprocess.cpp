/*
 * Forks server and client children for the tests and lets the parent hold a client back until it
 * is ready. The gate is a pipe that both processes share after the fork, so it must be built
 * before the child that waits on it. Opening writes one byte, and waiting polls for that byte
 * without reading it. A client child runs its body only after the gate opens, while a server child
 * registers, reports ready and then sleeps until it is killed.
 */
#include "twoprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace ulogi::test {

Gate::Gate() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("Gate: pipe2 failed");
  readFd_ = fds[0];
  writeFd_ = fds[1];
}

Gate::~Gate() {
  ::close(readFd_);
  ::close(writeFd_);
}

void Gate::Open() {
  const char byte = 1;
  ssize_t written;
  do {
    written = ::write(writeFd_, &byte, 1);
  } while (written < 0 && errno == EINTR);
}

bool Gate::Wait(std::chrono::milliseconds timeout) {
  pollfd pfd{readFd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  // The byte stays in the pipe, so every child sees the gate open.
  return ready == 1 && (pfd.revents & POLLIN) != 0;
}

ChildProcess ServeInChild(std::function<void()> registerServer) {
  ChildProcess child([registerServer = std::move(registerServer)](const ChildContext& context) {
    registerServer();
    context.Ready();
    // pause returns after a handled signal, hence the loop. The return below is not reached and
    // only matches the int exit code.
    for (;;) ::pause();
    return 0;
  });
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(child.WaitReady(kPatience)) << "the server child did not start serving";
  return child;
}

ChildProcess ClientInChild(Gate& gate, std::function<int(const ChildContext& context)> body) {
  return ChildProcess([&gate, body = std::move(body)](const ChildContext& context) {
    if (!gate.Wait(kPatience)) return kGateTimedOut;
    return body(context);
  });
}

std::vector<dus::Entry> UlogiEntries(const std::vector<dus::Entry>& entries) {
  std::vector<dus::Entry> ours;
  for (const auto& entry : entries) {
    if (entry.tag == "ULOGI") ours.push_back(entry);
  }
  return ours;
}

}  // namespace ulogi::test
