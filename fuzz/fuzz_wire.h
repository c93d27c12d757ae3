// The runtime's frames as the fuzz targets write and read them on a raw
// socket, playing a hostile client or server.
//
// Frame: u32 length of the rest (little-endian) | u8 type | payload. Hello:
// u16 version | string tag | string instance | u32 count | count strings.
// Welcome: u16 version | string checksum | u32 count | count module ids.
// (A string is a u32 length and the bytes.) Requests: object id, module id,
// method id, arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulogi::fuzz {

using Bytes = std::vector<std::uint8_t>;

enum FrameType : std::uint8_t { kHello = 1, kWelcome = 2, kRequest = 3, kReply = 4, kFailure = 5 };

// The checksum a usage-log server sends in its welcome.
extern const char* const kProtocolChecksum;

Bytes Frame(std::uint8_t type, const Bytes& payload);
// The hello of a usage-log client: tag "ULOGI", no instance, its five modules.
Bytes UsagelogHello();
// The welcome of a usage-log server: the checksum, module ids 1 to 5.
Bytes UsagelogWelcome();
// object id | module id | method id | arguments.
Bytes Request(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments = {});

// Sends every byte; false when the peer is gone.
bool SendAll(int fd, const Bytes& bytes);

struct ReadResult {
  enum Kind { Frame, End } kind = End;
  std::uint8_t type = 0;
  Bytes payload;
};
// Reads one frame. End when the peer closed or sent a length field of 0 or
// over `maxBytes`. A peer that says nothing for `guardMs` is a finding (a hang).
ReadResult ReadFrame(int fd, std::uint32_t maxBytes = 1u << 24, int guardMs = 5000);
// Reads and drops everything until the peer closes; a hang is a finding.
void DrainUntilEnd(int fd, int guardMs = 5000);

}  // namespace ulogi::fuzz
