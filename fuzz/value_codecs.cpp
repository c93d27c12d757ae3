/*
 * Checks that decoding and encoding undo each other for a fixed set of value types. One template
 * adapts marshallers with differing signatures to the same pair of static functions, and a table
 * holds pointers to them so that callers can choose a type by number. RoundTrip runs a value from
 * bytes to object and back twice, while the seed functions encode sample values through the same
 * checked encoder. The only state is static constant data, built on first use.
 */
#include "value_codecs.h"

#include <climits>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <ipc2/ipc2.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/lists.h>
#include <ulogi/records.h>
#include <ulogi/valuemarshallers.h>

#include "fuzz_support.h"

namespace ulogi::fuzz {
namespace {

namespace ipc2 = vorn::proglibs::ipc2;
namespace u = vorn::iface::ulogi;
namespace datetime = vorn::iface::datetime;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

using Stream = std::shared_ptr<ipc2::ByteStream>;
using Bytes = std::vector<std::uint8_t>;

// How a marshaller is called: the interface's own take this module's broker
// set, the log message one its module's set, the rest none.
enum class Calling { UlogiBrokers, LogmonitorBrokers, NoBrokers };

// Stateless, so that RoundTrip converts to the plain function pointer ValueCodec holds. kCalling
// must match the marshaller's signature, or the instantiation does not compile; kIsList switches
// on the count rule in Canonical and may be true only for types whose encoding starts with a
// 4-byte count.
template <class Value, class Marshaller, Calling kCalling, bool kIsList>
struct Codec {
  static Value Decode(const Stream& stream) {
    // The branches not taken are discarded at compile time, so a marshaller needs just the one
    // signature its kCalling names. No connection stands behind these streams, hence the null and
    // empty arguments.
    if constexpr (kCalling == Calling::UlogiBrokers) {
      return Marshaller::Decode(stream, nullptr, std::shared_ptr<u::InterfaceBrokers>());
    } else if constexpr (kCalling == Calling::LogmonitorBrokers) {
      return Marshaller::Decode(stream, nullptr, std::shared_ptr<logmonitor::InterfaceBrokers>());
    } else {
      return Marshaller::Decode(stream, nullptr);
    }
  }

  static void Encode(const Stream& stream, const Value& value) {
    if constexpr (kCalling == Calling::UlogiBrokers) {
      Marshaller::Encode(stream, value, nullptr, std::shared_ptr<u::InterfaceBrokers>());
    } else if constexpr (kCalling == Calling::LogmonitorBrokers) {
      Marshaller::Encode(stream, value, nullptr, std::shared_ptr<logmonitor::InterfaceBrokers>());
    } else {
      Marshaller::Encode(stream, value, nullptr);
    }
  }

  static Bytes Encoded(const Value& value) {
    const int size = Marshaller::SizeOf(value);
    // Tested before the cast below, which would turn -1 into 4294967295.
    Require(size >= 0, "SizeOf gave a negative size");
    auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
    Encode(stream, value);
    // The stream was created with SizeOf's figure, and this comparison catches a SizeOf that
    // promises more than Encode writes.
    Require(stream->Written() == static_cast<unsigned>(size),
            "Encode wrote " + std::to_string(stream->Written()) + " bytes, SizeOf said " + std::to_string(size));
    return Bytes(stream->Data(), stream->Data() + stream->Written());
  }

  // Bytes the value was read from, as its encoding must reproduce them.
  static Bytes Canonical(const std::uint8_t* data, unsigned consumed) {
    // Only the consumed bytes count; whatever follows them in the input is ignored. A list read
    // with count -1 starts with ff ff ff ff, while its empty value encodes 00 00 00 00, so the
    // expected count is zeroed. Counts of zero and above stay as they were read. For a list the
    // caller must have consumed at least the 4 count bytes.
    Bytes bytes(data, data + consumed);
    if constexpr (kIsList) {
      std::int32_t count = 0;
      // memcpy, because data may start at any address and need not be aligned for an int32.
      std::memcpy(&count, data, 4);  // the platform is little-endian, as the wire
      if (count < 0) std::memset(bytes.data(), 0, 4);
    }
    return bytes;
  }

