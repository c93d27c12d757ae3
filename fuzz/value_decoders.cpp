// Fuzz target: every value decoder. The first byte selects the decoder
// (value_codecs.h), the rest is the encoded value. A decoded value must
// re-encode to the same bytes in exactly SizeOf bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "value_codecs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulogi::fuzz::QuietDiagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& codecs = ulogi::fuzz::Codecs();
  codecs[data[0] % codecs.size()].roundTrip(data + 1, size - 1);
  return 0;
}
