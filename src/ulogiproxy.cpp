/*
 * Sends the client's calls to the server. Each operation wraps its arguments with Arg and passes
 * them with its method id to Call or CallFor, which build the request, wait for the reply and free
 * it. Only registerClient decodes a result; the other operations ignore the reply. ProxyFrame
 * fetches the module id once at construction and sends the release message at destruction.
 */
#include "ulogiproxy.h"

#include <limits>

#include <logmonitor/logmonitor.h>
#include <ulogi/referencemarshallers.h>
#include <ulogi/valuemarshallers.h>

#include "diagnostics.h"

namespace vorn::iface::ulogi {

namespace {

constexpr const char* kSource = "ulogiproxy";

}  // namespace

// moduleId_ is read through handler_, since the parameter has been moved from by then. This relies
// on handler_ being declared before moduleId_ in the class, and handler must not be empty.
ProxyFrame::ProxyFrame(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                       std::shared_ptr<InterfaceBrokers> brokers, int releaseMethodId)
    : objectId_(objectId),
      handler_(std::move(handler)),
      brokers_(std::move(brokers)),
      moduleId_(handler_->GetModuleId("ulogi")),
      releaseMethodId_(releaseMethodId) {}

// The derived proxy is already destroyed here, but the frame's own members are intact, so
// SendRelease can still use the connection. An exception leaving a destructor would end the
// process.
ProxyFrame::~ProxyFrame() {
  try {
    SendRelease();
  } catch (...) {
    // The server is told of the release when it can be; a proxy's end never
    // fails its owner.
  }
}

int ProxyFrame::GetObjectId() { return objectId_; }

// The count starts at 1 for the reference that created the proxy. After two increases the release
// message carries 3, giving back all three at once.
void ProxyFrame::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A hostile server can hand out one id again and again; the count stops
  // at the top of the int range instead of overflowing.
  if (referenceCount_ < std::numeric_limits<int>::max()) ++referenceCount_;
}

std::shared_ptr<ipc2::ConnectionHandler> ProxyFrame::GetConnectionHandler() { return handler_; }

void ProxyFrame::SendRelease() {
  Call(releaseMethodId_, Arg<ipc2::IntMarshaller>(referenceCount_));
  // The table entry stays until the release exchange is over.
  handler_->RemoveProxy(objectId_);
}

// Writes 4 + 1 + 4 bytes, which has to stay equal to kRequestHeaderSize, as Exchange allocates
// from that constant.
void ProxyFrame::WriteHeader(const std::shared_ptr<ipc2::ByteStream>& request, int methodId) const {
  ipc2::IntMarshaller::Encode(request, objectId_, handler_);
  ipc2::ByteMarshaller::Encode(request, moduleId_, handler_);
  ipc2::IntMarshaller::Encode(request, methodId, handler_);
}

UsagelogServerProxy::UsagelogServerProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                         std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyFrame(objectId, std::move(handler), std::move(brokers), kUsagelogServerReleaseMethod) {}

UsagelogServerProxy::~UsagelogServerProxy() = default;

std::shared_ptr<IServerSession> UsagelogServerProxy::registerClient(const std::string& name) {
  // The return type is spelled out because the lambda returns nullptr on one path and a shared_ptr
  // on the other, which could not be deduced.
  return CallFor(
      kRegisterClientMethod,
      [this](const std::shared_ptr<ipc2::ByteStream>& reply) -> std::shared_ptr<IServerSession> {
        // CallFor runs the decoder for an empty reply too, so the test must come before any read.
        if (!reply) {
          detail::RaiseFatal(kSource, __LINE__, "vorn::iface::ulogi::UsagelogServerProxy::registerClient",
                             "The connection was lost unexpectedly during method call but "
                             "'UsagelogServer.registerClient' has a return value or out params!");
          return nullptr;
        }
        // The new session proxy gets this proxy's connection and broker set, and does not depend
        // on this proxy staying alive.
        return ServerSessionMarshaller::Decode(reply, handler(), brokers());
      },
      Arg<ipc2::StringMarshaller>(name));
}

// Without arguments the request is just the 9-byte header.
void UsagelogServerProxy::notifyServer() { Call(kNotifyServerMethod); }

ServerSessionProxy::ServerSessionProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                       std::shared_ptr<InterfaceBrokers> brokers)
    : ProxyFrame(objectId, std::move(handler), std::move(brokers), kServerSessionReleaseMethod) {}

ServerSessionProxy::~ServerSessionProxy() = default;

void ServerSessionProxy::notifyFirst() { Call(kNotifyFirstMethod); }

// Arg keeps a reference, not a copy, which holds because Call does not return before the exchange
// is finished.
void ServerSessionProxy::logMessage(const logmonitor::LogMessage& message) {
  Call(kLogMessageMethod, Arg<logmonitor::LogMessageMarshaller>(message));
}

// The list is walked once for its size and again for its bytes, so it must not change during the
// call, or the request would no longer fit its allocation. The same goes for the other reports.
void ServerSessionProxy::logLicenses(const LicenseList& licenses) {
  Call(kLogLicensesMethod, Arg<LicenseListMarshaller>(licenses));
}

void ServerSessionProxy::logSettings(const SettingsList& settings) {
  Call(kLogSettingsMethod, Arg<SettingsListMarshaller>(settings));
}

void ServerSessionProxy::logAccessories(const AccessoiryList& accessories) {
  Call(kLogAccessoriesMethod, Arg<AccessoiryListMarshaller>(accessories));
}

void ServerSessionProxy::logProductInformation(const ProductInformationList& information) {
  Call(kLogProductInformationMethod, Arg<ProductInformationListMarshaller>(information));
}

void ServerSessionProxy::logInstallationInformation(const InstallationInformation& information) {
  Call(kLogInstallationInformationMethod, Arg<InstallationInformationMarshaller>(information));
}

void ServerSessionProxy::logWorkflowInformation(const WorkflowInformation& information) {
  Call(kLogWorkflowInformationMethod, Arg<WorkflowInformationMarshaller>(information));
}

void ServerSessionProxy::logUiAction(const UiAction& action) { Call(kLogUiActionMethod, Arg<UiActionMarshaller>(action)); }

// Changes nothing in the proxy itself: the release message is still sent by the destructor.
void ServerSessionProxy::notifyLast() { Call(kNotifyLastMethod); }

}  // namespace vorn::iface::ulogi
