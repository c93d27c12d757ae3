// The licenses interface module: the LicenseName enumeration of the
// printing system's licences, its text form and marshaller, and the module's
// broker and broker aggregate.
//
// Wire form of a LicenseName: 4 bytes, the int value, little-endian. Any int
// is kept as it is on decoding, also one outside the enumerators.
// Text form: the enumerator's name; any other value as LicenseName(<n>).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <ipc2/ipc2.h>
#include <licenses/export.h>

namespace vorn::iface::licenses {

namespace ipc2 = vorn::proglibs::ipc2;

enum LicenseName : int {
  ColorPrinting = 0,
  Stapling = 1,
  BookletMaking = 2,
  SecurePrinting = 3,
  JobAccounting = 4,
  Punching = 5,
  ScanToEmail = 6,
  MobilePrinting = 7,
};

// The enumerator's name, or LicenseName(<n>) for any other value.
LICENSES_EXPORT std::string LicenseNameText(LicenseName value);
// The value of an enumerator's name; false when `text` names none.
LICENSES_EXPORT bool ParseLicenseName(const std::string& text, LicenseName* value);
LICENSES_EXPORT std::ostream& operator<<(std::ostream& os, LicenseName value);

class LICENSES_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
};

struct LICENSES_EXPORT InterfaceBrokers {
  InterfaceBrokers();
  virtual ~InterfaceBrokers();
  std::unique_ptr<InterfaceBroker> licensesBroker;
};

class LICENSES_EXPORT LicenseNameMarshaller {
 public:
  static int SizeOf(LicenseName value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, LicenseName value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler);
  static LicenseName Decode(std::shared_ptr<ipc2::ByteStream> stream,
                            std::shared_ptr<ipc2::ConnectionHandler> handler);
};

}  // namespace vorn::iface::licenses
