#include <usagelog/report.h>

namespace usagelog {

bool operator==(const Report& a, const Report& b) {
  if (a.kind != b.kind) return false;
  switch (KindShape(a.kind)) {
    case ValueShape::None:
      return true;
    case ValueShape::Description:
      return a.description == b.description;
    case ValueShape::Strings:
      return a.strings == b.strings;
    case ValueShape::Numbers:
      return a.numbers == b.numbers;
    case ValueShape::Message:
      return a.message.time.microseconds == b.message.time.microseconds &&
             a.message.severity == b.message.severity && a.message.source == b.message.source &&
             a.message.code == b.message.code && a.message.text == b.message.text;
  }
  return false;
}

bool operator!=(const Report& a, const Report& b) { return !(a == b); }

}  // namespace usagelog
