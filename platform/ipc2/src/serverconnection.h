// Ipc::DataConnection: the serving end of one connection.
//
// Run drives the connection on the calling thread (the server gives each
// connection a thread of its own): it waits for the hello (within the hello
// timeout), makes the root stub with the registration's factory and keeps it
// under id 0 and (object key, server name), answers with the welcome, then
// handles one request frame after the other, so calls on one stub never
// overlap. Each request goes to the receiver (the Connector): LogCall, then
// Receive; a reply goes back as a reply frame, an empty reply or an
// exception as a failure frame, and the connection stays open. A protocol
// violation ends the connection, and so does a frame that does not complete
// within the frame time limit (a connection idle between frames stays open
// for as long as its client likes). A request for which no memory can be had
// (see budget.h) is answered with a failure frame. The connection holds at
// most the object limit of stubs. At the end every stub is dropped and the
// receiver's Disconnected is called.
//
// Close may be called from any thread, also from inside a call on this very
// connection (then the current reply still goes out before the end).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ipc2/connectionhandler.h>
#include <ipc2/connector.h>

#include "budget.h"
#include "config.h"
#include "frame.h"
#include "payloadpool.h"
#include "runtimedir.h"
#include "transport.h"

namespace vorn::proglibs::ipc2 {
namespace detail {

// What a registration serves with; each connection keeps the settings that
// were current when it was accepted.
struct ServerSettings {
  std::string tag;
  std::string instance;
  std::string serverName;
  std::string checksum;
  void* objectKey = nullptr;
  StubFactory rootFactory;
  std::vector<std::string> modules;
  Limits limits;
  AccessGroup group;
};

}  // namespace detail

namespace Ipc {

class DataConnection final : public BasicConnectionHandler {
 public:
  // `listener` (may be empty) hears ClientConnected after the welcome.
  // Request memory is charged to `budget`, the server's, and the buffer
  // kept for large payloads to `kept` (see payloadpool.h).
  DataConnection(detail::UniqueFd fd, std::shared_ptr<const detail::ServerSettings> settings,
                 std::shared_ptr<IReceiver> receiver, std::shared_ptr<IServerListener> listener,
                 std::shared_ptr<detail::MemoryBudget> budget, std::shared_ptr<detail::MemoryBudget> kept);
  ~DataConnection() override;

  // Serves until the connection ends; see above. Call once.
  void Run();
  // Ends the connection: with `letReplyOut` the call in progress (if any)
  // still sends its reply first.
  void Close(bool letReplyOut);

  // A serving connection makes no calls: logs and returns an empty pointer.
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;

  const detail::ServerSettings& Settings() const { return *settings_; }

 private:
  bool Setup(detail::FrameReader& reader);
  void Serve(detail::FrameReader& reader);
  void Refuse(const std::string& reason, const std::string& logText);
  template <typename Call>
  void Notify(const char* what, Call call);
  detail::Fd FdForIo() const;

  const std::shared_ptr<const detail::ServerSettings> settings_;
  const std::shared_ptr<IReceiver> receiver_;
  const std::shared_ptr<IServerListener> listener_;
  const std::shared_ptr<detail::MemoryBudget> budget_;
  // The memory of the last large request, kept while requests come.
  const std::shared_ptr<detail::PayloadPool> pool_;
  mutable std::mutex fdMutex_;  // guards closing fd_ against Close
  detail::UniqueFd fd_;
  std::atomic<bool> closing_{false};
  std::string peer_;  // "pid P uid U" for records
};

}  // namespace Ipc
}  // namespace vorn::proglibs::ipc2
