/*
 * Turns a client's request streams into calls on the usage-log implementation objects and builds
 * the replies. Receive subtracts the first id of the stub's StubMethods table from the method id
 * and calls the handler at that index. Release, Notification and Report serve both stubs, while
 * Bootstrap and RegisterClient belong to the server stub alone. Each handler takes what it needs
 * out of the request before giving it back with Free. The tables must be defined before the
 * explicit instantiations at the end, which compile Receive against them.
 */
#include "ulogistub.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <logmonitor/logmonitor.h>
#include <ulogi/referencemarshallers.h>
#include <ulogi/valuemarshallers.h>

#include "diagnostics.h"
#include "ulogiproxy.h"

namespace vorn::iface::ulogi {

namespace {

constexpr const char* kSource = "ulogistub";

// The interface version the bootstrap reply carries.
const std::string kStubInterfaceVersion = "1.0.0";

// Puts the id together byte by byte, lowest first, so the host's byte order does not matter. Each
// byte is widened to unsigned before its shift, which keeps the shift by 24 clear of a sign bit.
// FF FF FF FF gives -1, which Receive finds below its table.
std::int32_t ReadMethodId(ipc2::ByteStream& request) {
  const unsigned char* bytes = request.Read(4);
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

// count - n, held to the int range: the n comes from the peer.
int SaturatingSubtract(int count, int n) {
  // Computed in 64 bits, where no difference of two ints can overflow: count 1 with n -2147483648
  // gives 2147483649, which the second check brings down to 2147483647.
  const long long result = static_cast<long long>(count) - n;
  if (result < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (result > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(result);
}

// The value type an IServerSession-style operation takes by reference.
template <class Operation>
struct ArgumentOf;
// Matches a non-const member function that returns void and takes one const reference; an
// operation of another shape fails to compile in Report.
template <class Interface, class Value>
struct ArgumentOf<void (Interface::*)(const Value&)> {
  using type = Value;
};

// True when Marshaller::Decode takes a broker set after the handler.
template <class Marshaller, class = void>
struct DecodesWithBrokers : std::false_type {};
template <class Marshaller>
struct DecodesWithBrokers<Marshaller, std::void_t<decltype(Marshaller::Decode(
                                          std::declval<std::shared_ptr<ipc2::ByteStream>>(),
                                          std::declval<std::shared_ptr<ipc2::ConnectionHandler>>(),
                                          std::declval<std::shared_ptr<InterfaceBrokers>>()))>> : std::true_type {};

template <class Marshaller>
auto DecodeArgument(const std::shared_ptr<ipc2::ByteStream>& request,
                    const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                    const std::shared_ptr<InterfaceBrokers>& brokers) {
  if constexpr (DecodesWithBrokers<Marshaller>::value) {
    return Marshaller::Decode(request, handler, brokers);
  } else {
    return Marshaller::Decode(request, handler);
  }
}

}  // namespace

// The module id is asked through the member handler_, because the parameter has been moved from by
// then. This works only while handler_ is declared before moduleId_ in the class, as declaration
// order decides initialisation order. The handler must not be null.
template <class Stub, class Interface>
StubFrame<Stub, Interface>::StubFrame(void* objectPointer, int objectId,
                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                      std::shared_ptr<InterfaceBrokers> brokers,
                                      std::shared_ptr<Interface> implementation)
    : objectPointer_(objectPointer),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      moduleId_(handler_->GetModuleId("ulogi")) {}

template <class Stub, class Interface>
StubFrame<Stub, Interface>::~StubFrame() = default;

template <class Stub, class Interface>
int StubFrame<Stub, Interface>::GetObjectId() {
  return objectId_;
}

template <class Stub, class Interface>
void* StubFrame<Stub, Interface>::GetObjectPointer() {
  return objectPointer_;
}

template <class Stub, class Interface>
std::shared_ptr<ipc2::ByteStream> StubFrame<Stub, Interface>::Receive(
    std::shared_ptr<ipc2::ByteStream> request, std::shared_ptr<ipc2::ConnectionHandler> handler) {
  using Methods = StubMethods<Stub>;
  request->Read(1);
  // Subtracted in 64 bits, as a peer may send any 32-bit id and one near the lower limit would
  // overflow int. With the session table starting at 4, id 6 gives index 2, the logMessage entry,
  // and id 3 gives -1, which is refused.
  const long long index = static_cast<long long>(ReadMethodId(*request)) - Methods::kTable[0].id;
  if (index >= 0 && index < static_cast<long long>(std::size(Methods::kTable))) {
    return Methods::kTable[index].serve(*this, std::move(request), handler);
  }
  detail::RaiseFatal(kSource, __LINE__, Methods::kReceiveFunction, "Unsupported method");
  return nullptr;
}

template <class Stub, class Interface>
void StubFrame<Stub, Interface>::IncreaseReferenceCount() {
  // Held to the int range like a release: a peer's releases of 0 or below
  // can already have driven the count to the top.
  referenceCount_ = SaturatingSubtract(referenceCount_, -1);
}

template <class Stub, class Interface>
int StubFrame<Stub, Interface>::DecreaseReferenceCount(int n) {
  // Stored before the check, so a count that went below zero stays there for the following calls.
  // From 1, n = 1 gives 0 and raises nothing; n = 3 gives -2 and raises.
  referenceCount_ = SaturatingSubtract(referenceCount_, n);
  if (referenceCount_ < 0) {
    detail::RaiseFatal(kSource, __LINE__, StubMethods<Stub>::kDecreaseFunction, "Negative reference count");
  }
  return referenceCount_;
}

template <class Stub, class Interface>
bool StubFrame<Stub, Interface>::GetStubFlag() {
  return true;
}

template <class Stub, class Interface>
std::shared_ptr<Interface> StubFrame<Stub, Interface>::GetImplementation() const {
  return implementation_;
}

template <class Stub, class Interface>
std::uint8_t StubFrame<Stub, Interface>::GetModuleId() const {
  return moduleId_;
}

template <class Stub, class Interface>
std::shared_ptr<ipc2::ByteStream> StubFrame<Stub, Interface>::Release(
    StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
    const std::shared_ptr<ipc2::ConnectionHandler>& handler) {
  const int count = ipc2::IntMarshaller::Decode(request, handler);
  // Needs a stub already owned by a std::shared_ptr; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  std::shared_ptr<ipc2::IStub> self = stub.shared_from_this();
  stub.handler_->DecreaseStubReferenceCount(std::move(self), count, StubMethods<Stub>::kInterfaceName);
  // From here on only the handler passed with the request is used, not the stub, so the reply does
  // not depend on the stub still existing after its count was lowered.
  std::shared_ptr<ipc2::ByteStream> reply = handler->Allocate(0);
  handler->Free(std::move(request));
  return reply;
}

// Operation is a template argument, so every method gets a function of its own that fits the plain
// Handler pointer in the table. The reply is allocated only after the call returns, so a throwing
// implementation leaves none behind.
template <class Stub, class Interface>
template <void (Interface::*Operation)()>
std::shared_ptr<ipc2::ByteStream> StubFrame<Stub, Interface>::Notification(
    StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
    const std::shared_ptr<ipc2::ConnectionHandler>& handler) {
  handler->Free(std::move(request));
  ((*stub.implementation_).*Operation)();
  return handler->Allocate(0);
}

template <class Stub, class Interface>
template <class Marshaller, auto Operation>
std::shared_ptr<ipc2::ByteStream> StubFrame<Stub, Interface>::Report(
    StubFrame& stub, std::shared_ptr<ipc2::ByteStream> request,
    const std::shared_ptr<ipc2::ConnectionHandler>& handler) {
  // Decoded while the request is still held, into an object that lives until Report returns. The
  // implementation gets a reference to it and must copy whatever it keeps longer.
  const typename ArgumentOf<decltype(Operation)>::type value =
      DecodeArgument<Marshaller>(request, handler, stub.brokers_);
  handler->Free(std::move(request));
  ((*stub.implementation_).*Operation)(value);
  return handler->Allocate(0);
}

template <>
struct StubMethods<UsagelogServerStub> {
  using Frame = StubFrame<UsagelogServerStub, IUsagelogServer>;

  static constexpr const char* kInterfaceName = "UsagelogServer";
  static constexpr const char* kReceiveFunction = "vorn::iface::ulogi::UsagelogServerStub::Receive";
  static constexpr const char* kDecreaseFunction = "vorn::iface::ulogi::UsagelogServerStub::DecreaseReferenceCount";

  // The root reference and the version.
  static std::shared_ptr<ipc2::ByteStream> Bootstrap(Frame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                     const std::shared_ptr<ipc2::ConnectionHandler>& handler) {
    // One stream holds both parts, so the size has to cover exactly the two values encoded below:
    // the reference first, then the version.
    std::shared_ptr<ipc2::ByteStream> reply =
        handler->Allocate(UsagelogServerMarshaller::SizeOf(stub.implementation_) +
                          ipc2::StringMarshaller::SizeOf(kStubInterfaceVersion));
    handler->Free(std::move(request));
    UsagelogServerMarshaller::Encode(reply, stub.implementation_, handler, stub.brokers_);
    ipc2::StringMarshaller::Encode(reply, kStubInterfaceVersion, handler);
    return reply;
  }

  // The name in, the session's reference out.
  static std::shared_ptr<ipc2::ByteStream> RegisterClient(Frame& stub, std::shared_ptr<ipc2::ByteStream> request,
                                                          const std::shared_ptr<ipc2::ConnectionHandler>& handler) {
    const std::string name = ipc2::StringMarshaller::Decode(request, handler);
    handler->Free(std::move(request));
    std::shared_ptr<IServerSession> session = stub.implementation_->registerClient(name);
    std::shared_ptr<ipc2::ByteStream> reply = handler->Allocate(ServerSessionMarshaller::SizeOf(session));
    ServerSessionMarshaller::Encode(reply, std::move(session), handler, stub.brokers_);
    return reply;
  }

  // An entry's position is its id minus the first id, so entries cannot be moved or left out
  // without shifting those after them.
  static constexpr Frame::Method kTable[] = {
      {kBootstrapMethod, &Bootstrap},
      {kUsagelogServerReleaseMethod, &Frame::Release},
      {kRegisterClientMethod, &RegisterClient},
      {kNotifyServerMethod, &Frame::Notification<&IUsagelogServer::notifyServer>},
  };
};

template <>
struct StubMethods<ServerSessionStub> {
  using Frame = StubFrame<ServerSessionStub, IServerSession>;

  static constexpr const char* kInterfaceName = "ServerSession";
  static constexpr const char* kReceiveFunction = "vorn::iface::ulogi::ServerSessionStub::Receive";
  static constexpr const char* kDecreaseFunction = "vorn::iface::ulogi::ServerSessionStub::DecreaseReferenceCount";

  // Each Report entry pairs the marshaller that reads the argument with the operation that
  // receives it; a decoded type that does not convert to the operation's parameter type stops the
  // build.
  static constexpr Frame::Method kTable[] = {
      {kServerSessionReleaseMethod, &Frame::Release},
      {kNotifyFirstMethod, &Frame::Notification<&IServerSession::notifyFirst>},
      {kLogMessageMethod, &Frame::Report<logmonitor::LogMessageMarshaller, &IServerSession::logMessage>},
      {kLogLicensesMethod, &Frame::Report<LicenseListMarshaller, &IServerSession::logLicenses>},
      {kLogSettingsMethod, &Frame::Report<SettingsListMarshaller, &IServerSession::logSettings>},
      {kLogAccessoriesMethod, &Frame::Report<AccessoiryListMarshaller, &IServerSession::logAccessories>},
      {kLogProductInformationMethod,
       &Frame::Report<ProductInformationListMarshaller, &IServerSession::logProductInformation>},
      {kLogInstallationInformationMethod,
       &Frame::Report<InstallationInformationMarshaller, &IServerSession::logInstallationInformation>},
      {kLogWorkflowInformationMethod,
       &Frame::Report<WorkflowInformationMarshaller, &IServerSession::logWorkflowInformation>},
      {kLogUiActionMethod, &Frame::Report<UiActionMarshaller, &IServerSession::logUiAction>},
      {kNotifyLastMethod, &Frame::Notification<&IServerSession::notifyLast>},
  };
};

namespace {

// Receive finds a method at (id - first id): the table must list
// consecutive ids.
template <class Stub>
constexpr bool ListsConsecutiveIds() {
  // Evaluated by the static_asserts below, so gaps, duplicates and swapped ids stop the build: ids
  // 4, 5, 7 fail at i = 2, where 6 is expected. Only ids are compared; whether an entry names the
  // right handler is not checked.
  const auto& table = StubMethods<Stub>::kTable;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    if (table[i].id != table[0].id + static_cast<int>(i)) return false;
  }
  return true;
}
static_assert(ListsConsecutiveIds<UsagelogServerStub>());
static_assert(ListsConsecutiveIds<ServerSessionStub>());

}  // namespace

// The member bodies are defined only in this source, so these two lines supply the code that the
// header's extern declarations promise. A further stub class needs its own StubMethods and its own
// line here.
template class StubFrame<UsagelogServerStub, IUsagelogServer>;
template class StubFrame<ServerSessionStub, IServerSession>;

}  // namespace vorn::iface::ulogi
