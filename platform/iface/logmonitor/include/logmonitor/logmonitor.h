// The logmonitor interface module: the LogMessage value, its text form and
// marshaller, and the module's broker and broker aggregate (which shares the
// datetime one).
//
// Wire form of a LogMessage, in this order:
//   time      8 bytes, as DateTimeMarshaller writes it
//   severity  1 byte (Debug 0 .. Fatal 5); any other byte fails to decode
//   code      4 bytes, as ipc2::IntMarshaller writes it
//   source    as ipc2::StringMarshaller writes it
//   text      as ipc2::StringMarshaller writes it
// Text form, one line: <time> <severity> <source> <code> <text>.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <datetime/datetime.h>
#include <ipc2/ipc2.h>
#include <logmonitor/export.h>

namespace vorn::iface::logmonitor {

namespace ipc2 = vorn::proglibs::ipc2;

enum class Severity : unsigned char { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4, Fatal = 5 };

// "Debug" .. "Fatal"; Severity(<n>) for any other value.
LOGMONITOR_EXPORT std::string SeverityText(Severity value);
// The severity of a name ("Debug" .. "Fatal"); false when `text` names none.
LOGMONITOR_EXPORT bool ParseSeverity(const std::string& text, Severity* value);
LOGMONITOR_EXPORT std::ostream& operator<<(std::ostream& os, Severity value);

// One log message; a value type.
struct LOGMONITOR_EXPORT LogMessage {
  datetime::DateTime time;
  Severity severity = Severity::Info;
  std::string source;
  int code = 0;
  std::string text;
};

LOGMONITOR_EXPORT bool operator==(const LogMessage& a, const LogMessage& b);
LOGMONITOR_EXPORT bool operator!=(const LogMessage& a, const LogMessage& b);
LOGMONITOR_EXPORT std::ostream& operator<<(std::ostream& os, const LogMessage& value);

class LOGMONITOR_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
};

struct LOGMONITOR_EXPORT InterfaceBrokers : virtual datetime::InterfaceBrokers {
  InterfaceBrokers();
  ~InterfaceBrokers() override;
  std::unique_ptr<InterfaceBroker> logmonitorBroker;
};

class LOGMONITOR_EXPORT LogMessageMarshaller {
 public:
  static int SizeOf(const LogMessage& value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, const LogMessage& value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  // Throws ipc2::StreamError for a short stream or a severity byte outside
  // the enumerators.
  static LogMessage Decode(std::shared_ptr<ipc2::ByteStream> stream,
                           std::shared_ptr<ipc2::ConnectionHandler> handler,
                           std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace vorn::iface::logmonitor
