/*
 * Drives one accepted socket from its hello to its teardown. Run makes the frame reader and passes
 * it to Setup and, if that succeeds, to Serve, so both read one stream. Another thread takes part
 * only through Close, which sets closing_ and shuts the socket down; the running thread then finds
 * its read or send cut short, keeps quiet about it in the log and unwinds. Run alone gives up the
 * descriptor, under fdMutex_. Run needs the object to be owned by a shared_ptr, since it hands out
 * shared_from_this.
 */
#include "serverconnection.h"

#include <cstring>
#include <exception>
#include <utility>

#include <ipc2/errors.h>

#include "frame.h"
#include "handshake.h"
#include "log.h"

namespace vorn::proglibs::ipc2::Ipc {
namespace {

constexpr const char* kSource = "ipc2serverconnection";
constexpr const char* kRun = "vorn::proglibs::ipc2::Ipc::DataConnection::Run";

// Reads a little-endian number byte by byte, so neither alignment nor the host's byte order
// matters: 01 02 00 00 gives 0x0201, which is 513. The caller must make sure that four bytes are
// there.
std::uint32_t PeekU32(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
         std::uint32_t{at[3]} << 24;
}

}  // namespace

// peer_ is computed from fd_, so fd_ must stay declared before it in the class. The text is taken
// once, here, so later records can name the peer whatever state the socket is in.
DataConnection::DataConnection(detail::UniqueFd fd, std::shared_ptr<const detail::ServerSettings> settings,
                               std::shared_ptr<IReceiver> receiver, std::shared_ptr<IServerListener> listener,
                               std::shared_ptr<detail::MemoryBudget> budget,
                               std::shared_ptr<detail::MemoryBudget> kept)
    : BasicConnectionHandler(true, {}),
      settings_(std::move(settings)),
      receiver_(std::move(receiver)),
      listener_(std::move(listener)),
      budget_(std::move(budget)),
      pool_(std::make_shared<detail::PayloadPool>(std::move(kept))),
      fd_(std::move(fd)),
      peer_(detail::DescribePeer(fd_.Get())) {
  SetStubLimit(settings_->limits.maxObjectsPerConnection);
}

DataConnection::~DataConnection() = default;

// Takes no lock: it is called on the thread in Run, the same one that later resets fd_.
detail::Fd DataConnection::FdForIo() const { return fd_.Get(); }

void DataConnection::Close(bool letReplyOut) {
  // Set before the shutdown, so that the thread woken by it already sees the flag and does not log
  // the broken read or send as a fault of the peer.
  closing_ = true;
  std::lock_guard<std::mutex> lock(fdMutex_);
  if (!fd_.Valid()) return;
  // Shutting down only the read side makes the next read find the end while a reply can still be
  // sent. The descriptor itself stays open until Run resets it.
  if (letReplyOut) detail::ShutdownRead(fd_.Get());
  else detail::ShutdownBoth(fd_.Get());
}

std::shared_ptr<ByteStream> DataConnection::Send(std::shared_ptr<ByteStream>, bool) {
  detail::LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::Ipc::DataConnection::Send",
                    "a serving connection sends no requests (endpoint tag '" + settings_->tag + "')");
  return nullptr;
}

// The peer gets the short reason, the log the full text. The result of the send is ignored because
// Setup, the one caller, gives up the connection right after.
void DataConnection::Refuse(const std::string& reason, const std::string& logText) {
  detail::LogRecord(kSource, __LINE__, kRun, "refused " + peer_ + " on tag '" + settings_->tag + "': " + logText);
  const std::string text = reason.substr(0, detail::kMaxReasonBytes);
  detail::SendFrame(FdForIo(), detail::FrameType::Failure, text.data(), text.size());
}

void DataConnection::Run() {
  // A client that stops reading its replies loses its connection instead
  // of holding this thread.
  detail::SetSendTimeout(FdForIo(), settings_->limits.callTimeout);
  {
    // One reader for the whole connection: bytes a client sent right after
    // its hello are already in its buffer.
    detail::FrameReader reader(FdForIo(), settings_->limits.maxMessageBytes, budget_, pool_);
    if (Setup(reader)) Serve(reader);
  }
  // The reader, which was built on the pool and the descriptor, is already destroyed here; keep
  // this order.
  pool_->Close();
  {
    // A Close on another thread either finishes its shutdown before this or finds fd_ invalid.
    // Without the lock it could shut down a descriptor number that the system has meanwhile given
    // to something else.
    std::lock_guard<std::mutex> lock(fdMutex_);
    fd_.Reset();
  }
  DropAllStubs();
  auto self = std::static_pointer_cast<ConnectionHandler>(shared_from_this());
  if (receiver_) {
    // Also reached when Setup failed, so a receiver may hear Disconnected for a connection that
    // never had a ClientConnected.
    Notify("Disconnected", [&] { receiver_->Disconnected(self); });
  }
}

