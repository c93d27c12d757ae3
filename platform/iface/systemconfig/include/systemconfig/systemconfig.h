// The systemconfig interface module: the ModuleType enumeration of the
// controller's hardware modules, its text form and marshaller, and the
// module's broker and broker aggregate (which shares the licenses one).
//
// Wire form of a ModuleType: 4 bytes, the int value, little-endian. Any int
// is kept as it is on decoding, also one outside the enumerators.
// Text form: the enumerator's name; any other value as ModuleType(<n>).
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <ipc2/ipc2.h>
#include <licenses/licenses.h>
#include <systemconfig/export.h>

namespace vorn::iface::systemconfig {

namespace ipc2 = vorn::proglibs::ipc2;

enum ModuleType : int {
  InputTray = 0,
  HighCapacityFeeder = 1,
  Stacker = 2,
  Finisher = 3,
  Puncher = 4,
  BookletMaker = 5,
  Scanner = 6,
  Inserter = 7,
};

// The enumerator's name, or ModuleType(<n>) for any other value.
SYSTEMCONFIG_EXPORT std::string ModuleTypeText(ModuleType value);
// The value of an enumerator's name; false when `text` names none.
SYSTEMCONFIG_EXPORT bool ParseModuleType(const std::string& text, ModuleType* value);
SYSTEMCONFIG_EXPORT std::ostream& operator<<(std::ostream& os, ModuleType value);

class SYSTEMCONFIG_EXPORT InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
};

struct SYSTEMCONFIG_EXPORT InterfaceBrokers : virtual licenses::InterfaceBrokers {
  InterfaceBrokers();
  ~InterfaceBrokers() override;
  std::unique_ptr<InterfaceBroker> systemconfigBroker;
};

class SYSTEMCONFIG_EXPORT ModuleTypeMarshaller {
 public:
  static int SizeOf(ModuleType value);
  static void Encode(std::shared_ptr<ipc2::ByteStream> stream, ModuleType value,
                     std::shared_ptr<ipc2::ConnectionHandler> handler);
  static ModuleType Decode(std::shared_ptr<ipc2::ByteStream> stream,
                           std::shared_ptr<ipc2::ConnectionHandler> handler);
};

}  // namespace vorn::iface::systemconfig
