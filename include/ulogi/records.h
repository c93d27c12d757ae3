// The three description records of the usage-log interface:
// InstallationInformation, UiAction and WorkflowInformation.
//
// Each record is a value type carrying one free-text description (any bytes,
// embedded zeros included). Its state lives in a private Impl object that is
// cloned whenever the record is copied, so no two records ever share a
// description. The three records are one template, DescriptionRecord, over a
// traits type that names it; they differ only in that name, which toString
// writes.
//
// A record that has been moved from holds no Impl. Every operation on it is
// safe and behaves as on a record with the empty description;
// setDescription gives it a new Impl.
//
// Threading: const operations only read; a record being changed must not be
// used by another thread at the same time.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include <ulogi/export.h>

namespace vorn::iface::ulogi {

struct InstallationInformationTraits {
  static constexpr const char* kTypeName = "InstallationInformation";
};
struct UiActionTraits {
  static constexpr const char* kTypeName = "UiAction";
};
struct WorkflowInformationTraits {
  static constexpr const char* kTypeName = "WorkflowInformation";
};

// The private state of a record: its description. Made together with its
// ownership count in one allocation; owned by exactly one record.
template <class Traits>
class DescriptionImpl {
 public:
  DescriptionImpl() = default;
  explicit DescriptionImpl(std::string text) : description(std::move(text)) {}
  virtual ~DescriptionImpl() = default;

  std::string description;
};

template <class Traits>
class DescriptionRecord {
 public:
  using Impl = DescriptionImpl<Traits>;
  // Makes a new Impl holding a copy of the given one's description.
  using CloneFunction = std::shared_ptr<Impl> (*)(const Impl&);

  // The empty description.
  DescriptionRecord();
  DescriptionRecord(std::string description);  // NOLINT: a text is a record
  DescriptionRecord(const DescriptionRecord& other);
  DescriptionRecord(DescriptionRecord&& other) noexcept;
  ~DescriptionRecord();
  DescriptionRecord& operator=(const DescriptionRecord& other);
  DescriptionRecord& operator=(DescriptionRecord&& other) noexcept;

  // A copy of the description; empty for a moved-from record.
  std::string getDescription() const;
  // Replaces the description of this record only.
  void setDescription(std::string description);
  // Same length and same bytes.
  bool equals(const DescriptionRecord& other) const;
  // Lexicographic order of unsigned byte values; a proper prefix first.
  bool lessThan(const DescriptionRecord& other) const;
  // "<TypeName>; description=<description>", the description in full.
  std::string toString() const;

 private:
  CloneFunction clone_;
  std::shared_ptr<Impl> impl_;
};

using InstallationInformation = DescriptionRecord<InstallationInformationTraits>;
using UiAction = DescriptionRecord<UiActionTraits>;
using WorkflowInformation = DescriptionRecord<WorkflowInformationTraits>;
using InstallationInformationImpl = DescriptionImpl<InstallationInformationTraits>;
using UiActionImpl = DescriptionImpl<UiActionTraits>;
using WorkflowInformationImpl = DescriptionImpl<WorkflowInformationTraits>;

template <class Traits>
bool operator==(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
template <class Traits>
bool operator!=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
template <class Traits>
bool operator<(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
template <class Traits>
bool operator<=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
template <class Traits>
bool operator>(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
template <class Traits>
bool operator>=(const DescriptionRecord<Traits>& a, const DescriptionRecord<Traits>& b);
// Inserts toString() as one string (width, fill and adjustment apply to it
// as a whole).
template <class Traits>
std::ostream& operator<<(std::ostream& os, const DescriptionRecord<Traits>& record);

// The three records are instantiated, and exported, by the library alone.
#define ULOGI_DECLARE_RECORD(Traits)                                                           \
  extern template class ULOGI_EXPORT DescriptionRecord<Traits>;                                \
  extern template ULOGI_EXPORT bool operator==(const DescriptionRecord<Traits>&,              \
                                               const DescriptionRecord<Traits>&);             \
  extern template ULOGI_EXPORT bool operator!=(const DescriptionRecord<Traits>&,              \
                                               const DescriptionRecord<Traits>&);             \
  extern template ULOGI_EXPORT bool operator<(const DescriptionRecord<Traits>&,               \
                                              const DescriptionRecord<Traits>&);              \
  extern template ULOGI_EXPORT bool operator<=(const DescriptionRecord<Traits>&,              \
                                               const DescriptionRecord<Traits>&);             \
  extern template ULOGI_EXPORT bool operator>(const DescriptionRecord<Traits>&,               \
                                              const DescriptionRecord<Traits>&);              \
  extern template ULOGI_EXPORT bool operator>=(const DescriptionRecord<Traits>&,              \
                                               const DescriptionRecord<Traits>&);             \
  extern template ULOGI_EXPORT std::ostream& operator<<(std::ostream&,                       \
                                                        const DescriptionRecord<Traits>&)

ULOGI_DECLARE_RECORD(InstallationInformationTraits);
ULOGI_DECLARE_RECORD(UiActionTraits);
ULOGI_DECLARE_RECORD(WorkflowInformationTraits);

}  // namespace vorn::iface::ulogi
