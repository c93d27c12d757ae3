// The three description records: equality and byte order, text form, deep
// copies, moves, self-assignment, and the record left behind by a move.
#include <ulogi/records.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using vorn::iface::ulogi::InstallationInformation;
using vorn::iface::ulogi::UiAction;
using vorn::iface::ulogi::WorkflowInformation;

using namespace std::string_literals;

// The primary template declares TypeName without defining it, so a record type added to
// RecordTypes also needs its own specialization below, or the link fails.
template <class Record>
class DescriptionRecordTest : public ::testing::Test {
 public:
  static std::string TypeName();
};
template <>
std::string DescriptionRecordTest<InstallationInformation>::TypeName() { return "InstallationInformation"; }
template <>
std::string DescriptionRecordTest<UiAction>::TypeName() { return "UiAction"; }
template <>
std::string DescriptionRecordTest<WorkflowInformation>::TypeName() { return "WorkflowInformation"; }

// GoogleTest calls GetName with the type's index, unused here, and puts the result in the test
// name, as in DescriptionRecordTest/UiAction.SortsLikeTheBytes.
struct RecordName {
  template <class Record>
  static std::string GetName(int) {
    return DescriptionRecordTest<Record>::TypeName();
  }
};

using RecordTypes = ::testing::Types<InstallationInformation, UiAction, WorkflowInformation>;
TYPED_TEST_SUITE(DescriptionRecordTest, RecordTypes, RecordName);

// Every comparison between a and b, both ways round, for a expected to order
// before, equal to, or after b.
enum class Order { Before, Equal, After };

// Derives each expected result from one Order. For After, less and equal are false and greater is
// true, so a <= b must be false and b.lessThan(a) true. For Equal, lessThan must be false both
// ways round.
template <class Record>
void ExpectOrder(const Record& a, const Record& b, Order order) {
  const bool less = order == Order::Before;
  const bool equal = order == Order::Equal;
  const bool greater = order == Order::After;
  EXPECT_EQ(a.equals(b), equal);
  EXPECT_EQ(b.equals(a), equal);
  EXPECT_EQ(a.lessThan(b), less);
  EXPECT_EQ(b.lessThan(a), greater);
  // The operators are checked apart from the named methods, so a disagreement between the two sets
  // shows up.
  EXPECT_EQ(a == b, equal);
  EXPECT_EQ(a != b, !equal);
  EXPECT_EQ(a < b, less);
  EXPECT_EQ(a <= b, !greater);
  EXPECT_EQ(a > b, greater);
  EXPECT_EQ(a >= b, !less);
}

// Each pair would come out wrong under some other comparison: signed chars would put 0x80 before
// 0x7f, C-string functions would stop at a zero byte, and comparing lengths first would put "abd"
// before "abc\xff", although d against c decides at the third byte.
TYPED_TEST(DescriptionRecordTest, OrdersByUnsignedBytesOverTheFullLength) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    // The place of a relative to b.
    Order order;
  };
  // The s suffix keeps zero bytes: "\0"s is one byte long, while a plain "\0" converted to
  // std::string would be empty.
  const Case cases[] = {
      {"both empty", "", "", Order::Equal},
      {"empty before anything", "", "a", Order::Before},
      {"empty before a zero byte", "", "\0"s, Order::Before},
      {"same text", "Staple job 12", "Staple job 12", Order::Equal},
      {"prefix before longer", "abc", "abcd", Order::Before},
      {"first difference decides over length", "abd", "abc\xff", Order::After},
      {"upper before lower case", "Z", "a", Order::Before},
      {"lower after upper case", "a", "B", Order::After},
      {"no case folding", "Print", "print", Order::Before},
      {"no trimming", "a", "a ", Order::Before},
      {"ASCII before 0x80", "\x7f", "\x80", Order::Before},
      {"0xff after every ASCII byte", "\xff", "z", Order::After},
      {"high bytes among themselves", "\x80", "\x81", Order::Before},
      {"embedded zero is not the end", "a\0b"s, "a", Order::After},
      {"embedded zero before later bytes", "a\0b"s, "a\0c"s, Order::Before},
      {"zero byte before any other byte", "a\0"s, "a\x01", Order::Before},
      {"equal with embedded zeros", "a\0b\0"s, "a\0b\0"s, Order::Equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOrder(TypeParam(c.a), TypeParam(c.b), c.order);
  }
}

