// The value decoders under fuzz: the eight record and list marshallers of
// the usage-log interface and the four marshallers of the sibling modules
// (DateTime, LicenseName, ModuleType, LogMessage), each behind one shape.
//
// RoundTrip decodes a value from the given bytes; when the bytes are
// refused (ipc2::Error) that is the end. A decoded value must re-encode to
// exactly the bytes it was read from, in exactly SizeOf bytes (a list whose
// count was zero or below re-encodes its count as 0); the re-encoding must
// decode to an equal value that uses every byte; and the value's text form
// must be writable. Any broken promise is a finding (Require).
//
// The index of a codec in Codecs() is the selector byte of a value_decoders
// input; the corpus writer uses Seeds() to write valid inputs for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ulogi::fuzz {

struct ValueCodec {
  const char* name;
  void (*roundTrip)(const std::uint8_t* data, std::size_t size);
  // Encodings of a few typical values (without the selector byte).
  std::vector<std::vector<std::uint8_t>> (*seeds)();
};

const std::vector<ValueCodec>& Codecs();

}  // namespace ulogi::fuzz
