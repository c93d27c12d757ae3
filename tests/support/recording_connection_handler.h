// RecordingConnectionHandler: a connection without a transport, for tests of
// proxies, stubs and marshallers.
//
// It is a BasicConnectionHandler (the real stub and proxy tables, module ids
// and allocation) whose Send records the written bytes of every request and
// answers from a script: a queue of replies, each either bytes (handed back
// as a stream read from its start), an empty pointer (a failure or a lost
// connection) or an exception thrown from Send. With the script used up,
// Send answers with an empty pointer. It also counts every Free per stream,
// so a test can assert that each reply was freed exactly once and that no
// request was freed.
//
// Ownership: make it with std::make_shared (the tables hand out
// shared_from_this). Streams handed to Send or Free are kept alive until the
// handler goes, so their counts stay attached to the right stream. Stubs
// made through it hold it strongly; call DropAllStubs at the end of a test
// that made stubs, to break that cycle. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ipc2/connectionhandler.h>

namespace ulogi::test {

using Bytes = std::vector<std::uint8_t>;

class RecordingConnectionHandler : public vorn::proglibs::ipc2::BasicConnectionHandler {
 public:
  using ByteStream = vorn::proglibs::ipc2::ByteStream;

  // The module ids of the five modules of the usage-log interface:
  // ulogi 1, licenses 2, logmonitor 3, datetime 4, systemconfig 5.
  static std::map<std::string, unsigned char> DefaultModuleIds();

  explicit RecordingConnectionHandler(bool isServer = false,
                                      std::map<std::string, unsigned char> moduleIds = DefaultModuleIds());

  // Script: the next Send answers with these bytes.
  void PushReply(Bytes reply);
  // Script: the next Send answers with an empty pointer.
  void PushEmptyReply();
  // Script: the next Send throws ipc2::Error with this text.
  void PushThrow(std::string what);

  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request, bool waitForReply) override;
  void Free(std::shared_ptr<ByteStream> stream) override;

  // The written bytes of each request sent, in order.
  std::vector<Bytes> Requests() const;
  // The waitForReply flag of each request sent, in order.
  std::vector<bool> WaitFlags() const;
  // Free calls for this very stream (by identity).
  int FreeCount(const std::shared_ptr<ByteStream>& stream) const;
  // Free calls with an empty pointer.
  int EmptyFreeCount() const;
  // True when every non-empty reply Send returned was freed exactly once.
  bool EveryReplyFreedOnce() const;
  // True when any stream given to Send was given to Free.
  bool AnyRequestFreed() const;
  // Number of Send calls answered so far.
  std::size_t SendCount() const;

 private:
  struct Scripted {
    enum Kind { Reply, Empty, Throw } kind;
    Bytes bytes;
    std::string what;
  };

  mutable std::mutex mutex_;
  std::vector<Scripted> script_;
  std::size_t nextScripted_ = 0;
  std::vector<Bytes> requests_;
  std::vector<bool> waitFlags_;
  std::vector<std::shared_ptr<ByteStream>> sentRequests_;
  std::vector<std::shared_ptr<ByteStream>> replies_;
  std::map<const ByteStream*, int> freeCounts_;
  std::vector<std::shared_ptr<ByteStream>> freed_;  // keeps addresses unique
  int emptyFrees_ = 0;
};

}  // namespace ulogi::test
