/*
 * Turns a log message into stream bytes and back. SizeOf gives the byte count, Encode writes time,
 * severity, code, source and text, and Decode reads them in that same order. The three must change
 * together, since the fields carry no tags and a stream refuses writes past its capacity.
 */
#include <logmonitor/logmonitor.h>

#include <climits>
#include <cstdint>

namespace vorn::iface::logmonitor {

namespace {
constexpr unsigned kLastSeverity = static_cast<unsigned>(Severity::Fatal);
}  // namespace

int LogMessageMarshaller::SizeOf(const LogMessage& value) {
  // Summed in 64 bits so that two long strings cannot wrap an int before the check below. The
  // severity takes 1 byte and each string 4 bytes beyond its characters: source "ab" and text
  // "xyz" add 4 + 2 + 4 + 3 = 13.
  const std::int64_t size = std::int64_t{datetime::DateTimeMarshaller::SizeOf(value.time)} + 1 +
                            ipc2::IntMarshaller::SizeOf(value.code) + 4 +
                            static_cast<std::int64_t>(value.source.size()) + 4 +
                            static_cast<std::int64_t>(value.text.size());
  // A size that an int cannot hold would allocate a wrong message.
  if (size > INT_MAX) {
    throw ipc2::StreamError("LogMessageMarshaller::SizeOf: a message of " + std::to_string(size) +
                            " bytes does not fit a stream");
  }
  return static_cast<int>(size);
}

void LogMessageMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, const LogMessage& value,
                                  std::shared_ptr<ipc2::ConnectionHandler> handler,
                                  std::shared_ptr<InterfaceBrokers>) {
  datetime::DateTimeMarshaller::Encode(stream, value.time, handler);
  ipc2::ByteMarshaller::Encode(stream, static_cast<unsigned char>(value.severity), handler);
  ipc2::IntMarshaller::Encode(stream, value.code, handler);
  ipc2::StringMarshaller::Encode(stream, value.source, handler);
  ipc2::StringMarshaller::Encode(stream, value.text, handler);
}

LogMessage LogMessageMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                        std::shared_ptr<ipc2::ConnectionHandler> handler,
                                        std::shared_ptr<InterfaceBrokers>) {
  LogMessage value;
  value.time = datetime::DateTimeMarshaller::Decode(stream, handler);
  const unsigned char severity = ipc2::ByteMarshaller::Decode(stream, handler);
  // Checked before the cast, so a byte of 5 becomes Fatal while 6 throws and no message is
  // returned.
  if (severity > kLastSeverity) {
    throw ipc2::StreamError("LogMessageMarshaller::Decode: expected a severity byte 0..5 (Debug..Fatal), got " +
                            std::to_string(severity));
  }
  value.severity = static_cast<Severity>(severity);
  value.code = ipc2::IntMarshaller::Decode(stream, handler);
  value.source = ipc2::StringMarshaller::Decode(stream, handler);
  value.text = ipc2::StringMarshaller::Decode(stream, handler);
  return value;
}

}  // namespace vorn::iface::logmonitor
