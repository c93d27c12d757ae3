// The client proxies of the usage-log interface, UsagelogServerProxy and
// ServerSessionProxy, on one shared frame, ProxyFrame, together with the
// request header and the method ids that every proxy and stub shares.
//
// Request header, 9 bytes at the start of every request:
//   offset 0, 4 bytes  object id of the addressed object (IntMarshaller)
//   offset 4, 1 byte   module id, the connection's id of "ulogi" (ByteMarshaller)
//   offset 5, 4 bytes  method id (IntMarshaller)
//   offset 9           the method's arguments, each in its marshaller's form
// The release message is the header with the release id of the proxy's
// interface (1 or 4) and the proxy's reference count as a 4-byte int.
//
// A proxy is made by the broker (makeUsagelogServerProxy,
// makeServerSessionProxy) when a reference is decoded on a client, and is
// always owned through std::shared_ptr. It holds its connection handler and
// the broker set strongly. Every call allocates its request at its exact
// size, sends it, blocks until the reply is in, decodes what it returns and
// frees the reply exactly once; requests are never freed by a proxy. A lost
// connection (an empty reply) leaves void operations silent; registerClient
// reports it as a fatal diagnostic and returns an empty reference. When the
// last owner lets go, the proxy sends its release message and leaves the
// connection's table; exceptions of that step are swallowed.
//
// Threading: calls of one proxy may come from several threads at once; the
// mutex guards only the reference count.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <ipc2/ipc2.h>
#include <ulogi/export.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>

namespace vorn::iface::ulogi {

// The size of the request header.
inline constexpr int kRequestHeaderSize = 9;

// Method ids, one numbering across the module: the bootstrap, then each
// interface's release id before its operations.
enum MethodId : int {
  kBootstrapMethod = 0,
  kUsagelogServerReleaseMethod = 1,
  kRegisterClientMethod = 2,
  kNotifyServerMethod = 3,
  kServerSessionReleaseMethod = 4,
  kNotifyFirstMethod = 5,
  kLogMessageMethod = 6,
  kLogLicensesMethod = 7,
  kLogSettingsMethod = 8,
  kLogAccessoriesMethod = 9,
  kLogProductInformationMethod = 10,
  kLogInstallationInformationMethod = 11,
  kLogWorkflowInformationMethod = 12,
  kLogUiActionMethod = 13,
  kNotifyLastMethod = 14,
};

namespace detail {

// True when Marshaller::Encode takes a broker set after the handler (the
// value marshallers of this module and of logmonitor); the runtime's basic
// marshallers do not.
template <class Marshaller, class T, class = void>
struct EncodesWithBrokers : std::false_type {};
template <class Marshaller, class T>
struct EncodesWithBrokers<Marshaller, T,
                          std::void_t<decltype(Marshaller::Encode(
                              std::declval<std::shared_ptr<ipc2::ByteStream>>(), std::declval<const T&>(),
                              std::declval<std::shared_ptr<ipc2::ConnectionHandler>>(),
                              std::declval<std::shared_ptr<InterfaceBrokers>>()))>> : std::true_type {};

// One argument of a call and the marshaller that writes it. Refers to the
// caller's value, which outlives the call.
template <class Marshaller, class T>
class Argument {
 public:
  explicit Argument(const T& value) : value_(value) {}

  int SizeOf() const { return Marshaller::SizeOf(value_); }
  void Encode(const std::shared_ptr<ipc2::ByteStream>& stream,
              const std::shared_ptr<ipc2::ConnectionHandler>& handler,
              const std::shared_ptr<InterfaceBrokers>& brokers) const {
    if constexpr (EncodesWithBrokers<Marshaller, T>::value) {
      Marshaller::Encode(stream, value_, handler, brokers);
    } else {
      Marshaller::Encode(stream, value_, handler);
    }
  }

 private:
  const T& value_;
};

// The reply decoder of an operation without a result.
struct IgnoreReply {
  void operator()(const std::shared_ptr<ipc2::ByteStream>& /*reply*/) const {}
};

}  // namespace detail

// `value` as an argument written by `Marshaller`.
template <class Marshaller, class T>
detail::Argument<Marshaller, T> Arg(const T& value) {
  return detail::Argument<Marshaller, T>(value);
}

// What every proxy is besides its interface: the object id, the connection,
// the broker set, the module id, the reference count and its mutex; the call
// frame; the release message and the destruction that sends it.
class ULOGI_EXPORT ProxyFrame : public ipc2::IProxy {
 public:
  // Asks `handler` for the module id of "ulogi". `releaseMethodId` is the
  // release id of the proxy's interface.
  ProxyFrame(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
             std::shared_ptr<InterfaceBrokers> brokers, int releaseMethodId);
  // Sends the release message; whatever it throws is dropped.
  ~ProxyFrame() override;

