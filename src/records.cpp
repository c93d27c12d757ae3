/*
 * Implements a record around one description string, as a template made concrete for three traits
 * types. The text sits in a separately allocated Impl that copying clones, so changing one record
 * leaves its copies alone. Moving takes the Impl away, and a record without one reads as having an
 * empty description. Comparing, ordering and printing follow that same rule, and the operators
 * rest on equals, lessThan and toString. The macro at the end instantiates the class and its
 * operators for use from other translation units.
 */
#include <ulogi/records.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace vorn::iface::ulogi {
namespace {

// Carries the description into a new Impl. Records reach this function through clone_, which
// copies take over from their source.
template <class Traits>
std::shared_ptr<DescriptionImpl<Traits>> CloneImpl(const DescriptionImpl<Traits>& impl) {
  return std::make_shared<DescriptionImpl<Traits>>(impl.description);
}

// What a record without an Impl (one moved from) reads as.
const std::string& EmptyDescription() {
  // Static, so that a reference to it outlives the call and DescriptionOf can return one in either
  // case.
  static const std::string empty;
  return empty;
}

// The reference lasts only as long as the Impl does, so it is for immediate use and not for
// keeping.
template <class Traits>
const std::string& DescriptionOf(const std::shared_ptr<DescriptionImpl<Traits>>& impl) {
  return impl ? impl->description : EmptyDescription();
}

// Lexicographic order of unsigned byte values; a proper prefix first.
bool BytesBefore(const std::string& a, const std::string& b) {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  // memcmp compares bytes as unsigned, so 0x80 sorts after 'z' whether or not char is signed.
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  // Length decides only when the common part is equal: "ab" comes before "abc", but "b" does not,
  // as its first byte already settles it.
  return order != 0 ? order < 0 : a.size() < b.size();
}

}  // namespace

template <class Traits>
DescriptionRecord<Traits>::DescriptionRecord() : clone_(&CloneImpl<Traits>), impl_(std::make_shared<Impl>()) {}

template <class Traits>
DescriptionRecord<Traits>::DescriptionRecord(std::string description)
    : clone_(&CloneImpl<Traits>), impl_(std::make_shared<Impl>(std::move(description))) {}

// The second initializer calls clone_, so clone_ must be declared before impl_ in the class:
// members are initialized in declaration order.
template <class Traits>
DescriptionRecord<Traits>::DescriptionRecord(const DescriptionRecord& other)
    : clone_(other.clone_), impl_(other.impl_ ? clone_(*other.impl_) : nullptr) {}

// The source keeps its clone_ and loses only its Impl, so it can still be read, copied and
// assigned to.
template <class Traits>
DescriptionRecord<Traits>::DescriptionRecord(DescriptionRecord&& other) noexcept
    : clone_(other.clone_), impl_(std::move(other.impl_)) {}

template <class Traits>
DescriptionRecord<Traits>::~DescriptionRecord() = default;

template <class Traits>
DescriptionRecord<Traits>& DescriptionRecord<Traits>::operator=(const DescriptionRecord& other) {
  if (this != &other) {
    // Cloned first, so a failed allocation leaves this record as it was.
    std::shared_ptr<Impl> copy = other.impl_ ? other.clone_(*other.impl_) : nullptr;
    clone_ = other.clone_;
    impl_ = std::move(copy);
  }
  return *this;
}

template <class Traits>
DescriptionRecord<Traits>& DescriptionRecord<Traits>::operator=(DescriptionRecord&& other) noexcept {
  // Without this test a self-move would empty impl_ and then move the empty pointer back, losing
  // the description.
  if (this != &other) {
    clone_ = other.clone_;
    // Keeps the old Impl until the end of the block, so it is released only once impl_ holds its
    // new value.
    std::shared_ptr<Impl> previous = std::move(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}

template <class Traits>
std::string DescriptionRecord<Traits>::getDescription() const {
  return DescriptionOf(impl_);
}

template <class Traits>
void DescriptionRecord<Traits>::setDescription(std::string description) {
  if (impl_) {
    impl_->description = std::move(description);
  } else {
    // A record that was moved from gets a new Impl here and is whole again.
    impl_ = std::make_shared<Impl>(std::move(description));
  }
}

template <class Traits>
bool DescriptionRecord<Traits>::equals(const DescriptionRecord& other) const {
  // A record that was moved from therefore equals one whose description is empty.
  return DescriptionOf(impl_) == DescriptionOf(other.impl_);
}

template <class Traits>
bool DescriptionRecord<Traits>::lessThan(const DescriptionRecord& other) const {
  return BytesBefore(DescriptionOf(impl_), DescriptionOf(other.impl_));
}

template <class Traits>
std::string DescriptionRecord<Traits>::toString() const {
  static constexpr char kSeparator[] = "; description=";
  const std::string& description = DescriptionOf(impl_);
  std::string text;
  // sizeof counts the closing zero of the separator, hence the 1 taken off; the reserved size is
  // then exactly the length of the result.
  text.reserve(std::strlen(Traits::kTypeName) + sizeof kSeparator - 1 + description.size());
  text.append(Traits::kTypeName).append(kSeparator).append(description);
  return text;
}

template <class Traits>
bool operator==(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  return a.equals(b);
}

template <class Traits>
bool operator!=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  return !a.equals(b);
}

template <class Traits>
bool operator<(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  return a.lessThan(b);
}

template <class Traits>
bool operator<=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  // The ordering operators all derive from lessThan. Negating it is valid because the order is
  // total: of two records neither precedes the other exactly when their bytes are equal, which is
  // also when equals holds.
  return !b.lessThan(a);
}

template <class Traits>
bool operator>(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  return b.lessThan(a);
}

template <class Traits>
bool operator>=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b) {
  return !a.lessThan(b);
}

template <class Traits>
std::ostream& operator<<(std::ostream& os, const DescriptionRecord<Traits>& record) {
  // Goes out as one string, so a field width set on the stream applies to the whole record.
  return os << record.toString();
}

// The header's extern declarations already give these instances their
// visibility; GCC warns about the attribute given again here, which Windows
// needs on the definition.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#define ULOGI_DEFINE_RECORD(Traits)                                                                         \
  template class ULOGI_EXPORT DescriptionRecord<Traits>;                                                    \
  template ULOGI_EXPORT bool operator==(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&); \
  template ULOGI_EXPORT bool operator!=(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&); \
  template ULOGI_EXPORT bool operator<(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&);  \
  template ULOGI_EXPORT bool operator<=(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&); \
  template ULOGI_EXPORT bool operator>(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&);  \
  template ULOGI_EXPORT bool operator>=(const DescriptionRecord<Traits>&, const DescriptionRecord<Traits>&); \
  template ULOGI_EXPORT std::ostream& operator<<(std::ostream&, const DescriptionRecord<Traits>&)

// A further traits type needs its own line here: the member bodies are in this source file, so
// uses elsewhere would otherwise fail to link.
ULOGI_DEFINE_RECORD(InstallationInformationTraits);
ULOGI_DEFINE_RECORD(UiActionTraits);
ULOGI_DEFINE_RECORD(WorkflowInformationTraits);
#pragma GCC diagnostic pop

}  // namespace vorn::iface::ulogi
