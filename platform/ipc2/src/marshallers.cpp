/*
 * Writes and reads the basic values of a message: a byte as itself, an int as 4 bytes with the
 * lowest first, and a string as its length in that int form and then its bytes. Each Decode takes
 * back what the matching Encode wrote, so values have to be read in the order they were written.
 * The handler parameters stay unnamed, as none of these values needs a connection.
 */
#include <ipc2/marshallers.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <ipc2/errors.h>

namespace vorn::proglibs::ipc2 {
namespace {

void PutInt(ByteStream& stream, int value) {
  // Shifting the unsigned form gives a negative value well-defined bytes: -2 goes out as fe ff ff
  // ff.
  const auto bits = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  stream.Write(bytes, 4);
}

int GetInt(ByteStream& stream) {
  const unsigned char* b = stream.Read(4);
  const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                             std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  return static_cast<int>(bits);
}

}  // namespace

int ByteMarshaller::SizeOf(unsigned char) { return 1; }

void ByteMarshaller::Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                            std::shared_ptr<ConnectionHandler>) {
  stream->Write(&value, 1);
}

unsigned char ByteMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  return *stream->Read(1);
}

int IntMarshaller::SizeOf(int) { return 4; }

void IntMarshaller::Encode(std::shared_ptr<ByteStream> stream, int value,
                           std::shared_ptr<ConnectionHandler>) {
  PutInt(*stream, value);
}

int IntMarshaller::Decode(std::shared_ptr<ByteStream> stream, std::shared_ptr<ConnectionHandler>) {
  return GetInt(*stream);
}

int StringMarshaller::SizeOf(const std::string& value) { return 4 + static_cast<int>(value.size()); }

void StringMarshaller::Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                              std::shared_ptr<ConnectionHandler>) {
  // Keeps 4 + size within an int, which SizeOf returns; the longest string is thus 0x7ffffffb
  // bytes. Tested before the first write, so a refused string leaves the stream untouched.
  if (value.size() > 0x7fffffffu - 4) {
    throw StreamError("StringMarshaller::Encode: a string of " + std::to_string(value.size()) +
                      " bytes does not fit a message");
  }
  PutInt(*stream, static_cast<int>(value.size()));
  stream->Write(value.data(), static_cast<unsigned>(value.size()));
}

std::string StringMarshaller::Decode(std::shared_ptr<ByteStream> stream,
                                     std::shared_ptr<ConnectionHandler>) {
  const int length = GetInt(*stream);
  // The sign is tested first, as a length of -1 would turn into 4294967295 in the cast.
  if (length < 0 || static_cast<unsigned>(length) > stream->Remaining()) {
    throw StreamError("StringMarshaller::Decode: string length " + std::to_string(length) +
                      ", but " + std::to_string(stream->Remaining()) + " bytes left");
  }
  const unsigned char* bytes = stream->Read(static_cast<unsigned>(length));
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

}  // namespace vorn::proglibs::ipc2