  static void RoundTrip(const std::uint8_t* data, std::size_t size) {
    auto input = std::make_shared<ipc2::ByteStream>(data, static_cast<unsigned>(size));
    // Declared outside the try block, which covers the first decoding alone. An ipc2::Error from
    // encoding or from the second decoding therefore leaves RoundTrip instead of passing as
    // refused input.
    Value value;
    try {
      value = Decode(input);
    } catch (const ipc2::Error&) {
      return;
    }
    // Unread input is allowed: if a value takes 12 of 100 bytes, the comparison covers those 12.
    const unsigned consumed = input->ReadOffset();
    const Bytes encoded = Encoded(value);
    Require(encoded == Canonical(data, consumed), "re-encoding differs from the " + std::to_string(consumed) +
                                                      " bytes the value was decoded from");

    auto again = std::make_shared<ipc2::ByteStream>(encoded.data(), static_cast<unsigned>(encoded.size()));
    // Matching bytes alone would not show that the decoder used them all or gives the same value
    // each time, so the encoding is decoded again and both are checked.
    const Value second = Decode(again);
    Require(again->Remaining() == 0, "decoding a re-encoding left bytes over");
    Require(second == value, "decoding a re-encoding gave another value");

    using u::operator<<;
    // The text is dropped; writing it is the test. For std::vector<LogMessage>, lookup by argument
    // type searches std and logmonitor but not u, which is why the using-declaration above is
    // needed.
    std::ostringstream text;
    text << value;
  }

