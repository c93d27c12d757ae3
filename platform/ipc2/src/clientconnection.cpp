/*
 * Sets up the calling end of a connection and runs its calls. Open checks names, directory and
 * peer before the first byte is sent, then Handshake trades a hello for a welcome and stores the
 * module ids and checksum it carries. After that each Send writes one request and, if asked to
 * wait, reads frames until its own reply arrives. callMutex_ guards the socket, the reader and the
 * count of unanswered sends. Setup problems are thrown as ConnectError, while a connection lost
 * later is logged, closed and reported as an empty pointer.
 */
#include "clientconnection.h"

#include <utility>

#include <ipc2/errors.h>

#include "handshake.h"
#include "log.h"
#include "runtimedir.h"

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr const char* kSource = "ipc2client";

[[noreturn]] void Refuse(const std::string& endpoint, const std::string& reason) {
  throw ConnectError("cannot connect to '" + endpoint + "': " + reason);
}

}  // namespace

std::shared_ptr<ClientConnection> ClientConnection::Open(const std::string& tag,
                                                         const std::string& instance,
                                                         const std::vector<std::string>& modules) {
  if (!IsValidEndpointName(tag)) {
    throw ConnectError("ConnectImpl: tag '" + PeerText(tag) + "' does not match [A-Za-z0-9_.-]{1,64}");
  }
  if (!instance.empty() && !IsValidEndpointName(instance)) {
    throw ConnectError("ConnectImpl: instance '" + PeerText(instance) +
                       "' does not match [A-Za-z0-9_.-]{1,64}");
  }
  const Limits limits = ReadLimits();
  const std::string dir = RuntimeDirPath();
  const std::string endpoint = EndpointPath(dir, tag, instance);
  AccessGroup group;
  if (std::string problem = ReadAccessGroup(group); !problem.empty()) Refuse(endpoint, problem);
  // The directory is checked before the socket in it is used, so a problem there is reported
  // without any connection attempt.
  if (std::string problem = CheckClientDir(dir, group); !problem.empty()) Refuse(endpoint, problem);
  if (std::string problem; !FitsEndpoint(endpoint, problem)) Refuse(endpoint, problem);

  UniqueFd fd;
  // A server that does not accept must not hold the caller for ever.
  if (std::string problem = ConnectStream(endpoint, limits.helloTimeout, fd); !problem.empty()) {
    Refuse(endpoint, problem);
  }
  // Whoever listens there hears nothing before it shows it is a server this
  // client trusts: a socket planted by another user is never spoken to.
  if (std::string problem = CheckServerPeer(fd.Get()); !problem.empty()) Refuse(endpoint, problem);
  auto connection = std::make_shared<ClientConnection>(std::move(fd), endpoint, limits);
  // Runs on the finished object because it uses the reader and the base class tables; if it
  // throws, the only reference goes and the connection is destroyed with it.
  connection->Handshake(tag, instance, modules);
  return connection;
}

// The module id map starts empty, so GetModuleId gives 0 for every name until Handshake fills it.
// reader_ is built from fd_, limits_ and pool_, so those members must stay declared before it.
ClientConnection::ClientConnection(UniqueFd fd, std::string endpoint, Limits limits)
    : BasicConnectionHandler(false, {}),
      endpoint_(std::move(endpoint)),
      limits_(limits),
      pool_(std::make_shared<PayloadPool>()),
      fd_(std::move(fd)),
      reader_(fd_.Get(), limits_.maxMessageBytes, nullptr, pool_) {}

ClientConnection::~ClientConnection() = default;

void ClientConnection::Handshake(const std::string& tag, const std::string& instance,
                                 const std::vector<std::string>& modules) {
  Hello hello;
  hello.tag = tag;
  hello.instance = instance;
  hello.modules = modules;
  // Checked before anything is sent, so a hello that breaks the rules is refused here with its own
  // reason.
  if (std::string problem = CheckHello(hello); !problem.empty()) Refuse(endpoint_, "hello: " + problem);
  std::lock_guard<std::mutex> lock(callMutex_);
  auto payload = EncodeHello(hello);
  // A server that turned this client away (at a limit) may have said why
  // and closed before the hello went out: its reason is still to be read.
  const int sendError = SendFrame(fd_.Get(), FrameType::Hello, *payload);
  FrameType type{};
  std::shared_ptr<ByteStream> reply;
  std::string problem;
  const FrameReader::Result result = reader_.Next(type, reply, problem, limits_.helloTimeout);
  // A failed send is the reported cause unless the server left a Failure frame, whose text says
  // more than the system error.
  if (sendError != 0 && !(result == FrameReader::Result::Frame && type == FrameType::Failure)) {
    Refuse(endpoint_, SystemMessage("sending the hello failed", sendError));
  }
  switch (result) {
    case FrameReader::Result::Frame:
      break;
    case FrameReader::Result::End:
      Refuse(endpoint_, "the server closed the connection before its welcome");
    case FrameReader::Result::Timeout:
      Refuse(endpoint_, "no welcome within " + std::to_string(limits_.helloTimeout.count()) + " ms");
    default:
      Refuse(endpoint_, "while waiting for the welcome: " + problem);
  }
  if (type == FrameType::Failure) {
    // The reason is free text of the server's choosing, so at most kMaxReasonBytes of it go into
    // the exception.
    const std::size_t size = std::min<std::size_t>(reply->Written(), kMaxReasonBytes);
    Refuse(endpoint_, "the server refused the connection: '" +
                          std::string(reinterpret_cast<const char*>(reply->Data()), size) + "'");
  }
  if (type != FrameType::Welcome) {
    Refuse(endpoint_, "expected a welcome, got a " + FrameTypeName(static_cast<unsigned>(type)) + " frame");
  }
  Welcome welcome;
  if (std::string damage = DecodeWelcome(*reply, welcome); !damage.empty()) Refuse(endpoint_, damage);
  // Ids are matched to module names by position, so three modules need exactly three ids; any
  // other count would leave the pairing undefined.
  if (welcome.moduleIds.size() != modules.size()) {
    Refuse(endpoint_, "welcome with " + std::to_string(welcome.moduleIds.size()) + " module ids for " +
                          std::to_string(modules.size()) + " modules");
  }
  checksum_ = welcome.checksum;
  SetModuleIds(ModuleIdMap(modules, welcome.moduleIds));
  // A request the server does not take in time fails like a reply that
  // does not come.
  SetSendTimeout(fd_.Get(), limits_.callTimeout);
  // A reply comes soon after its request, as a rule.
  reader_.PollBeforeBlocking(limits_.pollWindow);
}