// Runs operator< through std::sort, which also moves records about while sorting. "a\0" lands
// between "a" and "ab": it is longer than the first, and its zero byte is below b. The bytes 0x80
// and 0xe4 come after all the ASCII texts.
TYPED_TEST(DescriptionRecordTest, SortsLikeTheBytes) {
  std::vector<std::string> texts = {"b", "\xe4", "", "B", "ab", "a", "a\0"s, "\x80", "A"};
  std::vector<TypeParam> records(texts.begin(), texts.end());
  std::sort(records.begin(), records.end());
  const std::vector<std::string> expected = {"", "A", "B", "a", "a\0"s, "ab", "b", "\x80", "\xe4"};
  // An ASSERT, so that the loop does not index past the end when the sizes differ.
  ASSERT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].getDescription(), expected[i]) << "position " << i;
  }
}

// Text given to the constructor and text set on a default record must lead to equal records.
TYPED_TEST(DescriptionRecordTest, MadeFromTextEqualsDefaultGivenTheText) {
  TypeParam made("Duplex on");
  TypeParam set;
  set.setDescription("Duplex on");
  ExpectOrder(made, set, Order::Equal);
  EXPECT_EQ(set.getDescription(), "Duplex on");
}

TYPED_TEST(DescriptionRecordTest, WritesTypeNameAndDescriptionVerbatim) {
  // this-> is needed because TypeName comes from a base class that depends on the type parameter.
  const std::string prefix = this->TypeName() + "; description=";
  struct Case {
    const char* name;
    std::string description;
  };
  // The description is expected without quoting or escaping, so the text "x; description=y" in a
  // UiAction gives "UiAction; description=x; description=y".
  const Case cases[] = {
      {"empty", ""},
      {"plain", "Tray 2 selected"},
      {"the separator itself", "x; description=y"},
      {"quotes, brackets and line end", "\"[a]\"\n"},
      {"embedded zero and high bytes", "a\0b\xff"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TypeParam record(c.description);
    EXPECT_EQ(record.toString(), prefix + c.description);
    std::ostringstream os;
    os << record;
    EXPECT_EQ(os.str(), prefix + c.description);
  }
  EXPECT_EQ(TypeParam().toString(), prefix);
}

// Padding must apply to the whole text. For UiAction the text has 24 characters, so width 27 puts
// three stars in front. Inserting the type name separately would pad those 8 characters to 27,
// giving 19 stars.
TYPED_TEST(DescriptionRecordTest, InsertionPadsTheTextAsAWhole) {
  const TypeParam record("ab");
  const std::string text = record.toString();
  std::ostringstream right;
  right << std::setw(static_cast<int>(text.size()) + 3) << std::setfill('*') << record << "|";
  EXPECT_EQ(right.str(), "***" + text + "|");
  std::ostringstream left;
  // This new stream still has the default fill, so two spaces follow the text.
  left << std::left << std::setw(static_cast<int>(text.size()) + 2) << record << "|";
  EXPECT_EQ(left.str(), text + "  |");
  // The width is used up by the one insertion.
  EXPECT_EQ(left.width(), 0);
}

// Changes each of the three records in turn and rereads the other two; a description shared
// between any of them would show as a change in the wrong record.
TYPED_TEST(DescriptionRecordTest, CopiesAreIndependent) {
  TypeParam original("first");
  TypeParam constructed(original);
  TypeParam assigned("other");
  assigned = original;
  EXPECT_EQ(constructed, original);
  EXPECT_EQ(assigned, original);

  constructed.setDescription("changed copy");
  EXPECT_EQ(original.getDescription(), "first");
  EXPECT_EQ(assigned.getDescription(), "first");

  original.setDescription("changed original");
  EXPECT_EQ(constructed.getDescription(), "changed copy");
  EXPECT_EQ(assigned.getDescription(), "first");

  assigned.setDescription("changed assigned");
  EXPECT_EQ(original.getDescription(), "changed original");
  EXPECT_EQ(constructed.getDescription(), "changed copy");
}

// The text is six bytes and starts with a zero. A copy made as a C string would come out empty,
// which the last check rules out.
TYPED_TEST(DescriptionRecordTest, CopyKeepsEmbeddedZeros) {
  const std::string text = "\0a\0\0b\0"s;
  const TypeParam original(text);
  const TypeParam copy(original);
  EXPECT_EQ(copy.getDescription(), text);
  EXPECT_EQ(copy.getDescription().size(), 6u);
  EXPECT_NE(copy, TypeParam(""));
}

// An assignment that gave up its own description before reading the source would lose "kept".
// Self-move must keep the text too, which is more than the standard library promises for its own
// types in general.
TYPED_TEST(DescriptionRecordTest, SelfAssignmentLeavesTheRecordUnchanged) {
  TypeParam record("kept");
  TypeParam& same = record;
  record = same;
  EXPECT_EQ(record.getDescription(), "kept");
  record = std::move(same);
  EXPECT_EQ(record.getDescription(), "kept");
  record.setDescription("still usable");
  EXPECT_EQ(record.getDescription(), "still usable");
}

TYPED_TEST(DescriptionRecordTest, MoveTakesTheDescription) {
  TypeParam source("moved text");
  TypeParam constructed(std::move(source));
  EXPECT_EQ(constructed.getDescription(), "moved text");

  TypeParam assigned("old");
  // constructed, filled by a move itself, is now the source, so the text passes through two moves.
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.getDescription(), "moved text");
}

