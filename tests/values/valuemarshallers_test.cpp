// The record and list marshallers: exact bytes, SizeOf equal to what Encode
// writes, round trips, and what damaged streams get.
#include <ulogi/valuemarshallers.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <ipc2/errors.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/tostring.h>

#include "log_messages.h"

namespace {

namespace ulogi = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

using ulogi::AccessoiryList;
using ulogi::LicenseList;
using ulogi::ProductInformationList;
using ulogi::SettingsList;
using LogList = std::vector<logmonitor::LogMessage>;
using Bytes = std::vector<unsigned char>;

using namespace std::string_literals;

// A string as the runtime's string marshaller writes it.
Bytes Str(const std::string& text) {
  // The wire form is a four-byte length, lowest byte first, then the raw characters with no
  // terminator. 300 characters thus start with 0x2c, 0x01, 0, 0, as 44 + 256 = 300.
  const auto n = static_cast<std::uint32_t>(text.size());
  Bytes bytes(4 + text.size());
  // Shifting takes the bytes out by value, so the expectation is the same whatever the byte order
  // of the machine running the test.
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  std::copy(text.begin(), text.end(), bytes.begin() + 4);
  return bytes;
}

// The parts can be written as bare brace lists, but braces and parentheses mean different things:
// {9} is one byte of value 9, while Bytes(8, 0) is eight zero bytes.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Encodes into a stream of exactly SizeOf bytes, so a SizeOf too small
// throws and one too large leaves bytes unwritten.
template <class Marshaller, class T>
Bytes Encoded(const T& value) {
  // The size is asked for first because it becomes the capacity of the stream, leaving Encode no
  // spare room.
  const int size = Marshaller::SizeOf(value);
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  Marshaller::Encode(stream, value, nullptr, nullptr);
  EXPECT_EQ(stream->Written(), static_cast<unsigned>(size)) << "SizeOf says more than Encode wrote";
  // Takes the bytes actually written, not the whole capacity. The check above is non-fatal, so
  // after a wrong SizeOf the caller still gets to compare the content.
  return Bytes(stream->Data(), stream->Data() + stream->Written());
}

using ulogi_test::MakeLogMessage;

// The two functions hide the marshaller and the value type, which lets rows for records, enum
// lists, string lists and log lists share one table.
struct EncodingCase {
  std::string name;
  Bytes expected;
  std::function<Bytes()> encode;
  // Decodes the bytes and compares with the value; the whole stream must be
  // used.
  std::function<::testing::AssertionResult(const Bytes&)> decodesBack;
};

// The marshaller is named by the caller and the value type is deduced from the argument. The
// expected bytes have a fixed type, so a row can pass them as a plain brace list.
template <class Marshaller, class T>
EncodingCase Row(std::string name, T value, Bytes expected) {
  // Each function captures its own copy of the value, because the row is used long after this call
  // and its parameters are gone.
  return {std::move(name), std::move(expected), [value] { return Encoded<Marshaller>(value); },
          [value](const Bytes& bytes) -> ::testing::AssertionResult {
            auto stream = StreamOf(bytes);
            const T decoded = Marshaller::Decode(stream, nullptr, nullptr);
            // Both texts are printed on a mismatch, but the comparison is on the values: lists
            // that differ can have the same text.
            if (!(decoded == value)) {
              return ::testing::AssertionFailure()
                     << "decoded " << ulogi::ToString(decoded) << ", expected " << ulogi::ToString(value);
            }
            // An equal value is not enough. A decoder that stopped short of its last bytes would
            // leave the next value in a shared stream starting at the wrong place.
            if (stream->Remaining() != 0) {
              return ::testing::AssertionFailure() << stream->Remaining() << " bytes left unread";
            }
            return ::testing::AssertionSuccess();
          }};
}

std::vector<EncodingCase> EncodingCases() {
  const std::string text300(300, 'x');
  // Parentheses matter here: they ask for 300 copies of one value, where braces would list
  // elements.
  AccessoiryList many(300, systemconfig::Scanner);
  // A count above 255 uses the second length byte: 0x2c + 0x01 * 256 = 300. With four bytes for
  // each element the whole list comes to 4 + 300 * 4 = 1204 bytes.
  Bytes manyBytes = {0x2c, 0x01, 0, 0};
  for (int i = 0; i < 300; ++i) {
    manyBytes.insert(manyBytes.end(), {6, 0, 0, 0});
  }
  // The bytes within the time and within the code all differ, so a swapped or dropped byte shows.
  // This message takes 8 for the time, 1 for the severity, 4 for the code, 4 + 3 for the source
  // and 4 + 1 for the text: 25 bytes, or 29 with the list's count in front.
  const auto message = MakeLogMessage(0x0102030405060708, logmonitor::Severity::Warning, "src", 0x11223344, "t");
  // Enum elements travel as four-byte signed numbers and are not checked against the enumerators:
  // -2 becomes 0xfe, 0xff, 0xff, 0xff and must come back as -2. String lengths count bytes, zeros
  // included. The second message of the last row is a default one, and its severity byte is 1, not
  // 0.
  return {
      Row<ulogi::UiActionMarshaller>("empty ui action", ulogi::UiAction(), {0, 0, 0, 0}),
      Row<ulogi::UiActionMarshaller>("ui action", ulogi::UiAction("Print"), {5, 0, 0, 0, 'P', 'r', 'i', 'n', 't'}),
      Row<ulogi::UiActionMarshaller>("ui action with zero and high bytes", ulogi::UiAction("a\0\xff"s),
                                     {3, 0, 0, 0, 'a', 0, 0xff}),
      Row<ulogi::InstallationInformationMarshaller>("empty installation information",
                                                    ulogi::InstallationInformation(), {0, 0, 0, 0}),
      Row<ulogi::InstallationInformationMarshaller>("installation information of 300 bytes",
                                                    ulogi::InstallationInformation(text300),
                                                    Join({{0x2c, 0x01, 0, 0}, Bytes(300, 'x')})),
      Row<ulogi::WorkflowInformationMarshaller>("workflow information", ulogi::WorkflowInformation("job 7"),
                                                {5, 0, 0, 0, 'j', 'o', 'b', ' ', '7'}),
      Row<ulogi::AccessoiryListMarshaller>("empty accessories", AccessoiryList{}, {0, 0, 0, 0}),
      Row<ulogi::AccessoiryListMarshaller>("two accessories in order",
                                           AccessoiryList{systemconfig::Stacker, systemconfig::Finisher},
                                           {2, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}),
      Row<ulogi::AccessoiryListMarshaller>("accessory outside the enumerators",
                                           AccessoiryList{static_cast<systemconfig::ModuleType>(-2)},
                                           {1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff}),
      Row<ulogi::AccessoiryListMarshaller>("300 accessories", many, manyBytes),
      Row<ulogi::LicenseListMarshaller>("empty licences", LicenseList{}, {0, 0, 0, 0}),
      Row<ulogi::LicenseListMarshaller>(
          "licences with a duplicate", LicenseList{licenses::Stapling, licenses::SecurePrinting, licenses::Stapling},
          {3, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0}),
      Row<ulogi::ProductInformationListMarshaller>("empty product information", ProductInformationList{},
                                                   {0, 0, 0, 0}),
      Row<ulogi::ProductInformationListMarshaller>("product information", ProductInformationList{"v1", ""},
                                                   {2, 0, 0, 0, 2, 0, 0, 0, 'v', '1', 0, 0, 0, 0}),
      Row<ulogi::SettingsListMarshaller>("settings, same bytes as product information", SettingsList{"v1", ""},
                                         {2, 0, 0, 0, 2, 0, 0, 0, 'v', '1', 0, 0, 0, 0}),
      Row<ulogi::SettingsListMarshaller>("setting with zero byte", SettingsList{"a\0b"s},
                                         {1, 0, 0, 0, 3, 0, 0, 0, 'a', 0, 'b'}),
      Row<ulogi::LogListMarshaller>("empty log list", LogList{}, {0, 0, 0, 0}),
      Row<ulogi::LogListMarshaller>("one log message", LogList{message},
                                    {1, 0, 0, 0,                                     // count
                                     0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // time
                                     2,                                              // severity
                                     0x44, 0x33, 0x22, 0x11,                         // code
                                     3, 0, 0, 0, 's', 'r', 'c',                      // source
                                     1, 0, 0, 0, 't'}),                              // text
      Row<ulogi::LogListMarshaller>("two log messages", LogList{message, logmonitor::LogMessage{}},
                                    Join({{2, 0, 0, 0},
                                          {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 2, 0x44, 0x33, 0x22, 0x11},
                                          Str("src"),
                                          Str("t"),
                                          {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
                                          Str(""),
                                          Str("")})),
  };
}

TEST(ValueMarshallers, EncodeEveryKindToExactBytesAndDecodeThemBack) {
  for (const EncodingCase& c : EncodingCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encode(), c.expected);
    // Decoding starts from the expected bytes and not from what Encode produced, so a mistake made
    // the same way in both directions cannot cancel itself out.
    EXPECT_TRUE(c.decodesBack(c.expected));
  }
}

TEST(ValueMarshallers, ValuesFollowOneAnotherInOneStream) {
  const ulogi::UiAction action("Start");
  const SettingsList settings = {"tray=1", "copies=3"};
  const ulogi::WorkflowInformation workflow("");
  const LicenseList licences = {licenses::JobAccounting};
  // The sizes must simply add up, with no padding between values: 4 + 5 for the action, 4 + 10 +
  // 12 for the settings, 4 for the empty workflow text and 4 + 4 for the licence, 47 bytes in all.
  const int size = ulogi::UiActionMarshaller::SizeOf(action) + ulogi::SettingsListMarshaller::SizeOf(settings) +
                   ulogi::WorkflowInformationMarshaller::SizeOf(workflow) +
                   ulogi::LicenseListMarshaller::SizeOf(licences);
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  ulogi::UiActionMarshaller::Encode(stream, action, nullptr, nullptr);
  ulogi::SettingsListMarshaller::Encode(stream, settings, nullptr, nullptr);
  ulogi::WorkflowInformationMarshaller::Encode(stream, workflow, nullptr, nullptr);
  ulogi::LicenseListMarshaller::Encode(stream, licences, nullptr, nullptr);
  EXPECT_EQ(stream->Written(), static_cast<unsigned>(size));

  // Nothing on the wire names the kind of a value, so the reads have to follow the order of the
  // writes. Reading keeps its own offset and begins at the first byte although the stream has just
  // been written to its end.
  EXPECT_EQ(ulogi::UiActionMarshaller::Decode(stream, nullptr, nullptr), action);
  EXPECT_EQ(ulogi::SettingsListMarshaller::Decode(stream, nullptr, nullptr), settings);
  EXPECT_EQ(ulogi::WorkflowInformationMarshaller::Decode(stream, nullptr, nullptr), workflow);
  EXPECT_EQ(ulogi::LicenseListMarshaller::Decode(stream, nullptr, nullptr), licences);
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST(ValueMarshallers, StringListsCannotBeToldApartOnTheWire) {
  // The strings cover an empty one, one with a zero byte inside and one whose length needs two
  // bytes. The space after \0 keeps the 7 from being read as part of the octal escape.
  const std::vector<std::string> strings = {"", "model", "serial\0 7"s, std::string(1000, 'q')};
  const ProductInformationList product(strings.begin(), strings.end());
  const SettingsList settings(strings.begin(), strings.end());
  const Bytes bytes = Encoded<ulogi::ProductInformationListMarshaller>(product);
  EXPECT_EQ(Encoded<ulogi::SettingsListMarshaller>(settings), bytes);
  auto stream = StreamOf(bytes);
  // Bytes written from product information decode as settings without an error. A receiver
  // therefore has to know from the context which of the two lists it is reading.
  EXPECT_EQ(ulogi::SettingsListMarshaller::Decode(stream, nullptr, nullptr), settings);
}

TEST(ValueMarshallers, EncodeAppendsAfterWhatIsAlreadyWritten) {
  // Room for exactly the two header bytes, the count and one element. An Encode that started again
  // at offset zero would overwrite the header, and the final comparison would show it.
  auto stream = std::make_shared<ipc2::ByteStream>(2 + 4 + 4);
  const unsigned char header[2] = {0xaa, 0xbb};
  stream->Write(header, 2);
  ulogi::AccessoiryListMarshaller::Encode(stream, AccessoiryList{systemconfig::Inserter}, nullptr, nullptr);
  EXPECT_EQ(Bytes(stream->Data(), stream->Data() + stream->Written()), (Bytes{0xaa, 0xbb, 1, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(ValueMarshallers, EncodeIntoTooSmallStreamThrowsAndWritesNoElementPastIt) {
  // The list needs 4 + (4 + 2) + (4 + 1) = 15 bytes and the stream holds 11. The count and "ab"
  // fit in 10, so the failure comes at the second string, after part of the list has been written.
  auto stream = std::make_shared<ipc2::ByteStream>(4 + 4 + 3);
  const SettingsList settings = {"ab", "c"};
  EXPECT_THROW(ulogi::SettingsListMarshaller::Encode(stream, settings, nullptr, nullptr), ipc2::StreamError);
  // What is promised after the exception is just that the stream's end was respected. The bytes
  // already written are not taken back, so a stream that failed this way holds an incomplete
  // value.
  EXPECT_LE(stream->Written(), stream->Size());
}

// A count of zero or below is an empty list; nothing after it is read.
TEST(ValueMarshallers, CountOfZeroOrBelowDecodesEmptyAndStopsAfterTheCount) {
  struct Case {
    const char* name;
    Bytes count;
  };
  // The counts are signed and stored lowest byte first: 0, 0, 0, 0x80 is -2147483648, and 0x01, 0,
  // 0, 0xf0 is -268435455. Read as unsigned they would be huge counts instead of empty lists.
  const Case cases[] = {
      {"zero", {0, 0, 0, 0}},
      {"minus one", {0xff, 0xff, 0xff, 0xff}},
      {"smallest int", {0, 0, 0, 0x80}},
      {"large negative", {0x01, 0x00, 0x00, 0xf0}},
  };
  // What follows would be a valid element, so reading on would show.
  const Bytes trailing = {1, 0, 0, 0, 'z'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = Join({c.count, trailing});
    // Every list kind gets a stream of its own, since decoding moves the read offset. An offset of
    // 4 shows that the count was consumed and nothing more; for the settings the same is said
    // through the 5 trailing bytes still left of 9.
    auto accessories = StreamOf(bytes);
    EXPECT_TRUE(ulogi::AccessoiryListMarshaller::Decode(accessories, nullptr, nullptr).empty());
    EXPECT_EQ(accessories->ReadOffset(), 4u);
    auto licences = StreamOf(bytes);
    EXPECT_TRUE(ulogi::LicenseListMarshaller::Decode(licences, nullptr, nullptr).empty());
    EXPECT_EQ(licences->ReadOffset(), 4u);
    auto product = StreamOf(bytes);
    EXPECT_TRUE(ulogi::ProductInformationListMarshaller::Decode(product, nullptr, nullptr).empty());
    EXPECT_EQ(product->ReadOffset(), 4u);
    auto settings = StreamOf(bytes);
    EXPECT_TRUE(ulogi::SettingsListMarshaller::Decode(settings, nullptr, nullptr).empty());
    EXPECT_EQ(settings->Remaining(), static_cast<unsigned>(trailing.size()));
    auto log = StreamOf(bytes);
    EXPECT_TRUE(ulogi::LogListMarshaller::Decode(log, nullptr, nullptr).empty());
    EXPECT_EQ(log->ReadOffset(), 4u);
  }
}

using Decoder = std::function<void(std::shared_ptr<ipc2::ByteStream>)>;

// Hides the marshaller so that one table can hold decoders of different kinds. The decoded value
// is dropped, because the rows that use this are about the exception.
template <class Marshaller>
Decoder DecodeWith() {
  return [](std::shared_ptr<ipc2::ByteStream> stream) { Marshaller::Decode(std::move(stream), nullptr, nullptr); };
}

// Every damage ends in StreamError, inside the buffer (the sanitizer builds
// would show a read outside it). A count the bytes left cannot hold is
// refused before any element is decoded, so nothing is allocated from it.
TEST(ValueMarshallers, DamagedStreamsEndInStreamError) {
  // The smallest message with both strings non-empty: 8 + 1 + 4 + 5 + 5 = 23 bytes.
  const Bytes oneMessage = Join({Bytes(8, 0), {1}, Bytes(4, 0), Str("s"), Str("t")});
  struct Case {
    const char* name;
    Bytes bytes;
    Decoder decode;
    // True where the count alone shows that the stream is too short, judged by the least an
    // element can take. One licence needs 4 bytes, so with 3 left it is refused at the count. One
    // setting also needs at least 4, so with 6 left the count passes and the error comes from the
    // string's length.
    bool refusedAtCount;
  };
  // The huge counts also test the arithmetic of that check. 2147483647 elements of 4 bytes,
  // multiplied in 32 bits, would wrap to -4 and seem to fit; the product has to be formed in a
  // wider type. In the row with the second setting cut short, two strings need at least 8 bytes
  // and 11 are left, so the first is decoded before the error.
  const Case cases[] = {
      {"record length cut short", {5, 0}, DecodeWith<ulogi::UiActionMarshaller>(), false},
      {"record length past the end", {5, 0, 0, 0, 'a', 'b'}, DecodeWith<ulogi::InstallationInformationMarshaller>(),
       false},
      {"record length negative", {0xff, 0xff, 0xff, 0xff, 'a'}, DecodeWith<ulogi::WorkflowInformationMarshaller>(),
       false},
      {"record of no bytes", {}, DecodeWith<ulogi::UiActionMarshaller>(), false},
      {"count cut short", {1, 0, 0}, DecodeWith<ulogi::AccessoiryListMarshaller>(), false},
      {"three accessories, two present", {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0},
       DecodeWith<ulogi::AccessoiryListMarshaller>(), true},
      {"licence cut short", {1, 0, 0, 0, 1, 0, 0}, DecodeWith<ulogi::LicenseListMarshaller>(), true},
      {"largest count, one licence", {0xff, 0xff, 0xff, 0x7f, 1, 0, 0, 0}, DecodeWith<ulogi::LicenseListMarshaller>(),
       true},
      {"setting length past the end", {1, 0, 0, 0, 5, 0, 0, 0, 'a', 'b'}, DecodeWith<ulogi::SettingsListMarshaller>(),
       false},
      {"second setting cut short", Join({{2, 0, 0, 0}, Str("ab"), {5, 0, 0, 0, 'x'}}),
       DecodeWith<ulogi::SettingsListMarshaller>(), false},
      {"setting length negative", {1, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff},
       DecodeWith<ulogi::ProductInformationListMarshaller>(), false},
      {"two billion strings in a short stream", Join({{0x00, 0x94, 0x35, 0x77}, Str("a")}),
       DecodeWith<ulogi::ProductInformationListMarshaller>(), true},
      {"thousand messages, one present", Join({{0xe8, 0x03, 0, 0}, oneMessage}), DecodeWith<ulogi::LogListMarshaller>(),
       true},
      {"second message's source past the end",
       Join({{2, 0, 0, 0}, oneMessage, Bytes(8, 0), {0}, Bytes(4, 0), {100, 0, 0, 0}, Bytes(6, 'x')}),
       DecodeWith<ulogi::LogListMarshaller>(), false},
      {"message with unknown severity", Join({{1, 0, 0, 0}, Bytes(8, 0), {9}, Bytes(4, 0), Str(""), Str("")}),
       DecodeWith<ulogi::LogListMarshaller>(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = StreamOf(c.bytes);
    // The decoder gets its own reference to the stream, so the read offset can still be examined
    // here after the exception.
    EXPECT_THROW(c.decode(stream), ipc2::StreamError);
    EXPECT_LE(stream->ReadOffset(), stream->Written());
    if (c.refusedAtCount) {
      // Offset 4 means that the count was read and no element after it. Rows without the flag may
      // fail at other offsets, so they get just the bound above.
      EXPECT_EQ(stream->ReadOffset(), 4u) << "elements were read for a count the stream cannot hold";
    }
  }
}

// The log list hands the caller's broker set on as its logmonitor part; the
// other marshallers ignore it.
TEST(ValueMarshallers, AcceptAFullBrokerSet) {
  // Elsewhere in these tests the broker argument is null. Here a set exists but nothing in it has
  // been filled in, and the values must come back the same as without one.
  const auto brokers = std::make_shared<ulogi::InterfaceBrokers>();
  const LogList log = {MakeLogMessage(5, logmonitor::Severity::Error, "fuser", 12, "too hot")};
  const ulogi::UiAction action("Cancel");
  const int size = ulogi::LogListMarshaller::SizeOf(log) + ulogi::UiActionMarshaller::SizeOf(action);
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  // One stream carries both values, so the log list, which passes the set on, must still leave the
  // read offset exactly where the action begins.
  ulogi::LogListMarshaller::Encode(stream, log, nullptr, brokers);
  ulogi::UiActionMarshaller::Encode(stream, action, nullptr, brokers);
  EXPECT_EQ(ulogi::LogListMarshaller::Decode(stream, nullptr, brokers), log);
  EXPECT_EQ(ulogi::UiActionMarshaller::Decode(stream, nullptr, brokers), action);
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST(ValueMarshallers, RefusedCountSaysWhatWasExpectedAndWhatCame) {
  // Four bytes of count and six more. A string takes at least its four-byte length, so ten of them
  // need 10 * 4 = 40 bytes, the figure in the message.
  auto stream = StreamOf({10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // Caught by hand because the text is what matters here. The FAIL line is reached when nothing
  // was thrown, and an exception of another type leaves the test and is reported as a failure.
  try {
    ulogi::SettingsListMarshaller::Decode(stream, nullptr, nullptr);
    FAIL() << "a count of 10 over 6 bytes was accepted";
  } catch (const ipc2::StreamError& error) {
    EXPECT_EQ(std::string(error.what()),
              "decoding a SettingsList: a count of 10 needs at least 40 more bytes, but 6 are left");
  }
}

TEST(ValueMarshallers, DecodeReadsOnlyItsOwnBytes) {
  // One accessory of value 2, followed by two bytes that belong to something else. The count check
  // asks for at least enough bytes, so a surplus is no error, and it must stay unread for whoever
  // decodes next: 10 - 8 = 2 bytes remain.
  const Bytes bytes = {1, 0, 0, 0, 2, 0, 0, 0, 0xde, 0xad};
  auto stream = StreamOf(bytes);
  EXPECT_EQ(ulogi::AccessoiryListMarshaller::Decode(stream, nullptr, nullptr), AccessoiryList{systemconfig::Stacker});
  EXPECT_EQ(stream->Remaining(), 2u);
}

}  // namespace
