/*
 * Checks, writes and reads the two setup messages and numbers the modules they name. A message has
 * to pass CheckHello or CheckWelcome before its encoder, which adds up the payload size and then
 * writes the fields in wire order. The decoders read in that same order, apply bounds again to
 * what the peer sent, and turn a StreamError from a short payload into a returned text.
 * AssignModuleIds makes a welcome's ids from a hello's names, and ModuleIdMap pairs the two again
 * by position.
 */
#include "handshake.h"

#include <ipc2/errors.h>
#include <ipc2/marshallers.h>

namespace vorn::proglibs::ipc2::detail {
namespace {

constexpr std::size_t kMaxTagBytes = 64;

// Has to match what PutString writes, since the encoders size their streams with it: the tag "ab"
// takes 4 + 2 = 6 bytes.
std::size_t StringSize(const std::string& text) { return 4 + text.size(); }

void PutU16(ByteStream& stream, std::uint16_t value) {
  // The low byte goes first whatever the host's byte order: 0x0102 is written as 02 01.
  const unsigned char bytes[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
  stream.Write(bytes, 2);
}

std::uint16_t GetU16(ByteStream& stream) {
  const unsigned char* b = stream.Read(2);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

void PutString(const std::shared_ptr<ByteStream>& stream, const std::string& text) {
  StringMarshaller::Encode(stream, text, nullptr);
}

// Reads a string of at most `limit` bytes; the length is checked before
// anything is allocated.
bool GetString(ByteStream& stream, std::size_t limit, std::string& text) {
  const unsigned char* b = stream.Read(4);
  const std::uint32_t length = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                               std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  // A length equal to what remains is fine, as a string may end the payload. On false the 4 length
  // bytes are already consumed, so the caller has to give up on the payload.
  if (length > limit || length > stream.Remaining()) return false;
  text.assign(reinterpret_cast<const char*>(stream.Read(length)), length);
  return true;
}

// Unsigned on purpose: a count with its top bit set is then a huge number that the callers' upper
// bound rejects, not a negative one that would pass it.
std::uint32_t GetCount(ByteStream& stream) {
  const unsigned char* b = stream.Read(4);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

}  // namespace

std::string CheckHello(const Hello& hello) {
  // An empty tag is refused here because DecodeHello would reject it as damaged; an empty instance
  // passes on both ends.
  if (hello.tag.empty() || hello.tag.size() > kMaxTagBytes) {
    return "tag of " + std::to_string(hello.tag.size()) + " bytes; expected 1 to 64";
  }
  if (hello.instance.size() > kMaxTagBytes) {
    return "instance of " + std::to_string(hello.instance.size()) + " bytes; expected at most 64";
  }
  // An id is one byte and 0 means unknown, which leaves 1 to 255 for modules.
  if (hello.modules.size() > kMaxModules) {
    return std::to_string(hello.modules.size()) + " modules; expected at most 255";
  }
  for (const auto& name : hello.modules) {
    if (name.size() > kMaxNameBytes) {
      return "module name of " + std::to_string(name.size()) + " bytes; expected at most 255";
    }
  }
  return {};
}

std::string CheckWelcome(const Welcome& welcome) {
  if (welcome.checksum.size() > kMaxNameBytes) {
    return "protocol checksum of " + std::to_string(welcome.checksum.size()) +
           " bytes; expected at most 255";
  }
  if (welcome.moduleIds.size() > kMaxModules) {
    return std::to_string(welcome.moduleIds.size()) + " module ids; expected at most 255";
  }
  return {};
}

std::shared_ptr<ByteStream> EncodeHello(const Hello& hello) {
  // The 2 is the version and the last 4 the module count. With tag "ab", no instance and one
  // module "m" the sum is 2 + 6 + 4 + 4 + 5 = 21 bytes.
  std::size_t size = 2 + StringSize(hello.tag) + StringSize(hello.instance) + 4;
  for (const auto& name : hello.modules) size += StringSize(name);
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned>(size));
  PutU16(*stream, hello.version);
  PutString(stream, hello.tag);
  PutString(stream, hello.instance);
  IntMarshaller::Encode(stream, static_cast<int>(hello.modules.size()), nullptr);
  for (const auto& name : hello.modules) PutString(stream, name);
  return stream;
}

std::shared_ptr<ByteStream> EncodeWelcome(const Welcome& welcome) {
  const std::size_t size = 2 + StringSize(welcome.checksum) + 4 + welcome.moduleIds.size();
  auto stream = std::make_shared<ByteStream>(static_cast<unsigned>(size));
  PutU16(*stream, welcome.version);
  PutString(stream, welcome.checksum);
  IntMarshaller::Encode(stream, static_cast<int>(welcome.moduleIds.size()), nullptr);
  // An empty vector may return a null data pointer, so nothing is written then and the count of 0
  // ends the payload.
  if (!welcome.moduleIds.empty()) {
    stream->Write(welcome.moduleIds.data(), static_cast<unsigned>(welcome.moduleIds.size()));
  }
  return stream;
}

std::string DecodeHello(ByteStream& payload, Hello& hello) {
  try {
    // Clears what an earlier use left behind. After an error the fields read so far stay set, so
    // the result counts only when the returned text is empty.
    hello = Hello{};
    hello.version = GetU16(payload);
    // Compared before the other fields are read, so a hello of another version is reported as that
    // and not as a damaged tag.
    if (hello.version != kProtocolVersion) {
      return "hello of protocol version " + std::to_string(hello.version) + "; expected " +
             std::to_string(kProtocolVersion);
    }
    if (!GetString(payload, kMaxTagBytes, hello.tag) || hello.tag.empty()) {
      return "hello with a damaged tag";
    }
    if (!GetString(payload, kMaxTagBytes, hello.instance)) return "hello with a damaged instance";
    const std::uint32_t count = GetCount(payload);
    // Every name takes at least its 4 length bytes: the count cannot pass
    // what is left.
    if (count > kMaxModules || count > payload.Remaining() / 4) {
      return "hello announcing " + std::to_string(count) + " modules in " +
             std::to_string(payload.Remaining()) + " bytes; expected at most 255 that fit";
    }
    hello.modules.resize(count);
    for (auto& name : hello.modules) {
      if (!GetString(payload, kMaxNameBytes, name)) return "hello with a damaged module name";
    }
  } catch (const StreamError&) {
    return "hello shorter than its fields (" + std::to_string(payload.Written()) + " bytes)";
  }
  // The fields must use up the payload exactly; bytes left over make the hello invalid.
  if (payload.Remaining() != 0) {
    return "hello with " + std::to_string(payload.Remaining()) + " bytes after its fields";
  }
  return {};
}

std::string DecodeWelcome(ByteStream& payload, Welcome& welcome) {
  try {
    welcome = Welcome{};
    welcome.version = GetU16(payload);
    if (welcome.version != kProtocolVersion) {
      return "welcome of protocol version " + std::to_string(welcome.version) + "; expected " +
             std::to_string(kProtocolVersion);
    }
    if (!GetString(payload, kMaxNameBytes, welcome.checksum)) return "welcome with a damaged checksum";
    const std::uint32_t count = GetCount(payload);
    // The ids come last at one byte each, so the count must equal what is left. That also rules
    // out trailing bytes, which DecodeHello has to test for separately.
    if (count > kMaxModules || count != payload.Remaining()) {
      return "welcome announcing " + std::to_string(count) + " module ids in " +
             std::to_string(payload.Remaining()) + " bytes";
    }
    const unsigned char* ids = payload.Read(count);
    welcome.moduleIds.assign(ids, ids + count);
  } catch (const StreamError&) {
    return "welcome shorter than its fields (" + std::to_string(payload.Written()) + " bytes)";
  }
  return {};
}

// Gives one id for each requested name, in the same order and with repeats kept: served {"a", "b"}
// and requested {"b", "x", "b"} give {2, 0, 2}.
std::vector<unsigned char> AssignModuleIds(const std::vector<std::string>& served,
                                           const std::vector<std::string>& requested) {
  std::vector<unsigned char> ids;
  ids.reserve(requested.size());
  for (const auto& name : requested) {
    unsigned char id = 0;
    // Stops after 255 served names because i + 1 must fit one byte: index 255 would become 256 and
    // wrap to 0, the id of an unknown module. Of equal served names the first one counts.
    for (std::size_t i = 0; i < served.size() && i < kMaxModules; ++i) {
      if (served[i] == name) {
        id = static_cast<unsigned char>(i + 1);
        break;
      }
    }
    ids.push_back(id);
  }
  return ids;
}

std::map<std::string, unsigned char> ModuleIdMap(const std::vector<std::string>& names,
                                                 const std::vector<unsigned char>& ids) {
  std::map<std::string, unsigned char> map;
  // Stops at the shorter list, so names without an id are left out. For a name that comes twice,
  // emplace keeps the first id.
  for (std::size_t i = 0; i < names.size() && i < ids.size(); ++i) {
    if (ids[i] != 0) map.emplace(names[i], ids[i]);
  }
  return map;
}

}  // namespace vorn::proglibs::ipc2::detail
