// The connection setup messages: the client's hello and the server's welcome.
//
// Payload layouts (integers little-endian; a "string" is a u32 length and
// that many bytes, as StringMarshaller writes it):
//   hello    u16 protocol version | string tag | string instance |
//            u32 module count n | n x string module name
//   welcome  u16 protocol version | string protocol checksum |
//            u32 count n (the hello's module count) | n x u8 module id
// A module id is the server's number for the module named at the same
// place in the hello: its position in the server's module list, from 1;
// 0 when the server does not know the module.
//
// Bounds, checked on both ends before anything is allocated: tag and
// instance 1..64 and 0..64 bytes, at most 255 modules, names and checksum at
// most 255 bytes. A failure frame carries a short reason text, no more than
// 255 bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ipc2/bytestream.h>

namespace vorn::proglibs::ipc2::detail {

constexpr std::uint16_t kProtocolVersion = 1;
constexpr std::size_t kMaxModules = 255;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxReasonBytes = 255;

struct Hello {
  std::uint16_t version = kProtocolVersion;
  std::string tag;
  std::string instance;
  std::vector<std::string> modules;
};

struct Welcome {
  std::uint16_t version = kProtocolVersion;
  std::string checksum;
  std::vector<unsigned char> moduleIds;
};

// Empty text, or what makes the message unfit to send.
std::string CheckHello(const Hello& hello);
std::string CheckWelcome(const Welcome& welcome);

// The payload of a hello or welcome; the message must pass its check.
std::shared_ptr<ByteStream> EncodeHello(const Hello& hello);
std::shared_ptr<ByteStream> EncodeWelcome(const Welcome& welcome);

// Decodes a payload. Returns an empty text, or what is wrong with it; never
// reads outside the stream.
std::string DecodeHello(ByteStream& payload, Hello& hello);
std::string DecodeWelcome(ByteStream& payload, Welcome& welcome);

// The module ids a server gives for `requested` module names, by the
// positions in its own `served` list.
std::vector<unsigned char> AssignModuleIds(const std::vector<std::string>& served,
                                           const std::vector<std::string>& requested);
// Name to id, leaving out the names with id 0.
std::map<std::string, unsigned char> ModuleIdMap(const std::vector<std::string>& names,
                                                 const std::vector<unsigned char>& ids);

}  // namespace vorn::proglibs::ipc2::detail
