// The datetime interface module: the DateTime value, its text form and its
// marshaller, and the module's broker and broker aggregate.
//
// DateTime is a point in time: UTC microseconds since the Unix epoch.
// Wire form: 8 bytes, the signed 64-bit microsecond count, little-endian.
// Text form: ISO 8601 with microseconds, e.g. 2026-12-22T17:32:06.123456Z.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>

#include <datetime/export.h>
#include <ipc2/ipc2.h>

namespace vorn::iface::datetime {

namespace ipc2 = vorn::proglibs::ipc2;

struct DATETIME_EXPORT DateTime {
  std::int64_t microseconds = 0;  // since 1970-01-01T00:00:00Z

  // The current UTC time.
  static DateTime now();
};

DATETIME_EXPORT bool operator==(const DateTime& a, const DateTime& b);
DATETIME_EXPORT bool operator!=(const DateTime& a, const DateTime& b);
DATETIME_EXPORT std::ostream& operator<<(std::ostream& os, const DateTime& value);

// The module's broker: the factories of its own interfaces (none are used by
// ulogi). Open for derivation.
class DATETIME_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
};

// The module's broker aggregate; owns its broker alone.
struct DATETIME_EXPORT InterfaceBrokers {
  InterfaceBrokers();
  virtual ~InterfaceBrokers();
  std::unique_ptr<InterfaceBroker> datetimeBroker;
};

class DATETIME_EXPORT DateTimeMarshaller {
 public:
  static int SizeOf(const DateTime& value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, const DateTime& value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler);
  static DateTime Decode(std::shared_ptr<ipc2::ByteStream> stream,
                         std::shared_ptr<ipc2::ConnectionHandler> handler);
};

}  // namespace vorn::iface::datetime
