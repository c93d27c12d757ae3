/*
 * Pins down the byte format of four marshallers and how they handle short or damaged input. Codec
 * gives them one shape, and the Encode and Decode helpers run them on in-memory streams while
 * checking that sizes agree exactly. The tests compare values with literal bytes in both
 * directions, put several values into one stream, cut encodings short at every length, and alter
 * single bytes. Since the expected bytes are written out, a change made alike to encoder and
 * decoder still fails.
 */
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <datetime/datetime.h>
#include <gtest/gtest.h>
#include <ipc2/ipc2.h>
#include <licenses/licenses.h>
#include <logmonitor/logmonitor.h>
#include <systemconfig/systemconfig.h>

namespace {

namespace ipc2 = vorn::proglibs::ipc2;
using vorn::iface::datetime::DateTime;
using vorn::iface::datetime::DateTimeMarshaller;
using vorn::iface::licenses::LicenseName;
using vorn::iface::licenses::LicenseNameMarshaller;
using vorn::iface::logmonitor::LogMessage;
using vorn::iface::logmonitor::LogMessageMarshaller;
using vorn::iface::logmonitor::Severity;
using vorn::iface::systemconfig::ModuleType;
using vorn::iface::systemconfig::ModuleTypeMarshaller;
using Bytes = std::vector<std::uint8_t>;

// The four marshallers in one shape: the logmonitor one also takes brokers
// (unused by it; an empty pointer must do).
template <class M, class T>
struct Codec {
  static int SizeOf(const T& v) { return M::SizeOf(v); }
  static void Encode(std::shared_ptr<ipc2::ByteStream> s, const T& v) { M::Encode(std::move(s), v, nullptr); }
  static T Decode(std::shared_ptr<ipc2::ByteStream> s) { return M::Decode(std::move(s), nullptr); }
};
// Needed because the primary template passes one trailing null argument, while this marshaller's
// Encode and Decode take two.
template <>
struct Codec<LogMessageMarshaller, LogMessage> {
  static int SizeOf(const LogMessage& v) { return LogMessageMarshaller::SizeOf(v); }
  static void Encode(std::shared_ptr<ipc2::ByteStream> s, const LogMessage& v) {
    LogMessageMarshaller::Encode(std::move(s), v, nullptr, nullptr);
  }
  static LogMessage Decode(std::shared_ptr<ipc2::ByteStream> s) {
    return LogMessageMarshaller::Decode(std::move(s), nullptr, nullptr);
  }
};

using DateTimeCodec = Codec<DateTimeMarshaller, DateTime>;
using LicenseNameCodec = Codec<LicenseNameMarshaller, LicenseName>;
using ModuleTypeCodec = Codec<ModuleTypeMarshaller, ModuleType>;
using LogMessageCodec = Codec<LogMessageMarshaller, LogMessage>;

// Encodes into a stream of exactly SizeOf bytes (a larger write throws), and
// checks that SizeOf was used up.
template <class C, class T>
Bytes Encode(const T& value) {
  const int size = C::SizeOf(value);
  // With no spare room, a SizeOf that is too small makes the write throw. One that is too large is
  // caught by the comparison of Written below.
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  C::Encode(stream, value);
  EXPECT_EQ(stream->Written(), static_cast<unsigned>(size)) << "SizeOf differs from the bytes written";
  return Bytes(stream->Data(), stream->Data() + stream->Written());
}

template <class C>
auto Decode(const Bytes& bytes) {
  auto stream = std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
  auto value = C::Decode(stream);
  // Catches a decoder that stops early even though the value it returns looks right.
  EXPECT_EQ(stream->Remaining(), 0u) << "decoding left bytes unread";
  return value;
}

template <class C, class T>
struct ByteCase {
  const char* name;
  T value;
  Bytes bytes;
};

// Each value encodes to exactly its bytes, and the bytes decode to the value.
template <class C, class T>
void CheckByteCases(const std::vector<ByteCase<C, T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two directions are checked separately against the literal bytes, so errors that cancel
    // out in a round trip still show.
    EXPECT_EQ(Encode<C>(c.value), c.bytes);
    EXPECT_TRUE(Decode<C>(c.bytes) == c.value);
  }
}

// Every prefix shorter than the whole encoding fails with StreamError.
void CheckShortStreams(const Bytes& whole, const std::function<void(std::shared_ptr<ipc2::ByteStream>)>& decode) {
  // Starts at 0, so the empty stream is covered, and stops one byte before the whole, which would
  // decode.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE("first " + std::to_string(length) + " of " + std::to_string(whole.size()) + " bytes");
    auto stream = std::make_shared<ipc2::ByteStream>(whole.data(), static_cast<unsigned>(length));
    EXPECT_THROW(decode(stream), ipc2::StreamError);
  }
}

