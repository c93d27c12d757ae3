// The byte form of a spool file (reporter/README.md, "Spool file").
//
// A 16-byte header ("ULOGISPL", the format version as a u32, four zero
// bytes), then records, all integers little-endian:
//
//   u32 length of the body | u32 CRC-32 of the body | body
//   body: u8 type | u64 sequence | value bytes
//
// Types 1 to 11 are reports (the kind numbers of reportkinds.h) carrying
// their encoded value. Type 128 says every report below the sequence is
// settled (delivered or dropped); type 129 that the report of the sequence
// was dropped. Both carry no value. Reports appear in sequence order.
//
// Parsing never trusts a length: every one is checked against the bytes
// that are there before anything is read or kept.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reportqueue.h"

namespace vorn::iface::ulogi::reporter {

inline constexpr std::uint32_t kSpoolVersion = 1;
inline constexpr std::size_t kSpoolHeaderSize = 16;

// The header of a new spool file.
std::string SpoolHeader();
void AppendReportRecord(std::string* out, const Entry& entry);
void AppendSettledRecord(std::string* out, std::uint64_t settledBelow);
void AppendDroppedRecord(std::string* out, std::uint64_t sequence);

// What a spool file held.
struct SpoolContents {
  enum class Problem {
    None,
    Truncated,       // ends inside a record (as after a crash mid-write); the records before it are kept
    Damaged,         // a record fails its check; the records before it are kept
    UnknownVersion,  // a spool of another format version; nothing is read
    NotASpool,       // no spool header; nothing is read
  };
  Problem problem = Problem::None;
  std::string detail;          // what was found, for the diagnostic
  std::vector<Entry> pending;  // the reports not settled, in order
  std::uint64_t lastSequence = 0;
};

SpoolContents ParseSpool(const std::string& bytes);

}  // namespace vorn::iface::ulogi::reporter
