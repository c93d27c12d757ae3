// RawClient of the fixtures: the frames it writes and reads by hand; the
// system calls are in posix/ and windows/fixtures_io.cpp.
#include "ipc2_fixtures.h"

namespace ipc2test {

// Builds and takes apart wire frames by hand, so that tests can also send what a regular client
// would not. A frame is a four-byte length, a type byte and the payload; the length counts the
// type but not itself, so a payload of 3 bytes has length 4 and takes 8 bytes in all. The payload
// builders supply what the frame wraps, and a hello answered by a welcome comes before requests.
Bytes RawClient::FrameBytes(std::uint8_t type, const Bytes& payload) {
  Bytes out = IntBytes(static_cast<int>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes RawClient::HelloPayload(const std::string& tag, const std::vector<std::string>& modules, std::uint16_t version,
                              const std::string& instance) {
  // Low byte first: version 0x0102 goes out as 02 01.
  Bytes out = {static_cast<std::uint8_t>(version), static_cast<std::uint8_t>(version >> 8)};
  PutString(out, tag);
  PutString(out, instance);
  const Bytes count = IntBytes(static_cast<int>(modules.size()));
  out.insert(out.end(), count.begin(), count.end());
  for (const auto& name : modules) PutString(out, name);
  return out;
}

Bytes RawClient::RequestPayload(int objectId, int method, const Bytes& args) {
  Bytes out = IntBytes(objectId);
  out.push_back(1);
  const Bytes m = IntBytes(method);
  out.insert(out.end(), m.begin(), m.end());
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool RawClient::Handshake() {
  if (!WriteFrame(kHello, HelloPayload("ULOGI", ModuleNames()))) return false;
  auto frame = ReadFrame();
  return frame && frame->type == kWelcome;
}

std::optional<RawClient::Frame> RawClient::ReadFrame(std::chrono::milliseconds timeout) {
  // One deadline covers header and payload together.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t header[5];
  if (!ReadExact(header, 5, deadline)) return std::nullopt;
  // The length is little-endian: 04 00 00 00 means 4, that is, a type and 3 payload bytes.
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  // A zero length would make length - 1 wrap around, and the upper limit of 64 MiB stops a garbage
  // header from causing a huge allocation.
  if (length == 0 || length > (1u << 26)) return std::nullopt;
  Frame frame;
  frame.type = header[4];
  frame.payload.resize(length - 1);
  if (!frame.payload.empty() && !ReadExact(frame.payload.data(), frame.payload.size(), deadline)) return std::nullopt;
  return frame;
}

}  // namespace ipc2test