// Takes source before code, whereas the encoding has code before source, so the arguments do not
// follow the byte order in the tables below.
LogMessage Message(std::int64_t micros, Severity severity, std::string source, int code, std::string text) {
  LogMessage m;
  m.time = DateTime{micros};
  m.severity = severity;
  m.source = std::move(source);
  m.code = code;
  m.text = std::move(text);
  return m;
}

TEST(SiblingMarshallers, DateTimeIsEightLittleEndianBytes) {
  // The byte order case has a different value in every byte, so any swap shows: the lowest byte,
  // 8, comes first. The lowest and highest values differ from 0 and -1 only in the sign bit, in
  // the last byte.
  CheckByteCases<DateTimeCodec, DateTime>({
      {"epoch", DateTime{0}, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"one microsecond", DateTime{1}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {"byte order", DateTime{0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"before the epoch", DateTime{-1}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"2026-12-22T17:32:06.123456Z", DateTime{1797960726123456}, {0xc0, 0x93, 0x66, 0x5a, 0x3c, 0x63, 0x06, 0x00}},
      {"lowest", DateTime{INT64_MIN}, {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"highest", DateTime{INT64_MAX}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  });
}

TEST(SiblingMarshallers, EnumerationsAreFourLittleEndianBytesAndKeepUnknownValues) {
  // Values outside the enumerators must survive unchanged instead of being refused: 999 is 0x3e7
  // and so becomes e7 03 00 00. Negative values are stored in two's complement.
  CheckByteCases<LicenseNameCodec, LicenseName>({
      {"first", vorn::iface::licenses::ColorPrinting, {0, 0, 0, 0}},
      {"last", vorn::iface::licenses::MobilePrinting, {7, 0, 0, 0}},
      {"just past the last", LicenseName(8), {8, 0, 0, 0}},
      {"unknown", LicenseName(999), {0xe7, 0x03, 0, 0}},
      {"negative", LicenseName(-1), {0xff, 0xff, 0xff, 0xff}},
      {"lowest", LicenseName(INT_MIN), {0, 0, 0, 0x80}},
      {"highest", LicenseName(INT_MAX), {0xff, 0xff, 0xff, 0x7f}},
  });
  CheckByteCases<ModuleTypeCodec, ModuleType>({
      {"first", vorn::iface::systemconfig::InputTray, {0, 0, 0, 0}},
      {"last", vorn::iface::systemconfig::Inserter, {7, 0, 0, 0}},
      {"unknown", ModuleType(256), {0, 1, 0, 0}},
      {"negative", ModuleType(-5), {0xfb, 0xff, 0xff, 0xff}},
      {"lowest", ModuleType(INT_MIN), {0, 0, 0, 0x80}},
  });
}

TEST(SiblingMarshallers, LogMessageIsTimeSeverityCodeSourceText) {
  // Strings are a four-byte length followed by their bytes, with no terminator, so a zero byte
  // inside is plain data: x, 0, y has length 3. The code 11504 is 0x2cf0 and is stored as f0 2c 00
  // 00.
  CheckByteCases<LogMessageCodec, LogMessage>({
      {"small",
       Message(1, Severity::Warning, "ab", -2, ""),
       {1, 0, 0, 0, 0, 0, 0, 0,       // time
        2,                            // severity
        0xfe, 0xff, 0xff, 0xff,       // code
        2, 0, 0, 0, 'a', 'b',         // source
        0, 0, 0, 0}},                 // text
      {"fatal with embedded zero",
       Message(-1, Severity::Fatal, "", 11504, std::string("x\0y", 3)),
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        5,
        0xf0, 0x2c, 0, 0,
        0, 0, 0, 0,
        3, 0, 0, 0, 'x', 0, 'y'}},
      {"debug",
       Message(0x0100, Severity::Debug, "s", 0, "t\n"),
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 's', 2, 0, 0, 0, 't', '\n'}},
  });
}

TEST(SiblingMarshallers, EveryValueRoundTripsAndValuesFollowEachOtherInOneStream) {
  // The lengths are chosen to need more than one byte (300) and more than two (70000). Text that
  // is not UTF-8 and text made of zero bytes have to come back as they were.
  const std::vector<LogMessage> messages = {
      Message(0, Severity::Debug, "", 0, ""),
      Message(INT64_MIN, Severity::Info, "printer", INT_MIN, "paper low"),
      Message(INT64_MAX, Severity::Critical, std::string(300, 's'), INT_MAX, std::string(70000, '\xff')),
      Message(-123456789, Severity::Error, "caf\xc3\xa9", -1, std::string("\0\0", 2)),
  };
  for (const LogMessage& m : messages) {
    // Shortened so that the source of 300 characters does not flood the output.
    SCOPED_TRACE(m.source.substr(0, 20));
    // The fixed part is 21 bytes, which is the whole size of the first message with its empty
    // strings. The second adds 7 and 9 and comes to 37.
    EXPECT_EQ(LogMessageCodec::SizeOf(m),
              static_cast<int>(8 + 1 + 4 + 4 + m.source.size() + 4 + m.text.size()));
    EXPECT_EQ(Decode<LogMessageCodec>(Encode<LogMessageCodec>(m)), m);
  }

  // Encode writes only its value at the write position, Decode reads only
  // its value at the read position.
  int size = 0;
  // A four-byte enumeration follows each message as a marker. A message decoder that reads too
  // much or too little would shift the marker, and -7 would come out wrong.
  for (const LogMessage& m : messages) size += LogMessageCodec::SizeOf(m) + LicenseNameCodec::SizeOf(LicenseName(-7));
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<unsigned>(size));
  for (const LogMessage& m : messages) {
    LogMessageCodec::Encode(stream, m);
    LicenseNameCodec::Encode(stream, LicenseName(-7));
  }
  ASSERT_EQ(stream->Written(), static_cast<unsigned>(size));
  for (const LogMessage& m : messages) {
    EXPECT_EQ(LogMessageCodec::Decode(stream), m);
    EXPECT_EQ(LicenseNameCodec::Decode(stream), LicenseName(-7));
  }
  EXPECT_EQ(stream->Remaining(), 0u);
}

TEST(SiblingMarshallers, ShortStreamsFailWithStreamError) {
  {
    SCOPED_TRACE("DateTime");
    // Eight bytes, so the prefixes of 0 to 7 bytes are tried.
    CheckShortStreams(Encode<DateTimeCodec>(DateTime{42}), [](auto s) { DateTimeCodec::Decode(s); });
  }
  {
    SCOPED_TRACE("LicenseName");
    CheckShortStreams(Encode<LicenseNameCodec>(LicenseName(3)), [](auto s) { LicenseNameCodec::Decode(s); });
  }
  {
    SCOPED_TRACE("ModuleType");
    CheckShortStreams(Encode<ModuleTypeCodec>(ModuleType(3)), [](auto s) { ModuleTypeCodec::Decode(s); });
  }
  {
    SCOPED_TRACE("LogMessage");
    // The 28 bytes of this message, 21 fixed plus 3 and 4 of text, give 28 prefixes. They end at
    // and inside every field, the two lengths and strings included.
    CheckShortStreams(Encode<LogMessageCodec>(Message(5, Severity::Info, "src", 9, "text")),
                      [](auto s) { LogMessageCodec::Decode(s); });
  }
}

TEST(SiblingMarshallers, DamagedLogMessagesFailWithStreamError) {
  // Offsets used below: time 0 to 7, severity 8, code 9 to 12, source length 13 to 16, source 17
  // to 19, text length 20 to 23, text 24 to 27. Changing the strings moves whatever comes after
  // them.
  const Bytes good = Encode<LogMessageCodec>(Message(5, Severity::Info, "src", 9, "text"));
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t byte;
  };
  // Severity 5 is the highest accepted, so 6 is the first bad one. At offset 13 the length becomes
  // 240 with 11 bytes left, and at 16 the sign bit is set. At 20 it becomes 5 with only 4 bytes
  // left, one too many.
  const Case cases[] = {
      {"severity 6", 8, 6},
      {"severity 7", 8, 7},
      {"severity 0x80", 8, 0x80},
      {"severity 0xff", 8, 0xff},
      {"source length past the end", 13, 0xf0},
      {"negative source length", 16, 0x80},
      {"text length past the end", 20, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so exactly one byte differs from the good encoding.
    Bytes bytes = good;
    bytes[c.offset] = c.byte;
    auto stream = std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
    EXPECT_THROW(LogMessageCodec::Decode(stream), ipc2::StreamError);
  }

  Bytes bad = good;
  bad[8] = 9;
  auto stream = std::make_shared<ipc2::ByteStream>(bad.data(), static_cast<unsigned>(bad.size()));
  // Caught by hand because EXPECT_THROW does not give access to the message, which has to name the
  // field and show the value as a number, not as a raw character.
  try {
    LogMessageCodec::Decode(stream);
    FAIL() << "no StreamError";
  } catch (const ipc2::StreamError& e) {
    EXPECT_NE(std::string(e.what()).find("severity"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("got 9"), std::string::npos) << e.what();
  }
}

}  // namespace
