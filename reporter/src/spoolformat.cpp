/*
 * Encodes spool records by appending them to a caller's string, and decodes a whole file image
 * back into the reports still pending. The append functions share one framing helper, and the
 * parser undoes that framing with the same constants, so both sides must change together. Parsing
 * checks the header, then walks the records in file order, adding reports to a map and letting
 * marks remove them again. It stops at the first record that fails a check and returns what the
 * records before it left pending, together with a description of the problem.
 */
#include "spoolformat.h"

#include <array>
#include <cstring>
#include <map>

namespace vorn::iface::ulogi::reporter {

namespace {

constexpr char kMagic[8] = {'U', 'L', 'O', 'G', 'I', 'S', 'P', 'L'};
constexpr std::uint8_t kSettledType = 128;
constexpr std::uint8_t kDroppedType = 129;
constexpr std::size_t kRecordHeader = 8;  // length and checksum
constexpr std::size_t kBodyHeader = 9;    // type and sequence

std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // The reflected CRC-32 polynomial, worked low bit first; Crc32 must shift the same way for the
    // table to fit.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

std::uint32_t Crc32(const unsigned char* data, std::size_t size) {
  // Built on the first call and shared afterwards; the language runs this initialization once even
  // when threads race to it.
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutU32(std::string* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from the highest byte down, so the bytes 01 02 00 00 give 0x0201. The caller must have
// checked that `bytes` bytes are there, and more than 8 would not fit the result.
std::uint64_t GetLE(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void AppendRecord(std::string* out, std::uint8_t type, std::uint64_t sequence, const unsigned char* value,
                  std::size_t size) {
  const std::size_t start = out->size();
  // The length leaves out the eight bytes before the body: a mark has length 9 and takes 17 bytes
  // in the file.
  PutU32(out, static_cast<std::uint32_t>(kBodyHeader + size));
  // Holds the checksum's place until the body stands in the string.
  PutU32(out, 0);
  out->push_back(static_cast<char>(type));
  PutU64(out, sequence);
  out->append(reinterpret_cast<const char*>(value), size);
  // Taken only after the last append, since growing the string can move its bytes.
  const auto* body = reinterpret_cast<const unsigned char*>(out->data()) + start + kRecordHeader;
  const std::uint32_t crc = Crc32(body, kBodyHeader + size);
  for (int i = 0; i < 4; ++i) (*out)[start + 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

}  // namespace

std::string SpoolHeader() {
  std::string header(kMagic, sizeof kMagic);
  PutU32(&header, kSpoolVersion);
  PutU32(&header, 0);
  return header;
}

void AppendReportRecord(std::string* out, const Entry& entry) {
  AppendRecord(out, static_cast<std::uint8_t>(entry.kind), entry.sequence, entry.Bytes(), entry.Size());
}

void AppendSettledRecord(std::string* out, std::uint64_t settledBelow) {
  AppendRecord(out, kSettledType, settledBelow, nullptr, 0);
}

void AppendDroppedRecord(std::string* out, std::uint64_t sequence) {
  AppendRecord(out, kDroppedType, sequence, nullptr, 0);
}

SpoolContents ParseSpool(const std::string& text) {
  using Problem = SpoolContents::Problem;
  SpoolContents contents;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // An empty file counts as a spool without reports, not as a problem.
  if (size == 0) return contents;
  if (size < kSpoolHeaderSize) {
    // A short file that agrees with the magic as far as it goes is a header cut off: the 5 bytes
    // "ULOGI" are Truncated, 5 other bytes NotASpool.
    const bool prefix = std::memcmp(bytes, kMagic, std::min(size, sizeof kMagic)) == 0;
    contents.problem = prefix ? Problem::Truncated : Problem::NotASpool;
    contents.detail = "the file has " + std::to_string(size) + " bytes, fewer than a spool header";
    return contents;
  }
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    contents.problem = Problem::NotASpool;
    contents.detail = "the file does not start with a spool header";
    return contents;
  }
  const auto version = static_cast<std::uint32_t>(GetLE(bytes + 8, 4));
  if (version != kSpoolVersion) {
    contents.problem = Problem::UnknownVersion;
    contents.detail = "spool format version " + std::to_string(version) + ", this reporter reads version " +
                      std::to_string(kSpoolVersion);
    return contents;
  }

  // Keyed by sequence, so that a settled mark can erase a range and the result comes out in order.
  std::map<std::uint64_t, Entry> pending;
  std::uint64_t lastReport = 0;
  std::size_t at = kSpoolHeaderSize;
  std::uint64_t records = 0;
  auto stop = [&](Problem problem, const std::string& why) {
    contents.problem = problem;
    contents.detail = "record " + std::to_string(records + 1) + " at byte " + std::to_string(at) + ": " + why;
  };
  while (at < size) {
    const std::size_t left = size - at;
    if (left < kRecordHeader) {
      stop(Problem::Truncated, std::to_string(left) + " bytes, fewer than a record header");
      break;
    }
    const std::uint64_t length = GetLE(bytes + at, 4);
    if (length < kBodyHeader) {
      stop(Problem::Damaged, "a length of " + std::to_string(length) + ", less than a record body");
      break;
    }
    // The subtraction cannot wrap, as at least 8 bytes are left here. With 30 left, a length of 22
    // passes and 23 is Truncated.
    if (length > left - kRecordHeader) {
      stop(Problem::Truncated, "a length of " + std::to_string(length) + " but only " +
                                   std::to_string(left - kRecordHeader) + " bytes follow");
      break;
    }
    const unsigned char* body = bytes + at + kRecordHeader;
    if (Crc32(body, length) != GetLE(bytes + at + 4, 4)) {
      stop(Problem::Damaged, "its checksum does not match its bytes");
      break;
    }
    const std::uint8_t type = body[0];
    const std::uint64_t sequence = GetLE(body + 1, 8);
    const unsigned char* value = body + kBodyHeader;
    const auto valueSize = static_cast<unsigned>(length - kBodyHeader);
    if (type == kSettledType || type == kDroppedType) {
      if (valueSize != 0) {
        stop(Problem::Damaged, "a mark that carries a value");
        break;
      }
      if (type == kSettledType) {
        // Keeps the mark's own sequence: with 3, 4 and 5 pending, a mark of 5 leaves 5.
        pending.erase(pending.begin(), pending.lower_bound(sequence));
      } else {
        pending.erase(sequence);
      }
    } else if (IsKind(type)) {
      // Sequences must rise strictly, so a duplicate is damage too, and so is a report numbered 0.
      // Marks take no part in this order.
      if (sequence <= lastReport) {
        stop(Problem::Damaged, "report " + std::to_string(sequence) + " after report " + std::to_string(lastReport));
        break;
      }
      const Kind kind = static_cast<Kind>(type);
      if (!Decodes(kind, value, valueSize)) {
        stop(Problem::Damaged, std::string("its bytes are not a value of ") + KindCall(kind));
        break;
      }
      Entry entry;
      entry.sequence = sequence;
      entry.kind = kind;
      entry.value = std::make_shared<ipc2::ByteStream>(value, valueSize);
      entry.spooled = true;
      pending.emplace(sequence, std::move(entry));
      lastReport = sequence;
    } else {
      stop(Problem::Damaged, "unknown record type " + std::to_string(type));
      break;
    }
    // Marks raise this as well as reports do: report 4 followed by a settled mark of 5 gives 5.
    if (sequence > contents.lastSequence) contents.lastSequence = sequence;
    at += kRecordHeader + length;
    ++records;
  }
  for (auto& [sequence, entry] : pending) contents.pending.push_back(std::move(entry));
  return contents;
}

}  // namespace vorn::iface::ulogi::reporter
