/*
 * Writes and reads a DateTime as 8 bytes, lowest first, using shifts, so the byte order of the
 * machine does not matter.
 */
#include <datetime/datetime.h>

#include <cstdint>

namespace vorn::iface::datetime {

int DateTimeMarshaller::SizeOf(const DateTime&) { return 8; }

void DateTimeMarshaller::Encode(std::shared_ptr<ipc2::ByteStream> stream, const DateTime& value,
                                std::shared_ptr<ipc2::ConnectionHandler>) {
  // Unsigned bits make negative times plain to shift: -1 goes out as eight 0xff bytes, and Decode
  // turns them back into -1.
  const auto bits = static_cast<std::uint64_t>(value.microseconds);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  stream->Write(bytes, 8);
}

DateTime DateTimeMarshaller::Decode(std::shared_ptr<ipc2::ByteStream> stream,
                                    std::shared_ptr<ipc2::ConnectionHandler>) {
  const unsigned char* bytes = stream->Read(8);
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= std::uint64_t{bytes[i]} << (8 * i);
  return DateTime{static_cast<std::int64_t>(bits)};
}

}  // namespace vorn::iface::datetime