// A record moved from has no description of its own; it must behave as the
// empty description in every operation, and become usable again.
TYPED_TEST(DescriptionRecordTest, MovedFromRecordBehavesAsEmpty) {
  const std::string prefix = this->TypeName() + "; description=";
  TypeParam byConstruction("a");
  TypeParam keep(std::move(byConstruction));
  TypeParam byAssignment("b");
  // keep held "a" and now takes "b", leaving both sources moved from, one by each kind of move.
  keep = std::move(byAssignment);

  for (TypeParam* moved : {&byConstruction, &byAssignment}) {
    SCOPED_TRACE(moved == &byConstruction ? "moved by construction" : "moved by assignment");
    // Read through a const reference, so the checks below cannot give the record a new
    // description.
    const TypeParam& record = *moved;
    EXPECT_EQ(record.getDescription(), "");
    EXPECT_EQ(record.toString(), prefix);
    std::ostringstream os;
    os << record;
    EXPECT_EQ(os.str(), prefix);
    ExpectOrder(record, TypeParam(), Order::Equal);
    // Here both sides are moved from, while the line above has one on one side.
    ExpectOrder(record, record, Order::Equal);
    ExpectOrder(record, TypeParam("x"), Order::Before);
    // Even a single zero byte is longer than an empty description, so the moved-from record orders
    // first.
    ExpectOrder(record, TypeParam("\0"s), Order::Before);
  }
  EXPECT_EQ(keep.getDescription(), "b");
}

// Starts from one moved-from record and passes its empty state through copy and move, by
// construction and by assignment. The targets "x" and "y" must lose their old text. Each record is
// then given a description again, by setDescription or by assignment.
TYPED_TEST(DescriptionRecordTest, CopiesAndMovesOfMovedFromRecordAreEmptyAndUsable) {
  TypeParam source("a");
  TypeParam taken(std::move(source));

  TypeParam copied(source);
  TypeParam copyAssigned("x");
  copyAssigned = source;
  TypeParam moved(std::move(copied));
  TypeParam moveAssigned("y");
  moveAssigned = std::move(copyAssigned);

  // All five are empty here: source, copied and copyAssigned were moved from, and moved and
  // moveAssigned received an empty state.
  for (TypeParam* record : {&source, &copied, &copyAssigned, &moved, &moveAssigned}) {
    EXPECT_EQ(record->getDescription(), "");
    EXPECT_EQ(*record, TypeParam());
  }
  // Self-assignment of an empty one stays empty and safe.
  TypeParam& same = moved;
  moved = same;
  moved = std::move(same);
  EXPECT_EQ(moved.getDescription(), "");

  // setDescription gives each its own new description.
  source.setDescription("s");
  copied.setDescription("c");
  moved.setDescription("m");
  EXPECT_EQ(source.getDescription(), "s");
  EXPECT_EQ(copied.getDescription(), "c");
  EXPECT_EQ(moved.getDescription(), "m");
  // copyAssigned was given nothing, so it must still be empty after the other three were set.
  EXPECT_EQ(copyAssigned.getDescription(), "");
  EXPECT_EQ(taken.getDescription(), "a");

  // A copy made after setDescription is a deep copy again.
  TypeParam copyOfRevived(source);
  // Changing the copy must leave source at "s".
  copyOfRevived.setDescription("t");
  EXPECT_EQ(source.getDescription(), "s");

  // Assigning a record with a description makes it usable with that one.
  copyAssigned = taken;
  EXPECT_EQ(copyAssigned.getDescription(), "a");
  // The temporary selects move assignment, where the line for copyAssigned used a copy.
  moveAssigned = TypeParam("z");
  EXPECT_EQ(moveAssigned.getDescription(), "z");
}

// Spells out the full text for each type, independently of the fixture's TypeName, from which the
// typed tests build their expected prefix.
TEST(DescriptionRecord, EachRecordWritesItsOwnTypeName) {
  EXPECT_EQ(InstallationInformation("d").toString(), "InstallationInformation; description=d");
  EXPECT_EQ(UiAction("d").toString(), "UiAction; description=d");
  EXPECT_EQ(WorkflowInformation("d").toString(), "WorkflowInformation; description=d");
}

}  // namespace