  ProxyFrame(const ProxyFrame&) = delete;
  ProxyFrame& operator=(const ProxyFrame&) = delete;

  int GetObjectId() override;
  // Adds one reference, under the mutex; called by the runtime.
  void IncreaseReferenceCount() override;
  // The connection this proxy speaks on.
  virtual std::shared_ptr<ipc2::ConnectionHandler> GetConnectionHandler();
  // Sends the 13-byte release message with the reference count, frees its
  // reply, then removes the proxy from the connection. Called by the
  // destructor only, when no other thread holds the proxy. Not virtual: a
  // destructor would call the base's anyway.
  void SendRelease();

 protected:
  // The call frame: allocates 9 bytes plus each argument's size, writes the
  // header and the arguments, sends and waits, hands the reply (empty when
  // the connection was lost) to `decode`, frees the reply and returns what
  // `decode` gave.
  template <class Decode, class... Arguments>
  auto CallFor(int methodId, Decode decode, const Arguments&... arguments) const {
    std::shared_ptr<ipc2::ByteStream> reply = Exchange(methodId, arguments...);
    if constexpr (std::is_void_v<decltype(decode(reply))>) {
      decode(reply);
      handler_->Free(std::move(reply));
    } else {
      auto result = decode(reply);
      handler_->Free(std::move(reply));
      return result;
    }
  }

  // The call frame of an operation without a result.
  template <class... Arguments>
  void Call(int methodId, const Arguments&... arguments) const {
    CallFor(methodId, detail::IgnoreReply{}, arguments...);
  }

  const std::shared_ptr<ipc2::ConnectionHandler>& handler() const { return handler_; }
  const std::shared_ptr<InterfaceBrokers>& brokers() const { return brokers_; }

 private:
  template <class... Arguments>
  std::shared_ptr<ipc2::ByteStream> Exchange(int methodId, const Arguments&... arguments) const {
    std::shared_ptr<ipc2::ByteStream> request = handler_->Allocate((kRequestHeaderSize + ... + arguments.SizeOf()));
    WriteHeader(request, methodId);
    (arguments.Encode(request, handler_, brokers_), ...);
    return handler_->Send(std::move(request), true);
  }

  void WriteHeader(const std::shared_ptr<ipc2::ByteStream>& request, int methodId) const;

  const int objectId_;
  const std::shared_ptr<ipc2::ConnectionHandler> handler_;
  const std::shared_ptr<InterfaceBrokers> brokers_;
  const std::uint8_t moduleId_;
  int referenceCount_ = 1;
  std::mutex mutex_;
  const int releaseMethodId_;
};

// The client's stand-in for the server's IUsagelogServer object.
class ULOGI_EXPORT UsagelogServerProxy final : public IUsagelogServer, public ProxyFrame {
 public:
  UsagelogServerProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                      std::shared_ptr<InterfaceBrokers> brokers);
  ~UsagelogServerProxy() override;

  // Method 2. The reply's reference becomes the session's proxy; an empty
  // reply (lost connection) or an unusable reference gives a fatal
  // diagnostic and an empty pointer.
  std::shared_ptr<IServerSession> registerClient(const std::string& name) override;
  // Method 3.
  void notifyServer() override;
};

// The client's stand-in for one IServerSession object of the server. Each
// report is one request (methods 5 to 14) answered by an empty reply; a
// lost connection leaves it silent.
class ULOGI_EXPORT ServerSessionProxy final : public IServerSession, public ProxyFrame {
 public:
  ServerSessionProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  ~ServerSessionProxy() override;

  void notifyFirst() override;
  void logMessage(const logmonitor::LogMessage& message) override;
  void logLicenses(const LicenseList& licenses) override;
  void logSettings(const SettingsList& settings) override;
  void logAccessories(const AccessoiryList& accessories) override;
  void logProductInformation(const ProductInformationList& information) override;
  void logInstallationInformation(const InstallationInformation& information) override;
  void logWorkflowInformation(const WorkflowInformation& information) override;
  void logUiAction(const UiAction& action) override;
  void notifyLast() override;
};

}  // namespace vorn::iface::ulogi
