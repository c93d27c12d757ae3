// Records of the ipc2 runtime through dus: refusals, protocol violations,
// failed calls, resource trouble.
//
// Every record is a dus fatal record (kind 1, code kIpc2RecordCode) with the
// tag "IPC2"; the process carries on. Text that came from a peer is cut to
// kMaxPeerText bytes before it goes into a record; dus escapes it.
#pragma once

#include <string>

namespace vorn::proglibs::ipc2::detail {

// The code of every record the runtime writes.
constexpr int kIpc2RecordCode = 11500;
// The most bytes of a peer's text quoted in a record.
constexpr std::size_t kMaxPeerText = 128;

// Writes one record. `file` is the runtime source's short name
// ("ipc2server"), `function` the fully qualified operation.
void LogRecord(const char* file, int line, const char* function, const std::string& text);

// `text` cut to kMaxPeerText bytes, with "..." when it was longer.
std::string PeerText(const std::string& text);

}  // namespace vorn::proglibs::ipc2::detail
