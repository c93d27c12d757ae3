// Valid usage-log requests and replies as bytes, made with the library's own
// marshallers, for the suites that take them apart or deliver them oddly.
//
// Object ids on a fresh connection: the root is 0, the first session a
// client registers is 1. The module id of "ulogi" is 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "memory_server.h"
#include "raw_peer.h"

namespace ulogi::test {

constexpr std::uint8_t kUlogiModuleId = 1;
constexpr std::int32_t kFirstSessionId = 1;

// The encoded arguments of the requests below.
Bytes NameArgument(const std::string& name);
Bytes CountArgument(std::int32_t count);

// One request of the interface, with what the server does with it.
struct MethodRequest {
  std::string name;
  std::int32_t objectId;
  std::int32_t methodId;
  Bytes arguments;
  // For a session report: its kind, and kCount for the other requests.
  Report report;

  // The bootstrap goes out before the client knows its module ids, with 0.
  Bytes Payload() const { return RequestPayload(objectId, methodId == 0 ? 0 : kUlogiModuleId, methodId, arguments); }
};

// Every request a client makes in a session's life, in order: bootstrap,
// registerClient ("client"), notifyServer, the ten session methods on the
// first session, then the two releases.
std::vector<MethodRequest> EveryRequest();

// Makes, through the library, exactly the calls of EveryRequest with the
// same values: Connect, registerClient("client"), notifyServer, the ten
// session calls, then lets the session go and then the root.
void MakeEveryCall();

// Replies of a server, in the order of EveryRequest.
Bytes BootstrapReply(std::int32_t rootId = 0, const std::string& version = "1.0.0");
Bytes ReferenceReply(std::int32_t objectId);

}  // namespace ulogi::test