// The receiver's and listener's notifications run on this thread; what they
// throw is logged, never let out of the thread.
template <typename Call>
void DataConnection::Notify(const char* what, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    detail::LogRecord(kSource, __LINE__, kRun, std::string(what) + " on tag '" + settings_->tag + "' threw: " + e.what());
  } catch (...) {
    detail::LogRecord(kSource, __LINE__, kRun, std::string(what) + " on tag '" + settings_->tag + "' threw");
  }
}

// Returns true only once the welcome is sent. On false the connection is over; the peer has been
// sent a reason unless it left, Close was called or the welcome could not be sent.
bool DataConnection::Setup(detail::FrameReader& reader) {
  const detail::ServerSettings& settings = *settings_;
  detail::FrameType type{};
  std::shared_ptr<ByteStream> payload;
  std::string problem;
  switch (reader.Next(type, payload, problem, settings.limits.helloTimeout, settings.limits.frameTimeout)) {
    case detail::FrameReader::Result::Frame:
      break;
    case detail::FrameReader::Result::End:
      return false;  // connected and left, as a liveness probe does
    case detail::FrameReader::Result::Timeout:
      Refuse("no hello in time", "no hello within " + std::to_string(settings.limits.helloTimeout.count()) +
                                     " ms; closing the connection");
      return false;
    case detail::FrameReader::Result::Refused:
      Refuse("the server has no memory for this connection now", problem);
      return false;
    default:
      if (!closing_) Refuse("damaged frame", problem);
      return false;
  }
  if (type != detail::FrameType::Hello) {
    Refuse("expected a hello", "expected a hello frame, got a " +
                                   detail::FrameTypeName(static_cast<unsigned>(type)) + " frame");
    return false;
  }
  detail::Hello hello;
  if (std::string damage = detail::DecodeHello(*payload, hello); !damage.empty()) {
    Refuse(damage, damage);
    return false;
  }
  // Tag and instance are compared separately, not as the joined text: tag 'a-b' without instance
  // and tag 'a' with instance 'b' both read 'a-b' in the messages but do not match.
  if (hello.tag != settings.tag || hello.instance != settings.instance) {
    const std::string expected = settings.tag + (settings.instance.empty() ? "" : "-" + settings.instance);
    const std::string got = hello.tag + (hello.instance.empty() ? "" : "-" + hello.instance);
    Refuse("this endpoint serves '" + expected + "'",
           "hello for '" + detail::PeerText(got) + "'; this endpoint serves '" + expected + "'");
    return false;
  }
  // The same ids are recorded for this connection and sent in the welcome, so both ends number the
  // modules alike.
  const std::vector<unsigned char> ids = detail::AssignModuleIds(settings.modules, hello.modules);
  SetModuleIds(detail::ModuleIdMap(hello.modules, ids));

  auto self = std::static_pointer_cast<ConnectionHandler>(shared_from_this());
  std::shared_ptr<IStub> root;
  try {
    // Without a factory root stays empty and ends in the 'made no stub' refusal below.
    if (settings.rootFactory) root = settings.rootFactory(settings.objectKey, 0, self);
  } catch (const std::exception& e) {
    Refuse("the server cannot serve this connection",
           "the root stub factory of '" + settings.serverName + "' failed: " + e.what());
    return false;
  } catch (...) {
    Refuse("the server cannot serve this connection",
           "the root stub factory of '" + settings.serverName + "' failed with an unknown exception");
    return false;
  }
  if (!root) {
    Refuse("the server cannot serve this connection",
           "the root stub factory of '" + settings.serverName + "' made no stub");
    return false;
  }
  // Must come before the welcome: a client may send its first request as soon as it has that
  // frame.
  SetRootStub(settings.objectKey, settings.serverName, std::move(root));

  detail::Welcome welcome;
  welcome.checksum = settings.checksum.substr(0, detail::kMaxNameBytes);
  welcome.moduleIds = ids;
  auto welcomePayload = detail::EncodeWelcome(welcome);
  if (detail::SendFrame(FdForIo(), detail::FrameType::Welcome, *welcomePayload) != 0) return false;
  if (listener_) {
    Notify("ClientConnected", [&] { listener_->ClientConnected(std::static_pointer_cast<DataConnection>(self)); });
  }
  return true;
}