std::shared_ptr<ByteStream> ClientConnection::Allocate(int size) {
  // The comparison is signed on purpose: a negative size takes the base class path, which throws,
  // and never reaches the cast to unsigned below.
  if (size < static_cast<int>(PayloadMemory::kPlaceFrom)) return BasicConnectionHandler::Allocate(size);
  return pool_->MakeStream(static_cast<unsigned>(size));
}

std::shared_ptr<ByteStream> ClientConnection::Send(std::shared_ptr<ByteStream> request, bool waitForReply) {
  if (!request) throw Error("ConnectionHandler::Send: no request given for '" + endpoint_ + "'");
  // The limit counts the frame's type byte as well as the payload, hence >=: with a limit of 1024
  // the largest request is 1023 bytes.
  if (request->Written() >= limits_.maxMessageBytes) {
    throw StreamError("ConnectionHandler::Send: a request of " + std::to_string(request->Written()) +
                      " bytes exceeds the message limit of " + std::to_string(limits_.maxMessageBytes) +
                      " bytes of '" + endpoint_ + "'");
  }
  // Replies are matched to requests by their order alone, so the lock covers both the sending and
  // the wait; a second caller in between could take the wrong reply.
  std::lock_guard<std::mutex> lock(callMutex_);
  if (!fd_.Valid()) return nullptr;
  if (const int err = SendFrame(fd_.Get(), FrameType::Request, *request); err != 0) {
    CloseLocked(SystemMessage("sending a request failed", err));
    return nullptr;
  }
  if (!waitForReply) {
    // The server's answer to this request will still arrive, and a later waiting call has to skip
    // it.
    ++unansweredSends_;
    return nullptr;
  }
  // Each pass reads one frame, and the wait starts afresh for each. After two sends without
  // waiting, a waiting call drops two frames while unansweredSends_ goes from 2 to 0, and returns
  // the third.
  for (;;) {
    FrameType type{};
    std::shared_ptr<ByteStream> reply;
    std::string problem;
    switch (reader_.Next(type, reply, problem, limits_.callTimeout)) {
      case FrameReader::Result::Frame:
        break;
      case FrameReader::Result::Timeout:
        // The connection cannot be kept after a timeout, because a late reply would be taken for
        // the answer to the next request.
        CloseLocked("no reply within " + std::to_string(limits_.callTimeout.count()) +
                    " ms; the connection is closed");
        return nullptr;
      default:
        CloseLocked(problem);
        return nullptr;
    }
    if (type != FrameType::Reply && type != FrameType::Failure) {
      CloseLocked("expected a reply, got a " + FrameTypeName(static_cast<unsigned>(type)) + " frame");
      return nullptr;
    }
    if (unansweredSends_ > 0) {
      --unansweredSends_;
      continue;
    }
    // A Failure frame answers just this request: the caller gets an empty pointer as after a loss,
    // but the connection stays open.
    return type == FrameType::Reply ? reply : nullptr;
  }
}

void ClientConnection::CloseLocked(const std::string& why) {
  if (!why.empty()) {
    LogRecord(kSource, __LINE__, "vorn::proglibs::ipc2::ConnectionHandler::Send",
              "connection to '" + endpoint_ + "' lost: " + why);
  }
  // From here fd_.Valid() is false, which makes later Sends return at once and Connected report
  // the loss.
  fd_.Reset();
  pool_->Close();
}

std::string ClientConnection::ProtocolChecksum() const {
  std::lock_guard<std::mutex> lock(callMutex_);
  return checksum_;
}

bool ClientConnection::Connected() const {
  std::lock_guard<std::mutex> lock(callMutex_);
  return fd_.Valid();
}

}  // namespace vorn::proglibs::ipc2::detail
