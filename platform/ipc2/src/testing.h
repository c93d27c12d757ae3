// Test and fuzzing entry points of the ipc2 runtime. Not installed: tests
// and fuzz targets include it from platform/ipc2/src.
//
// ServeConnectedSocket serves one already-connected stream socket (one end
// of a socketpair, say) on the calling thread through the very code that
// serves an accepted connection: peer check, hello, welcome, requests,
// failure frames, the end of the connection. It returns when the connection
// ends. Limits come from the environment as for a registration.
//
// EndpointOf names the endpoint; the other functions look into a
// connection ConnectImpl returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <ipc2/connectionhandler.h>
#include <ipc2/connector.h>
#include <ipc2/export.h>

namespace vorn::proglibs::ipc2::detail {

struct ServeOptions {
  std::string tag = "ULOGI";
  std::string serverName = "Server";
  void* objectKey = nullptr;
  StubFactory rootFactory;
  std::vector<std::string> modules;
  std::string checksum;
  // Receives the requests; a plain Connector when empty.
  std::shared_ptr<Connector> connector;
};

// Takes ownership of `fd`. Returns false when the peer was refused by the
// credential check (nothing was read), true once a served connection ended.
IPC2_EXPORT bool ServeConnectedSocket(int fd, const ServeOptions& options);

// The endpoint a client of `tag` and `instance` connects to now (the
// socket path, or on Windows the pipe name), for raw peers in tests.
IPC2_EXPORT std::string EndpointOf(const std::string& tag, const std::string& instance);

// The protocol checksum the welcome of a client connection carried; empty
// for any other handler.
IPC2_EXPORT std::string ProtocolChecksumOf(const std::shared_ptr<ConnectionHandler>& handler);

// How long a client connection's wait for a reply polls before it blocks,
// in microseconds; -1 for any other handler.
IPC2_EXPORT long long PollWindowOf(const std::shared_ptr<ConnectionHandler>& handler);

// False once a client connection was closed after a loss, a protocol
// violation or a timeout; false for any other handler.
IPC2_EXPORT bool IsClientConnected(const std::shared_ptr<ConnectionHandler>& handler);

}  // namespace vorn::proglibs::ipc2::detail