void DataConnection::Serve(detail::FrameReader& reader) {
  const detail::ServerSettings& settings = *settings_;
  const detail::Fd fd = FdForIo();
  auto self = std::static_pointer_cast<ConnectionHandler>(shared_from_this());
  // The client sends its next request right after the reply, as a rule.
  reader.PollBeforeBlocking(settings.limits.pollWindow);
  for (;;) {
    detail::FrameType type{};
    std::shared_ptr<ByteStream> request;
    std::string problem;
    // An idle connection keeps no large buffer.
    if (!reader.HasBuffered() && pool_->Kept() != 0 && !reader.PollNow() &&
        detail::WaitReadable(fd, settings.limits.bufferIdle) == 0) {
      // The tests above run in this order for a reason: bytes already in the reader do not make
      // the socket readable, so waiting first would delay a request that is already here.
      pool_->Release();
    }
    // Held from the request's first byte until its reply is out.
    detail::MemoryCharge charge;
    // Idle between frames for as long as the client likes; a frame once
    // begun must come whole in time.
    const auto result =
        reader.Next(type, request, problem, std::chrono::milliseconds(0), settings.limits.frameTimeout, &charge);
    if (result == detail::FrameReader::Result::End) return;
    // Only this request is lost. The client gets an empty failure frame in its place and the loop
    // goes on to the next one.
    if (result == detail::FrameReader::Result::Refused) {
      detail::LogRecord(kSource, __LINE__, kRun,
                        "refused a request of " + peer_ + " on tag '" + settings.tag + "': " + problem);
      if (detail::SendFrame(fd, detail::FrameType::Failure, nullptr, 0) != 0) return;
      continue;
    }
    if (result != detail::FrameReader::Result::Frame) {
      if (!closing_) {
        detail::LogRecord(kSource, __LINE__, kRun, "closing the connection of " + peer_ + " on tag '" +
                                                       settings.tag + "': " + problem);
      }
      return;
    }
    if (type != detail::FrameType::Request || request->Written() < 4) {
      detail::LogRecord(kSource, __LINE__, kRun,
                        "closing the connection of " + peer_ + " on tag '" + settings.tag + "': " +
                            (type != detail::FrameType::Request
                                 ? "expected a request frame, got a " +
                                       detail::FrameTypeName(static_cast<unsigned>(type)) + " frame"
                                 : "request of " + std::to_string(request->Written()) +
                                       " bytes, shorter than its 4-byte object id"));
      return;
    }
    const unsigned objectId = PeekU32(request->Data());
    // The object id is in bytes 0 to 3 and the method id in bytes 5 to 8, hence the 9. A request
    // of 6 bytes is still passed on, with method id 0; the id is used only for LogCall.
    const unsigned methodId = request->Written() >= 9 ? PeekU32(request->Data() + 5) : 0;
    std::shared_ptr<ByteStream> reply;
    try {
      // When LogCall returns false, Receive is skipped and reply stays empty, so the client is
      // answered with a failure frame.
      if (!receiver_ || receiver_->LogCall(objectId, methodId, self)) {
        if (receiver_) reply = receiver_->Receive(std::move(request), self);
      }
    } catch (const std::exception& e) {
      detail::LogRecord(kSource, __LINE__, kRun,
                        "call on object " + std::to_string(static_cast<int>(objectId)) + " of tag '" +
                            settings.tag + "' failed: " + e.what());
      reply.reset();
    } catch (...) {
      detail::LogRecord(kSource, __LINE__, kRun,
                        "call on object " + std::to_string(static_cast<int>(objectId)) + " of tag '" +
                            settings.tag + "' failed with an unknown exception");
      reply.reset();
    }
    // Drops what is still held of the request before the reply goes out, for instance when LogCall
    // turned it down. The charge lasts until the end of this pass.
    request.reset();
    // The limit itself is already too much: with a limit of 1000 bytes, a reply of 999 is sent and
    // one of 1000 becomes a failure.
    if (reply && reply->Written() >= settings.limits.maxMessageBytes) {
      detail::LogRecord(kSource, __LINE__, kRun,
                        "reply of " + std::to_string(reply->Written()) + " bytes on tag '" + settings.tag +
                            "' exceeds the message limit of " +
                            std::to_string(settings.limits.maxMessageBytes) + " bytes; answering failure");
      reply.reset();
    }
    const int err = reply ? detail::SendFrame(fd, detail::FrameType::Reply, *reply)
                          : detail::SendFrame(fd, detail::FrameType::Failure, nullptr, 0);
    if (err != 0) {
      if (!closing_) {
        detail::LogRecord(kSource, __LINE__, kRun,
                          "closing the connection of " + peer_ + " on tag '" + settings.tag +
                              "': " + detail::SystemMessage("sending the reply failed", err));
      }
      return;
    }
    // After Close(true) the reply is out by now. Leaving here keeps a further request that the
    // reader may already have buffered from being served.
    if (closing_) return;
  }
}

}  // namespace vorn::proglibs::ipc2::Ipc
