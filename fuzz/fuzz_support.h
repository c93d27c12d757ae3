// What the fuzz targets share: the check that turns a broken promise into a
// finding, quiet diagnostics, and a little-endian byte writer for seeds and
// crafted frames.
//
// A finding must stop the run with a clear line, so Require prints what was
// expected and aborts; libFuzzer then saves the input. Exceptions the code
// under test documents (ipc2::Error and its kinds) are caught by each target;
// any other exception escapes and is a finding too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ulogi::fuzz {

// Aborts with "finding: <what>" on standard error when `condition` is false.
void Require(bool condition, const std::string& what);

// Sends the diagnostics library's lines to /dev/null (every damaged input
// makes one), unless FUZZ_DIAGNOSTICS=1 asks to see them. Call from
// LLVMFuzzerInitialize, before the library's first line.
void QuietDiagnostics();

// Appends little-endian integers and raw bytes.
class ByteWriter {
 public:
  ByteWriter& U8(std::uint8_t value);
  ByteWriter& I32(std::int32_t value);
  ByteWriter& U32(std::uint32_t value);
  ByteWriter& I64(std::int64_t value);
  // 4-byte length, then the bytes.
  ByteWriter& String(const std::string& text);
  ByteWriter& Raw(const std::vector<std::uint8_t>& bytes);
  ByteWriter& Raw(const void* data, std::size_t size);

  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Consumes the fuzz input front to back; past the end every read gives zeros.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t U8();
  std::uint16_t U16();
  std::uint32_t U32();
  // Up to `count` bytes (fewer at the end of the input).
  std::vector<std::uint8_t> Take(std::size_t count);
  // Everything not consumed yet.
  std::vector<std::uint8_t> Rest();
  bool Empty() const { return offset_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
};

}  // namespace ulogi::fuzz
