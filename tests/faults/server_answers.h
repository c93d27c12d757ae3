// The fault suite's check that a server still serves: a full round trip
// through a new connection (connect, registerClient, one report) that the
// in-memory server must have counted. Used after every hostile case.
//
// Both calls block on the runtime's call timeout at worst; ServerAnswersSoon
// retries for up to `guard`, for after a slot was freed (the server notices
// a closed connection on its own thread).
#pragma once

#include <chrono>
#include <string>

#include "memory_server.h"

namespace ulogi::test {

// True when a client named `name` registered and its one report reached
// `server`. Throws what Connect throws (ipc2::ConnectError when refused).
bool ServerAnswers(MemoryServer& server, const std::string& name);

// ServerAnswers, retried every 20 ms while refused or unanswered, until it
// holds or `guard` has passed.
bool ServerAnswersSoon(MemoryServer& server, const std::string& name,
                       std::chrono::milliseconds guard = std::chrono::seconds(20));

}  // namespace ulogi::test
