// The marshallers of the usage-log interface's records and lists: the byte
// form in which each argument of an IServerSession report travels.
//
// The session proxy sizes a request with SizeOf and writes the argument with
// Encode; the session stub reads it back with Decode. Other code may use them
// directly. Every class has three static functions and keeps no state, so any
// number of calls may run at once on different streams; a value being encoded
// must not change meanwhile.
//
// Byte layouts (integers little-endian):
//   record  the description as ipc2::StringMarshaller writes it (4-byte
//           length, then the bytes) and nothing else: no type tag, so the
//           three records share one form.
//   list    4 bytes: the element count, a signed 32-bit integer; then each
//           element from first to last in its element marshaller's form,
//           with nothing between them and nothing after the last:
//             AccessoiryList          systemconfig::ModuleTypeMarshaller
//             LicenseList             licenses::LicenseNameMarshaller
//             ProductInformationList  ipc2::StringMarshaller
//             SettingsList            ipc2::StringMarshaller
//             log list                logmonitor::LogMessageMarshaller
//           A ProductInformationList and a SettingsList holding the same
//           strings are the same bytes.
//
// SizeOf is exactly the number of bytes Encode appends. Encode of a list
// writes straight from the caller's list, which must not change meanwhile.
// Encode throws ipc2::StreamError when the stream's capacity would be
// passed, and for a value too large for any message (more than 2^31 - 1
// bytes).
//
// Decode reads one value at the read position. A count of zero or below is
// an empty list, and the stream is left just after the count. A count larger
// than the bytes left could hold (every element takes at least the bytes of
// its smallest encoding) throws ipc2::StreamError before any element is
// read, so no allocation ever follows an unchecked count; a short stream or a
// damaged element throws ipc2::StreamError from the element marshaller. A
// partly decoded value is destroyed and the exception passes to the caller.
//
// The broker set is used only by LogListMarshaller, which passes it on viewed
// as its logmonitor::InterfaceBrokers base; the other marshallers accept it
// and ignore it. Every marshaller accepts an empty handler and an empty
// broker set.
#pragma once

#include <memory>
#include <vector>

#include <ipc2/bytestream.h>
#include <ipc2/marshallers.h>
#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>
#include <ulogi/export.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>

namespace vorn::proglibs::ipc2 {
class ConnectionHandler;
}  // namespace vorn::proglibs::ipc2

namespace vorn::iface::ulogi {

namespace ipc2 = vorn::proglibs::ipc2;

struct InterfaceBrokers;

// The form of one description record (InstallationInformation, UiAction,
// WorkflowInformation): its description, and nothing else.
template <class Record>
class RecordMarshaller {
 public:
  static int SizeOf(const Record& value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, const Record& value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // A new record holding the decoded description.
  static Record Decode(std::shared_ptr<ipc2::ByteStream> stream,
                       std::shared_ptr<ipc2::ConnectionHandler> handler,
                       std::shared_ptr<InterfaceBrokers> brokers);
};

// The form of one list: the count, then every element as ElementMarshaller
// writes it.
template <class List, class ElementMarshaller>
class ListMarshaller {
 public:
  static int SizeOf(const List& value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, const List& value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // A new list holding the decoded elements in stream order.
  static List Decode(std::shared_ptr<ipc2::ByteStream> stream,
                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
};

// The instances are made, and exported, by the library alone.
extern template class ULOGI_EXPORT RecordMarshaller<InstallationInformation>;
extern template class ULOGI_EXPORT RecordMarshaller<UiAction>;
extern template class ULOGI_EXPORT RecordMarshaller<WorkflowInformation>;
extern template class ULOGI_EXPORT ListMarshaller<AccessoiryList, systemconfig::ModuleTypeMarshaller>;
extern template class ULOGI_EXPORT ListMarshaller<LicenseList, licenses::LicenseNameMarshaller>;
extern template class ULOGI_EXPORT ListMarshaller<ProductInformationList, ipc2::StringMarshaller>;
extern template class ULOGI_EXPORT ListMarshaller<SettingsList, ipc2::StringMarshaller>;
extern template class ULOGI_EXPORT
    ListMarshaller<std::vector<logmonitor::LogMessage>, logmonitor::LogMessageMarshaller>;

class ULOGI_EXPORT InstallationInformationMarshaller final
    : public RecordMarshaller<InstallationInformation> {};
class ULOGI_EXPORT UiActionMarshaller final : public RecordMarshaller<UiAction> {};
class ULOGI_EXPORT WorkflowInformationMarshaller final : public RecordMarshaller<WorkflowInformation> {};

class ULOGI_EXPORT AccessoiryListMarshaller final
    : public ListMarshaller<AccessoiryList, systemconfig::ModuleTypeMarshaller> {};
class ULOGI_EXPORT LicenseListMarshaller final
    : public ListMarshaller<LicenseList, licenses::LicenseNameMarshaller> {};
class ULOGI_EXPORT ProductInformationListMarshaller final
    : public ListMarshaller<ProductInformationList, ipc2::StringMarshaller> {};
class ULOGI_EXPORT SettingsListMarshaller final : public ListMarshaller<SettingsList, ipc2::StringMarshaller> {};
// The log list: std::vector<logmonitor::LogMessage>.
class ULOGI_EXPORT LogListMarshaller final
    : public ListMarshaller<std::vector<logmonitor::LogMessage>, logmonitor::LogMessageMarshaller> {};

}  // namespace vorn::iface::ulogi
