// The text forms: the five list insertions and every exported ToString
// instance.
#include <ulogi/lists.h>
#include <ulogi/tostring.h>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <logmonitor/logmonitor.h>
#include <ulogi/interfacebrokers.h>
#include <ulogi/iserversession.h>
#include <ulogi/iusagelogserver.h>

#include "log_messages.h"

namespace {

namespace ulogi = vorn::iface::ulogi;
namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;

using ulogi::AccessoiryList;
using ulogi::LicenseList;
using ulogi::ProductInformationList;
using ulogi::SettingsList;
using ulogi::ToString;

using namespace std::string_literals;

// The log list is a std vector, so its insertion is not found by argument
// lookup: callers name it, as here.
using ulogi::operator<<;

// The call names no namespace, so for the log vector the compiler has to find the insertion
// through the using-declaration above. That declaration must stay ahead of this template, because
// ordinary name lookup happens where the template is defined; argument lookup for such a vector
// searches std and logmonitor but not ulogi.
template <class T>
std::string Inserted(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

using ulogi_test::MakeLogMessage;

// Both texts are finished strings, computed while the table is being built. A conversion that
// throws therefore ends the test before its row's name is traced. A plain literal given as the
// expected text stops at its first zero byte, so rows with zeros need a string that carries its
// length.
struct TextCase {
  const char* name;
  std::string actual;
  std::string expected;
};

// The check is non-fatal, so one wrong row does not hide the rows after it. Strings are compared
// by length and content, which makes embedded zero bytes count.
void ExpectTexts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(ListText, WritesBracketsAndCommaSeparatedElements) {
  using systemconfig::ModuleType;
  using licenses::LicenseName;
  // The separator stands between elements, so two empty strings give "[, ]" while an empty list
  // gives "[]"; the comma is what tells them apart. For value 99 the expectation is built with
  // ModuleTypeText, so the row requires the list to use that function's text without fixing what
  // the text is.
  ExpectTexts({
      {"empty accessories", Inserted(AccessoiryList{}), "[]"},
      {"one accessory", Inserted(AccessoiryList{systemconfig::Stacker}), "[Stacker]"},
      {"accessories in order, duplicates kept",
       Inserted(AccessoiryList{systemconfig::Finisher, systemconfig::InputTray, systemconfig::Finisher}),
       "[Finisher, InputTray, Finisher]"},
      {"accessory outside the enumerators", Inserted(AccessoiryList{static_cast<ModuleType>(99)}),
       "[" + systemconfig::ModuleTypeText(static_cast<ModuleType>(99)) + "]"},
      {"empty licences", Inserted(LicenseList{}), "[]"},
      {"licences", Inserted(LicenseList{licenses::Stapling, licenses::SecurePrinting}),
       "[Stapling, SecurePrinting]"},
      {"empty product information", Inserted(ProductInformationList{}), "[]"},
      {"one product string", Inserted(ProductInformationList{"Model 7"}), "[Model 7]"},
      {"settings", Inserted(SettingsList{"duplex=on", "tray=2"}), "[duplex=on, tray=2]"},
      {"empty settings", Inserted(SettingsList{}), "[]"},
      {"two empty strings", Inserted(SettingsList{"", ""}), "[, ]"},
      {"empty log list", Inserted(std::vector<logmonitor::LogMessage>{}), "[]"},
  });
}

// The expected text is put together from the insertion of each single message, so this test pins
// down the brackets, separator and order, and a change in the message format itself does not break
// it.
TEST(ListText, LogListUsesTheMessagesOwnText) {
  const auto first = MakeLogMessage(1'700'000'000'000'000, logmonitor::Severity::Warning, "engine", 7, "paper low");
  // Zero time, a negative code and empty strings, so that a message with little to print still
  // takes its place in the list.
  const auto second = MakeLogMessage(0, logmonitor::Severity::Fatal, "", -1, "");
  const std::vector<logmonitor::LogMessage> list = {first, second};
  EXPECT_EQ(Inserted(list), "[" + Inserted(first) + ", " + Inserted(second) + "]");
  EXPECT_EQ(ToString(list), Inserted(list));
}

TEST(ListText, StringsAreNeitherQuotedNorEscaped) {
  // Two elements and three elements give the same "[a, b, c]". The text form is for reading and
  // cannot be parsed back into the list.
  EXPECT_EQ(Inserted(ProductInformationList{"a", "b, c"}), Inserted(ProductInformationList{"a", "b", "c"}));
  EXPECT_EQ(Inserted(SettingsList{"a", "b, c"}), "[a, b, c]");
  // The zero byte is appended as a character of its own. Written inside the plain literal, as
  // "\0end", it would end that operand at once and "end" would be lost.
  const std::string raw = "\"q\" \\ [x]\n\t\xff"s + '\0' + "end";
  EXPECT_EQ(Inserted(SettingsList{raw}), "[" + raw + "]");
  EXPECT_EQ(ToString(ProductInformationList{raw, ""}), "[" + raw + ", ]");
}

TEST(ListText, InsertionReturnsTheStreamAndAddsNothingElse) {
  std::ostringstream os;
  std::ostream& result = os << SettingsList{"x"};
  // Addresses are compared, since returning the very stream passed in is what lets the insertions
  // below be chained.
  EXPECT_EQ(&result, &os);
  os << AccessoiryList{} << LicenseList{} << ProductInformationList{"y"}
     << std::vector<logmonitor::LogMessage>{};
  EXPECT_EQ(os.str(), "[x][][][y][]");
}

// The expected texts are those of a stream with default flags. Doubles get six significant digits,
// so 100 stays "100", the square root of two becomes "1.41421", and one million, which needs seven
// digits, turns into "1e+06". Without boolalpha, true is "1".
TEST(ToString, WritesNumbersAndBytesAsAFreshStreamDoes) {
  // A stream writes an unsigned char as a character, so 65 gives "A" and not "65". The zero byte
  // likewise gives a string of length one, which is why its row expects "\0"s and not an empty
  // literal.
  const unsigned char letter = 65;
  const unsigned char zero = 0;
  const unsigned char high = 0xe9;
  ExpectTexts({
      {"byte as a character", ToString(letter), "A"},
      {"zero byte is one character", ToString(zero), "\0"s},
      {"high byte unchanged", ToString(high), "\xe9"},
      {"int zero", ToString(0), "0"},
      {"negative int", ToString(-42), "-42"},
      {"largest int", ToString(INT_MAX), "2147483647"},
      {"smallest int", ToString(INT_MIN), "-2147483648"},
      {"long long beyond int", ToString(1LL << 40), "1099511627776"},
      {"smallest long long", ToString(LLONG_MIN), "-9223372036854775808"},
      {"double 0.1", ToString(0.1), "0.1"},
      {"double 100", ToString(100.0), "100"},
      {"double one million", ToString(1e6), "1e+06"},
      {"double six digits", ToString(std::sqrt(2.0)), "1.41421"},
      {"negative double", ToString(-2.5), "-2.5"},
      {"true", ToString(true), "1"},
      {"false", ToString(false), "0"},
  });
}

TEST(ToString, ReturnsStringsAndRecordTextsWhole) {
  // The suffix keeps all four bytes, including the zero at the end; a conversion that went through
  // a C string would return just "a".
  const std::string withZeros = "a\0b\0"s;
  ExpectTexts({
      {"empty string", ToString(std::string()), ""},
      {"string with zeros", ToString(withZeros), withZeros},
      {"string with line end", ToString("x\ny"s), "x\ny"},
  });
  // The expectation is the record's own toString, so the row checks that ToString returns that
  // text whole, up to and including the trailing zero. The other two records are compared with
  // literal texts, where an empty description leaves nothing after the equals sign.
  const ulogi::InstallationInformation installation("site A\0"s);
  const ulogi::UiAction action("pressed Start");
  const ulogi::WorkflowInformation workflow("");
  ExpectTexts({
      {"installation information", ToString(installation), installation.toString()},
      {"ui action", ToString(action), "UiAction; description=pressed Start"},
      {"workflow information", ToString(workflow), "WorkflowInformation; description="},
  });
}

TEST(ToString, WritesListsInTheirTextForm) {
  ExpectTexts({
      {"accessories", ToString(AccessoiryList{systemconfig::Scanner, systemconfig::Puncher}), "[Scanner, Puncher]"},
      {"licences", ToString(LicenseList{licenses::ColorPrinting}), "[ColorPrinting]"},
      {"product information", ToString(ProductInformationList{"v1", "v2"}), "[v1, v2]"},
      {"settings", ToString(SettingsList{}), "[]"},
      {"log list", ToString(std::vector<logmonitor::LogMessage>{}), "[]"},
  });
}

// Exists to give the pointer test an object with an address; the calls do nothing because that
// test makes none.
class NullSession final : public ulogi::IServerSession {
 public:
  void notifyFirst() override {}
  void logMessage(const logmonitor::LogMessage&) override {}
  void logLicenses(const LicenseList&) override {}
  void logSettings(const SettingsList&) override {}
  void logAccessories(const AccessoiryList&) override {}
  void logProductInformation(const ProductInformationList&) override {}
  void logInstallationInformation(const ulogi::InstallationInformation&) override {}
  void logWorkflowInformation(const ulogi::WorkflowInformation&) override {}
  void logUiAction(const ulogi::UiAction&) override {}
  void notifyLast() override {}
};

// Serves the same purpose for the server interface. Registering yields a null session, so it
// cannot stand in for a server in tests that go on to use one.
class NullServer final : public ulogi::IUsagelogServer {
 public:
  std::shared_ptr<ulogi::IServerSession> registerClient(const std::string&) override { return nullptr; }
  void notifyServer() override {}
};

// How a pointer is printed is left to the library, so expected addresses are produced by the same
// stream insertion and not written as literals.
std::string AddressText(const void* address) {
  std::ostringstream os;
  os << address;
  return os.str();
}

// Only the address is written: not the owner count, not the object.
TEST(ToString, WritesTheAddressHeldByASharedPointer) {
  // The text for null differs between libraries too, so it is computed once and shared by the four
  // null rows.
  const std::string null = AddressText(nullptr);
  const auto session = std::make_shared<NullSession>();
  // The pointer is converted to the interface type, and the address it then holds is that of the
  // interface part of the object. The expectation makes the same conversion with a static_cast, so
  // the two agree even if that part does not start where the object does.
  const std::shared_ptr<ulogi::IServerSession> sessionRef = session;
  const std::shared_ptr<ulogi::IServerSession> sessionCopy = sessionRef;
  const std::shared_ptr<ulogi::IUsagelogServer> server = std::make_shared<NullServer>();
  const auto owner = std::make_shared<int>(0);
  // This pointer shares ownership of the int but holds a null address. It has an owner count above
  // zero, so a conversion that looked at ownership instead of the held address would fail here.
  const std::shared_ptr<ulogi::IServerSession> ownsButEmpty(owner, nullptr);
  const auto brokers = std::make_shared<ulogi::InterfaceBrokers>();
  ExpectTexts({
      {"session", ToString(sessionRef), AddressText(static_cast<const ulogi::IServerSession*>(session.get()))},
      {"session with two owners", ToString(sessionCopy), ToString(sessionRef)},
      {"server", ToString(server), AddressText(server.get())},
      {"broker set", ToString(brokers), AddressText(brokers.get())},
      {"empty session", ToString(std::shared_ptr<ulogi::IServerSession>()), null},
      {"empty server", ToString(std::shared_ptr<ulogi::IUsagelogServer>()), null},
      {"empty broker set", ToString(std::shared_ptr<ulogi::InterfaceBrokers>()), null},
      {"owning a null address", ToString(ownsButEmpty), null},
  });
}

}  // namespace
