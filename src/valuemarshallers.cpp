/*
 * Reads and writes the argument values of the usage-log calls. A record travels as its description
 * string alone, a list as a four-byte count, lowest byte first, followed by its elements in order.
 * SizeOf gives the bytes a value takes, Encode writes them and Decode reads them back in the same
 * sequence, so the three must change together. ListMarshaller leaves each element to its own
 * marshaller, reached through EncodeElement and DecodeElement.
 */
#include <ulogi/valuemarshallers.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <type_traits>

#include <ipc2/errors.h>
#include <ulogi/interfacebrokers.h>

namespace vorn::iface::ulogi {
namespace {

// The element marshallers differ only in whether they take a broker set;
// the log message one takes this module's set viewed as its own.
template <class Element>
constexpr bool kTakesBrokers = std::is_same_v<Element, logmonitor::LogMessageMarshaller>;

template <class Element, class Value>
void EncodeElement(const std::shared_ptr<ipc2::ByteStream>& stream, const Value& value,
                   const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                   const std::shared_ptr<InterfaceBrokers>& brokers) {
  if constexpr (kTakesBrokers<Element>) {
    // The converted pointer shares ownership with the set passed in; no second broker set is made.
    Element::Encode(stream, value, handler, std::shared_ptr<logmonitor::InterfaceBrokers>(brokers));
  } else {
    Element::Encode(stream, value, handler);
  }
}

template <class Element>
auto DecodeElement(const std::shared_ptr<ipc2::ByteStream>& stream,
                   const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                   const std::shared_ptr<InterfaceBrokers>& brokers) {
  if constexpr (kTakesBrokers<Element>) {
    return Element::Decode(stream, handler, std::shared_ptr<logmonitor::InterfaceBrokers>(brokers));
  } else {
    return Element::Decode(stream, handler);
  }
}

// The list's name in error messages.
template <class List>
constexpr const char* kListName = "log list";
// A list without an entry here, such as the one of log messages, is reported as "log list". The
// named types have to stay distinct: two aliases of one type would define the same specialisation
// twice.
template <>
constexpr const char* kListName<AccessoiryList> = "AccessoiryList";
template <>
constexpr const char* kListName<LicenseList> = "LicenseList";
template <>
constexpr const char* kListName<ProductInformationList> = "ProductInformationList";
template <>
constexpr const char* kListName<SettingsList> = "SettingsList";

void WriteCount(ipc2::ByteStream& stream, std::size_t count, const char* list) {
  // The reader takes the count as signed: 2147483648 would come back negative and decode as an
  // empty list, so it is refused here before a byte is written.
  if (count > static_cast<std::size_t>(INT_MAX)) {
    throw ipc2::StreamError(std::string("encoding a ") + list + ": " + std::to_string(count) +
                            " elements do not fit a message");
  }
  const auto bits = static_cast<std::uint32_t>(count);
  const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  stream.Write(bytes, 4);
}

// Bytes 2C 01 00 00 give 300, and FF FF FF FF gives -1; a negative count is passed on for Decode
// to deal with.
std::int32_t ReadCount(ipc2::ByteStream& stream) {
  const unsigned char* b = stream.Read(4);
  const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                             std::uint32_t{b[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

}  // namespace

template <class Record>
int RecordMarshaller<Record>::SizeOf(const Record& value) {
  return ipc2::StringMarshaller::SizeOf(value.getDescription());
}

// The broker set is accepted but not used, since only the description is written.
template <class Record>
void RecordMarshaller<Record>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const Record& value,
                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                      std::shared_ptr<InterfaceBrokers>) {
  ipc2::StringMarshaller::Encode(std::move(stream), value.getDescription(), std::move(handler));
}

template <class Record>
Record RecordMarshaller<Record>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                        std::shared_ptr<ipc2::ConnectionHandler> handler,
                                        std::shared_ptr<InterfaceBrokers>) {
  Record record;
  record.setDescription(ipc2::StringMarshaller::Decode(std::move(stream), std::move(handler)));
  return record;
}

template <class List, class ElementMarshaller>
int ListMarshaller<List, ElementMarshaller>::SizeOf(const List& value) {
  // Summed wide: a sum past INT_MAX is no message, and must not wrap.
  long long size = 4;
  for (const auto& element : value) {
    // The check after every addition keeps size at no more than INT_MAX before the next one, so
    // adding another int cannot overflow. An empty list comes to the 4 bytes of its count.
    size += ElementMarshaller::SizeOf(element);
    if (size > INT_MAX) {
      throw ipc2::StreamError(std::string("sizing a ") + kListName<List> + " of " + std::to_string(value.size()) +
                              " elements: more than " + std::to_string(INT_MAX) + " bytes, too large for a message");
    }
  }
  return static_cast<int>(size);
}

template <class List, class ElementMarshaller>
void ListMarshaller<List, ElementMarshaller>::Encode(std::shared_ptr<ipc2::ByteStream> stream, const List& value,
                                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                     std::shared_ptr<InterfaceBrokers> brokers) {
  WriteCount(*stream, value.size(), kListName<List>);
  for (const auto& element : value) {
    // The pointers are passed on without being moved, as every further element needs them again.
    EncodeElement<ElementMarshaller>(stream, element, handler, brokers);
  }
}

template <class List, class ElementMarshaller>
List ListMarshaller<List, ElementMarshaller>::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                     std::shared_ptr<InterfaceBrokers> brokers) {
  const std::int32_t count = ReadCount(*stream);
  List list;
  // Zero and negative counts both give an empty list, with only the count taken from the stream.
  if (count <= 0) {
    return list;
  }
  // Every element takes at least the bytes of its smallest encoding, so a
  // count the stream cannot hold is refused before anything is decoded.
  using Element = typename List::value_type;
  // A default-made element stands for the smallest encoding; the floor of 1 keeps the bound in
  // force should its size be 0.
  const long long smallest = std::max(1, ElementMarshaller::SizeOf(Element{}));
  const long long remaining = stream->Remaining();
  // The product is 64-bit, so two large ints cannot overflow it. With a smallest size of 4, a
  // count of 1000 and 100 bytes left, 4000 exceeds 100 and the count is refused. A count that
  // passes also limits the reserve below to what the remaining bytes could hold.
  if (static_cast<long long>(count) * smallest > remaining) {
    throw ipc2::StreamError(std::string("decoding a ") + kListName<List> + ": a count of " + std::to_string(count) +
                            " needs at least " + std::to_string(static_cast<long long>(count) * smallest) +
                            " more bytes, but " + std::to_string(remaining) + " are left");
  }
  // Sized once: growing by doubling would hold up to three times the
  // list's elements while it moves them.
  list.reserve(static_cast<std::size_t>(count));
  // The check above is only a lower bound, so longer elements may still run out of bytes here.
  // Whatever follows the last element stays in the stream.
  for (std::int32_t decoded = 0; decoded < count; ++decoded) {
    list.push_back(DecodeElement<ElementMarshaller>(stream, handler, brokers));
  }
  return list;
}

// The header's extern declarations already give these instances their
// visibility; GCC warns about the attribute given again here, which Windows
// needs on the definition.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
template class ULOGI_EXPORT RecordMarshaller<InstallationInformation>;
// Member bodies are defined only in this source, so a new record or list type needs a line here
// before other sources can link against it.
template class ULOGI_EXPORT RecordMarshaller<UiAction>;
template class ULOGI_EXPORT RecordMarshaller<WorkflowInformation>;
template class ULOGI_EXPORT ListMarshaller<AccessoiryList, systemconfig::ModuleTypeMarshaller>;
template class ULOGI_EXPORT ListMarshaller<LicenseList, licenses::LicenseNameMarshaller>;
template class ULOGI_EXPORT ListMarshaller<ProductInformationList, ipc2::StringMarshaller>;
template class ULOGI_EXPORT ListMarshaller<SettingsList, ipc2::StringMarshaller>;
template class ULOGI_EXPORT ListMarshaller<std::vector<logmonitor::LogMessage>, logmonitor::LogMessageMarshaller>;
#pragma GCC diagnostic pop

}  // namespace vorn::iface::ulogi