  static std::vector<Bytes> SeedsOf(const std::vector<Value>& values) {
    std::vector<Bytes> seeds;
    // Seeds pass the same size checks as fuzzed values, so a wrong SizeOf shows up already while
    // seeds are made.
    for (const Value& value : values) seeds.push_back(Encoded(value));
    return seeds;
  }
};

logmonitor::LogMessage Message(std::int64_t micros, logmonitor::Severity severity, std::string source, int code,
                               std::string text) {
  logmonitor::LogMessage m;
  m.time.microseconds = micros;
  m.severity = severity;
  m.source = std::move(source);
  m.code = code;
  m.text = std::move(text);
  return m;
}

const std::vector<logmonitor::LogMessage>& SampleMessages() {
  // The second message gathers edge cases: time 0, an empty source, a negative code and a NUL
  // inside the text. The explicit length 4 keeps a, NUL, b and newline; without it the string
  // would end after the a.
  static const std::vector<logmonitor::LogMessage> messages = {
      Message(1798047126123456, logmonitor::Severity::Warning, "scanner", 17, "paper jam in tray 2"),
      Message(0, logmonitor::Severity::Fatal, "", -1, std::string("a\0b\n", 4)),
  };
  return messages;
}

template <class Record>
std::vector<Record> SampleRecords() {
  // A default record, a plain text and a text of 3 bytes with a NUL in the middle. ArgumentOf in
  // seeds.cpp uses the second one.
  return {Record(), Record("button: start job"), Record(std::string("x\0y", 3))};
}

using InstallationCodec = Codec<u::InstallationInformation, u::InstallationInformationMarshaller,
                                Calling::UlogiBrokers, false>;
using UiActionCodec = Codec<u::UiAction, u::UiActionMarshaller, Calling::UlogiBrokers, false>;
using WorkflowCodec = Codec<u::WorkflowInformation, u::WorkflowInformationMarshaller, Calling::UlogiBrokers, false>;
using AccessoiryCodec = Codec<u::AccessoiryList, u::AccessoiryListMarshaller, Calling::UlogiBrokers, true>;
using LicenseListCodec = Codec<u::LicenseList, u::LicenseListMarshaller, Calling::UlogiBrokers, true>;
using ProductCodec =
    Codec<u::ProductInformationList, u::ProductInformationListMarshaller, Calling::UlogiBrokers, true>;
using SettingsCodec = Codec<u::SettingsList, u::SettingsListMarshaller, Calling::UlogiBrokers, true>;
using LogListCodec =
    Codec<std::vector<logmonitor::LogMessage>, u::LogListMarshaller, Calling::UlogiBrokers, true>;
using DateTimeCodec = Codec<datetime::DateTime, datetime::DateTimeMarshaller, Calling::NoBrokers, false>;
using LicenseNameCodec = Codec<licenses::LicenseName, licenses::LicenseNameMarshaller, Calling::NoBrokers, false>;
using ModuleTypeCodec =
    Codec<systemconfig::ModuleType, systemconfig::ModuleTypeMarshaller, Calling::NoBrokers, false>;
using LogMessageCodec =
    Codec<logmonitor::LogMessage, logmonitor::LogMessageMarshaller, Calling::LogmonitorBrokers, false>;

}  // namespace

// The order is a contract: selector bytes in stored inputs and the codecOf table in seeds.cpp both
// refer to positions. A new codec added at the end leaves them valid; one inserted earlier shifts
// every later number. The table is built once, on the first call, and the returned reference stays
// good until static objects are destroyed at exit.
const std::vector<ValueCodec>& Codecs() {
  static const std::vector<ValueCodec> codecs = {
      {"InstallationInformation", InstallationCodec::RoundTrip,
       [] { return InstallationCodec::SeedsOf(SampleRecords<u::InstallationInformation>()); }},
      {"UiAction", UiActionCodec::RoundTrip, [] { return UiActionCodec::SeedsOf(SampleRecords<u::UiAction>()); }},
      {"WorkflowInformation", WorkflowCodec::RoundTrip,
       [] { return WorkflowCodec::SeedsOf(SampleRecords<u::WorkflowInformation>()); }},
      {"AccessoiryList", AccessoiryCodec::RoundTrip,
       [] {
         // The empty list comes first and the filled one second, since ArgumentOf takes seeds[1]
         // for a call with content. The cast puts -7 into the list as a bare number, so a negative
         // element is covered as well.
         return AccessoiryCodec::SeedsOf(
             {{}, {systemconfig::Finisher, systemconfig::Scanner, static_cast<systemconfig::ModuleType>(-7)}});
       }},
      {"LicenseList", LicenseListCodec::RoundTrip,
       [] {
         return LicenseListCodec::SeedsOf(
             {{}, {licenses::ColorPrinting, licenses::Stapling, static_cast<licenses::LicenseName>(99)}});
       }},
      {"ProductInformationList", ProductCodec::RoundTrip,
       [] { return ProductCodec::SeedsOf({{}, {"model=C750", "serial=00042"}}); }},
      {"SettingsList", SettingsCodec::RoundTrip,
       [] { return SettingsCodec::SeedsOf({{}, {"duplex=on", "", "tray=2"}}); }},
      {"LogList", LogListCodec::RoundTrip, [] { return LogListCodec::SeedsOf({{}, SampleMessages()}); }},
      {"DateTime", DateTimeCodec::RoundTrip,
       [] { return DateTimeCodec::SeedsOf({{0}, {1798047126123456}, {-1}, {LLONG_MAX}}); }},
      {"LicenseName", LicenseNameCodec::RoundTrip,
       [] {
         // INT_MIN is the lowest value an int holds, so this seed covers the sign bit.
         return LicenseNameCodec::SeedsOf({licenses::MobilePrinting, static_cast<licenses::LicenseName>(INT_MIN)});
       }},
      {"ModuleType", ModuleTypeCodec::RoundTrip,
       [] { return ModuleTypeCodec::SeedsOf({systemconfig::Inserter, static_cast<systemconfig::ModuleType>(1000)}); }},
      {"LogMessage", LogMessageCodec::RoundTrip, [] { return LogMessageCodec::SeedsOf(SampleMessages()); }},
  };
  return codecs;
}

}  // namespace ulogi::fuzz
