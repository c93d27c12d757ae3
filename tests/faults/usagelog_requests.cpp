#include "usagelog_requests.h"

#include <memory>
#include <type_traits>

#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

namespace ulogi::test {
namespace {

namespace ipc2 = vorn::proglibs::ipc2;

template <class Marshaller, class Value>
Bytes Encoded(const Value& value) {
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(Marshaller::SizeOf(value)));
  if constexpr (std::is_same_v<Marshaller, vorn::iface::logmonitor::LogMessageMarshaller>) {
    Marshaller::Encode(stream, value, nullptr, nullptr);
  } else {
    Marshaller::Encode(stream, value, nullptr, std::shared_ptr<u::InterfaceBrokers>());
  }
  return Bytes(stream->Data(), stream->Data() + stream->Written());
}

}  // namespace

Bytes NameArgument(const std::string& name) {
  Bytes out;
  PutString(out, name);
  return out;
}

Bytes CountArgument(std::int32_t count) {
  Bytes out;
  PutI32(out, count);
  return out;
}

namespace {

namespace logmonitor = vorn::iface::logmonitor;

logmonitor::LogMessage SampleMessage() {
  logmonitor::LogMessage message;
  message.time.microseconds = 1798047126123456;
  message.severity = logmonitor::Severity::Warning;
  message.source = "scanner";
  message.code = 17;
  message.text = "paper jam";
  return message;
}

const u::LicenseList kLicenses{vorn::iface::licenses::Stapling};
const u::SettingsList kSettings{"duplex=on", "tray=2"};
const u::AccessoiryList kAccessories{vorn::iface::systemconfig::Finisher};
const u::ProductInformationList kProduct{"model=C750"};
const u::InstallationInformation kInstallation("installed");
const u::WorkflowInformation kWorkflow("scan");
const u::UiAction kAction("button:0");

}  // namespace

void MakeEveryCall() {
  auto root = u::IUsagelogServer::Connect();
  if (!root) return;
  auto session = root->registerClient("client");
  root->notifyServer();
  if (!session) return;
  session->notifyFirst();
  session->logMessage(SampleMessage());
  session->logLicenses(kLicenses);
  session->logSettings(kSettings);
  session->logAccessories(kAccessories);
  session->logProductInformation(kProduct);
  session->logInstallationInformation(kInstallation);
  session->logWorkflowInformation(kWorkflow);
  session->logUiAction(kAction);
  session->notifyLast();
  session.reset();
  root.reset();
}

std::vector<MethodRequest> EveryRequest() {
  const logmonitor::LogMessage message = SampleMessage();
  const std::int32_t s = kFirstSessionId;
  return {
      {"bootstrap", 0, 0, {}, Report::kCount},
      {"registerClient", 0, 2, NameArgument("client"), Report::kCount},
      {"notifyServer", 0, 3, {}, Report::kCount},
      {"notifyFirst", s, 5, {}, Report::NotifyFirst},
      {"logMessage", s, 6, Encoded<logmonitor::LogMessageMarshaller>(message), Report::Message},
      {"logLicenses", s, 7,
       Encoded<u::LicenseListMarshaller>(kLicenses), Report::Licenses},
      {"logSettings", s, 8, Encoded<u::SettingsListMarshaller>(kSettings),
       Report::Settings},
      {"logAccessories", s, 9,
       Encoded<u::AccessoiryListMarshaller>(kAccessories),
       Report::Accessories},
      {"logProductInformation", s, 10,
       Encoded<u::ProductInformationListMarshaller>(kProduct), Report::Product},
      {"logInstallationInformation", s, 11,
       Encoded<u::InstallationInformationMarshaller>(kInstallation),
       Report::Installation},
      {"logWorkflowInformation", s, 12, Encoded<u::WorkflowInformationMarshaller>(kWorkflow),
       Report::Workflow},
      {"logUiAction", s, 13, Encoded<u::UiActionMarshaller>(kAction), Report::UiAction},
      {"notifyLast", s, 14, {}, Report::NotifyLast},
      {"release of the session", s, 4, CountArgument(1), Report::kCount},
      {"release of the root", 0, 1, CountArgument(1), Report::kCount},
  };
}

Bytes BootstrapReply(std::int32_t rootId, const std::string& version) {
  Bytes out;
  PutI32(out, rootId);
  PutString(out, version);
  return out;
}

Bytes ReferenceReply(std::int32_t objectId) {
  Bytes out;
  PutI32(out, objectId);
  return out;
}

}  // namespace ulogi::test
