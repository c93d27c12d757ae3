// ClientConnection: the calling end of a connection, as ConnectImpl returns
// it.
//
// Open connects to a server's endpoint, sends the hello and waits for the
// welcome; the connection then gives the module ids of the welcome. Send
// writes one request frame with a single system call (the header goes into
// the stream's headroom) and reads the reply on the caller's thread; calls
// are serialised by a mutex. A lost connection, a protocol violation or a
// call that timed out closes the socket; every later Send returns an empty
// pointer at once. No thread is started.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ipc2/connectionhandler.h>

#include "config.h"
#include "frame.h"
#include "payloadpool.h"
#include "transport.h"

namespace vorn::proglibs::ipc2::detail {

class ClientConnection final : public BasicConnectionHandler {
 public:
  // Connects to the endpoint of `tag` and `instance` and completes the
  // setup. Throws ConnectError naming the endpoint and the reason.
  static std::shared_ptr<ClientConnection> Open(const std::string& tag, const std::string& instance,
                                                const std::vector<std::string>& modules);

  ClientConnection(UniqueFd fd, std::string endpoint, Limits limits);
  ~ClientConnection() override;

  // As ConnectionHandler::Allocate; a large request is placed in memory
  // the way a received payload is (PayloadMemory), so that sending it
  // copies at full speed, and in the memory of the last large request or
  // reply when that is free (PayloadPool).
  std::shared_ptr<ByteStream> Allocate(int size) override;
  // Throws StreamError, sending nothing, for a request over the message
  // limit; otherwise as ConnectionHandler::Send.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;

  // The checksum the server's welcome carried.
  std::string ProtocolChecksum() const;
  const std::string& Endpoint() const { return endpoint_; }
  // False once the connection was closed after a loss, violation or timeout.
  bool Connected() const;
  // How long a wait for a reply polls before it blocks.
  std::chrono::microseconds PollWindow() const { return limits_.pollWindow; }

 private:
  void Handshake(const std::string& tag, const std::string& instance,
                 const std::vector<std::string>& modules);
  // Closes the socket for good; `why` is logged unless empty. Caller holds
  // callMutex_.
  void CloseLocked(const std::string& why);

  const std::string endpoint_;
  const Limits limits_;
  // Keeps the memory of the last large request or reply for the next one.
  const std::shared_ptr<PayloadPool> pool_;
  mutable std::mutex callMutex_;
  UniqueFd fd_;
  FrameReader reader_;
  unsigned unansweredSends_ = 0;  // requests sent without waiting
  std::string checksum_;
};

}  // namespace vorn::proglibs::ipc2::detail
