/*
 * Turns a report's kind and encoded bytes back into a typed value, then either makes the matching
 * library call or just learns whether the bytes fit. WithValue holds the one mapping from kind to
 * marshaller: Deliver passes it CallOn, whose overloads pick the call by the value's type, and
 * Decodes passes a visitor that does nothing. Decoding ends before the visitor runs, so bytes that
 * do not decode lead to no call and surface as ipc2::StreamError.
 */
#include "reportkinds.h"

#include <utility>

namespace vorn::iface::ulogi::reporter {

namespace {

// The notifications' value: none.
struct NoValue {};

// The stream a value is decoded from.
struct Source {
  const unsigned char* bytes;
  unsigned size;
  const std::shared_ptr<ipc2::ByteStream>* unread;  // the queued stream itself, when not read yet

  std::shared_ptr<ipc2::ByteStream> Stream() const {
    // A send that failed earlier may have moved the queued stream's read offset, and going on from
    // there would miss the start of the value. In that case, or when there is no queued stream, a
    // new one is made from the bytes.
    if (unread && *unread && (*unread)->ReadOffset() == 0) return *unread;
    return std::make_shared<ipc2::ByteStream>(bytes, size);
  }
};

template <class Marshaller, class T>
T DecodeAll(const Source& source) {
  std::shared_ptr<ipc2::ByteStream> stream = source.Stream();
  T value = Marshaller::Decode(stream, nullptr, nullptr);
  // A value must use up its bytes: one that ends after 12 of 15 is rejected with "3 bytes left
  // after the value".
  if (stream->Remaining() != 0) {
    throw ipc2::StreamError(std::to_string(stream->Remaining()) + " bytes left after the value");
  }
  return value;
}

void ExpectEmpty(unsigned size) {
  if (size != 0) throw ipc2::StreamError("a notification carries no value, got " + std::to_string(size) + " bytes");
}

// Runs `visit` with the decoded value of a report (nothing for the
// notifications), so Deliver and Decodes share one table.
template <class Visit>
void WithValue(Kind kind, const Source& source, Visit&& visit) {
  switch (kind) {
    case Kind::NotifyFirst:
    case Kind::NotifyLast:
    case Kind::NotifyServer:
      ExpectEmpty(source.size);
      visit(kind, NoValue{});
      return;
    case Kind::Message:
      visit(kind, DecodeAll<logmonitor::LogMessageMarshaller, logmonitor::LogMessage>(source));
      return;
    case Kind::Licenses:
      visit(kind, DecodeAll<LicenseListMarshaller, LicenseList>(source));
      return;
    case Kind::Settings:
      visit(kind, DecodeAll<SettingsListMarshaller, SettingsList>(source));
      return;
    case Kind::Accessories:
      visit(kind, DecodeAll<AccessoiryListMarshaller, AccessoiryList>(source));
      return;
    case Kind::Product:
      visit(kind, DecodeAll<ProductInformationListMarshaller, ProductInformationList>(source));
      return;
    case Kind::Installation:
      visit(kind, DecodeAll<InstallationInformationMarshaller, InstallationInformation>(source));
      return;
    case Kind::Workflow:
      visit(kind, DecodeAll<WorkflowInformationMarshaller, WorkflowInformation>(source));
      return;
    case Kind::UiAction:
      visit(kind, DecodeAll<UiActionMarshaller, UiAction>(source));
      return;
  }
  // Reached by a number outside the enumeration, such as 12 cast to Kind; Decodes then answers
  // false.
  throw ipc2::StreamError("unknown report kind " + std::to_string(static_cast<int>(kind)));
}

// Makes the call of a decoded value.
struct CallOn {
  IServerSession& session;
  IUsagelogServer& server;

  // The notifications share NoValue, so the overload cannot tell them apart and the kind decides.
  void operator()(Kind kind, NoValue) const {
    if (kind == Kind::NotifyFirst) session.notifyFirst();
    if (kind == Kind::NotifyLast) session.notifyLast();
    if (kind == Kind::NotifyServer) server.notifyServer();
  }
  void operator()(Kind, const logmonitor::LogMessage& v) const { session.logMessage(v); }
  void operator()(Kind, const LicenseList& v) const { session.logLicenses(v); }
  void operator()(Kind, const SettingsList& v) const { session.logSettings(v); }
  void operator()(Kind, const AccessoiryList& v) const { session.logAccessories(v); }
  void operator()(Kind, const ProductInformationList& v) const { session.logProductInformation(v); }
  void operator()(Kind, const InstallationInformation& v) const { session.logInstallationInformation(v); }
  void operator()(Kind, const WorkflowInformation& v) const { session.logWorkflowInformation(v); }
  void operator()(Kind, const UiAction& v) const { session.logUiAction(v); }
};

}  // namespace

// Relies on the numbers running without a gap from 1 to 11: 0 and 12 give false. A kind added
// after NotifyServer needs the upper bound moved too.
bool IsKind(std::uint8_t value) {
  return value >= static_cast<std::uint8_t>(Kind::NotifyFirst) && value <= static_cast<std::uint8_t>(Kind::NotifyServer);
}

const char* KindCall(Kind kind) {
  switch (kind) {
    case Kind::NotifyFirst: return "notifyFirst";
    case Kind::Message: return "logMessage";
    case Kind::Licenses: return "logLicenses";
    case Kind::Settings: return "logSettings";
    case Kind::Accessories: return "logAccessories";
    case Kind::Product: return "logProductInformation";
    case Kind::Installation: return "logInstallationInformation";
    case Kind::Workflow: return "logWorkflowInformation";
    case Kind::UiAction: return "logUiAction";
    case Kind::NotifyLast: return "notifyLast";
    case Kind::NotifyServer: return "notifyServer";
  }
  return "unknown";
}

void Deliver(Kind kind, const std::shared_ptr<ipc2::ByteStream>& value, IServerSession& session,
             IUsagelogServer& server) {
  // A null stream counts as an empty value, which is what a notification needs. Source keeps the
  // address of the caller's pointer, so it must not outlive this call.
  const Source source{value ? value->Data() : nullptr, value ? value->Written() : 0, &value};
  WithValue(kind, source, CallOn{session, server});
}

bool Decodes(Kind kind, const unsigned char* bytes, unsigned size) {
  try {
    // Without a queued stream to reuse, the bytes get a stream of their own. Exceptions other than
    // ipc2::StreamError pass to the caller.
    WithValue(kind, Source{bytes, size, nullptr}, [](Kind, const auto&) {});
    return true;
  } catch (const ipc2::StreamError&) {
    return false;
  }
}

}  // namespace vorn::iface::ulogi::reporter
