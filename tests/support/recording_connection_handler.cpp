/*
 * Logs what a test's code sends and frees, and answers each Send from a prepared script, all under
 * one mutex. The Push methods append to script_, and Send walks it with nextScripted_, one entry
 * per call, so answers must be pushed before the calls that use them. The shared pointers held in
 * sentRequests_, replies_ and freed_ keep addresses from being reused, which lets freeCounts_
 * identify a stream by its raw pointer. The mutex is not recursive, so a method that holds it must
 * not call another that locks it.
 */
#include "recording_connection_handler.h"

#include <utility>

#include <ipc2/errors.h>

namespace ulogi::test {

std::map<std::string, unsigned char> RecordingConnectionHandler::DefaultModuleIds() {
  return {{"ulogi", 1}, {"licenses", 2}, {"logmonitor", 3}, {"datetime", 4}, {"systemconfig", 5}};
}

RecordingConnectionHandler::RecordingConnectionHandler(bool isServer,
                                                       std::map<std::string, unsigned char> moduleIds)
    : BasicConnectionHandler(isServer, std::move(moduleIds)) {}

void RecordingConnectionHandler::PushReply(Bytes reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({Scripted::Reply, std::move(reply), {}});
}

void RecordingConnectionHandler::PushEmptyReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({Scripted::Empty, {}, {}});
}

void RecordingConnectionHandler::PushThrow(std::string what) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back({Scripted::Throw, {}, std::move(what)});
}

std::shared_ptr<RecordingConnectionHandler::ByteStream> RecordingConnectionHandler::Send(
    std::shared_ptr<ByteStream> request, bool waitForReply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call is recorded before the script is consulted, so a Send that returns null or throws
  // still counts. A null request adds an empty entry, which keeps requests_ and waitFlags_ in
  // step, index for index.
  if (request) {
    requests_.emplace_back(request->Data(), request->Data() + request->Written());
    sentRequests_.push_back(request);
  } else {
    requests_.emplace_back();
  }
  waitFlags_.push_back(waitForReply);
  if (nextScripted_ >= script_.size()) return nullptr;
  // Entries stay in script_ and the index alone moves on; the lock keeps this reference valid,
  // since a push could reallocate the vector.
  const Scripted& next = script_[nextScripted_++];
  switch (next.kind) {
    case Scripted::Reply: {
      auto reply = std::make_shared<ByteStream>(next.bytes.data(), static_cast<unsigned>(next.bytes.size()));
      replies_.push_back(reply);
      return reply;
    }
    case Scripted::Empty:
      return nullptr;
    case Scripted::Throw:
      throw vorn::proglibs::ipc2::Error(next.what);
  }
  return nullptr;
}

void RecordingConnectionHandler::Free(std::shared_ptr<ByteStream> stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream) {
    ++emptyFrees_;
    return;
  }
  // A stream not seen before starts at 0, so its first Free gives 1 and a second gives 2, which
  // EveryReplyFreedOnce rejects.
  ++freeCounts_[stream.get()];
  freed_.push_back(std::move(stream));
}

std::vector<Bytes> RecordingConnectionHandler::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<bool> RecordingConnectionHandler::WaitFlags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitFlags_;
}

int RecordingConnectionHandler::FreeCount(const std::shared_ptr<ByteStream>& stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A null stream gives 0 here, because Free counts those in emptyFrees_.
  const auto it = freeCounts_.find(stream.get());
  return it == freeCounts_.end() ? 0 : it->second;
}

int RecordingConnectionHandler::EmptyFreeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return emptyFrees_;
}

bool RecordingConnectionHandler::EveryReplyFreedOnce() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Null and thrown answers are not in replies_, and with no replies at all the result is true.
  for (const auto& reply : replies_) {
    const auto it = freeCounts_.find(reply.get());
    if (it == freeCounts_.end() || it->second != 1) return false;
  }
  return true;
}

bool RecordingConnectionHandler::AnyRequestFreed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& request : sentRequests_) {
    if (freeCounts_.count(request.get()) != 0) return true;
  }
  return false;
}

std::size_t RecordingConnectionHandler::SendCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

}  // namespace ulogi::test
