// The runtime's basic marshallers: one byte, a 32-bit int, a string.
//
// Byte layouts (little-endian):
//   ByteMarshaller    1 byte.
//   IntMarshaller     4 bytes, the signed 32-bit value's two's complement.
//   StringMarshaller  4-byte length n (as IntMarshaller writes it), then the
//                     n bytes of the string; no terminator. Any bytes,
//                     embedded zeros included, are a valid string.
//
// SizeOf is exactly the number of bytes Encode appends; Decode is its exact
// inverse. StringMarshaller::Decode checks the length against the bytes left
// in the stream before it allocates, so a damaged length costs nothing but
// a StreamError. Every function accepts an empty connection handler; the
// handler is part of the shape shared by all marshallers of the system.
#pragma once

#include <memory>
#include <string>

#include <ipc2/bytestream.h>
#include <ipc2/export.h>

namespace vorn::proglibs::ipc2 {

class ConnectionHandler;

class IPC2_EXPORT ByteMarshaller {
 public:
  static int SizeOf(unsigned char value);
  static void Encode(std::shared_ptr<ByteStream> stream, unsigned char value,
                     std::shared_ptr<ConnectionHandler> handler);
  static unsigned char Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> handler);
};

class IPC2_EXPORT IntMarshaller {
 public:
  static int SizeOf(int value);
  static void Encode(std::shared_ptr<ByteStream> stream, int value,
                     std::shared_ptr<ConnectionHandler> handler);
  static int Decode(std::shared_ptr<ByteStream> stream,
                    std::shared_ptr<ConnectionHandler> handler);
};

class IPC2_EXPORT StringMarshaller {
 public:
  static int SizeOf(const std::string& value);
  static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                     std::shared_ptr<ConnectionHandler> handler);
  // Throws StreamError for a negative length or one larger than the bytes
  // left, before anything is allocated.
  static std::string Decode(std::shared_ptr<ByteStream> stream,
                            std::shared_ptr<ConnectionHandler> handler);
};

}  // namespace vorn::proglibs::ipc2
