/*
 * Aborts the process on a failed check, silences log output, and moves bytes in and out of plain
 * buffers. Writer and reader share one byte order, lowest byte first, so what U32 writes the
 * reader's U32 gives back. Writer calls return the writer itself and can be chained; the reader
 * keeps one offset that only moves forward.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ulogi::fuzz {

void Require(bool condition, const std::string& what) {
  if (condition) return;
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

void QuietDiagnostics() {
  const char* wanted = std::getenv("FUZZ_DIAGNOSTICS");
  if (wanted != nullptr && std::strcmp(wanted, "1") == 0) return;
  // The final 1 overwrites a value already in the environment; any setting but exactly "1" lands
  // here.
  setenv("DUS_LOG_FILE", "/dev/null", 1);
}

ByteWriter& ByteWriter::U8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

ByteWriter& ByteWriter::U32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(value >> shift));
  return *this;
}

ByteWriter& ByteWriter::I32(std::int32_t value) { return U32(static_cast<std::uint32_t>(value)); }

ByteWriter& ByteWriter::I64(std::int64_t value) {
  // Shifting the unsigned form gives plain two's complement bytes: -1 becomes eight 0xff.
  const auto bits = static_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<std::uint8_t>(bits >> shift));
  return *this;
}

ByteWriter& ByteWriter::String(const std::string& text) {
  U32(static_cast<std::uint32_t>(text.size()));
  return Raw(text.data(), text.size());
}

ByteWriter& ByteWriter::Raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

ByteWriter& ByteWriter::Raw(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  return *this;
}

std::uint8_t InputReader::U8() { return offset_ < size_ ? data_[offset_++] : 0; }

std::uint16_t InputReader::U16() {
  // Read in its own statement because the operands of | have no fixed order; bytes 34 12 give
  // 0x1234.
  const std::uint16_t low = U8();
  return static_cast<std::uint16_t>(low | U8() << 8);
}

std::uint32_t InputReader::U32() {
  const std::uint32_t low = U16();
  return low | std::uint32_t{U16()} << 16;
}

std::vector<std::uint8_t> InputReader::Take(std::size_t count) {
  // Clamped to what is left, so offset_ never passes size_: asking for 10 with 3 left gives 3.
  const std::size_t n = offset_ < size_ ? std::min(count, size_ - offset_) : 0;
  std::vector<std::uint8_t> out(data_ + offset_, data_ + offset_ + n);
  offset_ += n;
  return out;
}

std::vector<std::uint8_t> InputReader::Rest() { return Take(size_); }

}  // namespace ulogi::fuzz
