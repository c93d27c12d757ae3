/*
 * Composes valid and deliberately odd inputs for three fuzz targets, byte by byte in the format
 * each target parses. Decoder seeds are codec encodings behind a selector byte; the other two sets
 * are small scripts of ops, written through Call and Reply after a first byte that chooses a
 * ready-made or a supplied handshake. Typed arguments come from the same codec table, so its order
 * ties the sets together. A change to a target's input format has to be matched here, or the seeds
 * lose their meaning.
 */
#include "seeds.h"

#include "fuzz_support.h"
#include "fuzz_wire.h"
#include "value_codecs.h"

namespace ulogi::fuzz {
namespace {

std::vector<Seed> ValueDecoderSeeds() {
  std::vector<Seed> seeds;
  const auto& codecs = Codecs();
  for (std::size_t selector = 0; selector < codecs.size(); ++selector) {
    int n = 0;
    for (auto& encoding : codecs[selector].seeds()) {
      Seed seed{std::string(codecs[selector].name) + "-" + std::to_string(n++), {}};
      // The selector is the codec's position in Codecs(), so moving an entry there changes what an
      // already written seed decodes as. One byte holds it while the table has at most 256
      // entries.
      seed.bytes.push_back(static_cast<std::uint8_t>(selector));
      seed.bytes.insert(seed.bytes.end(), encoding.begin(), encoding.end());
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

// The encoded argument of session method `method` (6 to 13), from the
// value codecs' first non-empty seed of its type.
std::vector<std::uint8_t> ArgumentOf(int method) {
  // Method id to codec index (value_codecs.cpp order).
  const int codecOf[] = {11, 4, 6, 3, 5, 0, 2, 1};
  // Method 6 takes codecOf[0] = 11, LogMessage; method 13 takes codecOf[7] = 1, UiAction. Any
  // method outside 6 to 13 would index past the array.
  const auto seeds = Codecs()[codecOf[method - 6]].seeds();
  // The second seed is preferred because the first is an empty list or a default record.
  return seeds.size() > 1 ? seeds[1] : seeds[0];
}

// One "call" op of the server_requests input.
void Call(ByteWriter& out, int object, int method, const std::vector<std::uint8_t>& arguments) {
  // Op 1, object, module 1, method. The target reads the object as a signed byte and the method
  // modulo 16, so the 0 to 14 used here arrive unchanged.
  out.U8(1).U8(static_cast<std::uint8_t>(object)).U8(1).U8(static_cast<std::uint8_t>(method));
  // The length is a u16, low byte first: 300 goes out as 2c 01. Arguments must stay below 65536
  // bytes.
  out.U8(static_cast<std::uint8_t>(arguments.size())).U8(static_cast<std::uint8_t>(arguments.size() >> 8));
  out.Raw(arguments);
}

std::vector<std::uint8_t> NameArgument(const std::string& name) { return ByteWriter().String(name).Bytes(); }

std::vector<std::uint8_t> CountArgument(int count) { return ByteWriter().I32(count).Bytes(); }

std::vector<Seed> ServerRequestSeeds() {
  std::vector<Seed> seeds;
  // Bootstrap, registration, then the session's methods.
  auto opening = [](ByteWriter& out) {
    // Flags byte 0 makes the target send its own valid hello. It must be the first byte of the
    // input and appear once.
    out.U8(0);
    Call(out, 0, 0, {});
    Call(out, 0, 2, NameArgument("print-controller"));
  };
  for (int method = 5; method <= 14; ++method) {
    ByteWriter out;
    opening(out);
    // Methods 5 and 14 lie outside ArgumentOf's range and are sent with no arguments.
    Call(out, 1, method, method >= 6 && method <= 13 ? ArgumentOf(method) : std::vector<std::uint8_t>{});
    seeds.push_back({"method-" + std::to_string(method), out.Bytes()});
  }
  {
    ByteWriter out;
    opening(out);
    for (int method = 5; method <= 14; ++method) {
      Call(out, 1, method, method >= 6 && method <= 13 ? ArgumentOf(method) : std::vector<std::uint8_t>{});
    }
    Call(out, 0, 3, {});
    Call(out, 1, 4, CountArgument(1));
    Call(out, 0, 1, CountArgument(1));
    Call(out, 0, 0, {});
    seeds.push_back({"whole-session", out.Bytes()});
  }
  {
    ByteWriter out;
    opening(out);
    Call(out, 0, 2, NameArgument("second"));
    Call(out, 2, 13, ArgumentOf(13));
    Call(out, 1, 4, CountArgument(5));
    // Object 1 is called again after method 4 was sent to it, then object 7, a number used nowhere
    // else in this seed.
    Call(out, 1, 13, ArgumentOf(13));
    Call(out, 7, 13, ArgumentOf(13));
    seeds.push_back({"two-sessions-and-a-release", out.Bytes()});
  }
  {
    // A hello from the input: a valid one, then a request as a raw frame.
    ByteWriter out;
    const auto hello = ByteWriter()
                           .U8(1).U8(0)
                           .String("ULOGI").String("")
                           .U32(1).String("ulogi")
                           .Bytes();
    // Flags byte 1 selects this hello. It is 2 + 9 + 4 + 4 + 9 = 28 bytes long, so the high length
    // byte can be a plain 0.
    out.U8(1).U8(static_cast<std::uint8_t>(hello.size())).U8(0).Raw(hello);
    const auto request = ByteWriter().I32(0).U8(1).I32(0).Bytes();
    out.U8(0).U8(static_cast<std::uint8_t>(request.size())).U8(0).Raw(request);
    seeds.push_back({"own-hello", out.Bytes()});
  }
  {
    ByteWriter out;
    opening(out);
    // A frame header announcing far more than follows.
    const auto raw = ByteWriter().U32(0x7fffffff).U8(3).I32(0).Bytes();
    // Op 3 sends these 9 bytes without a frame around them. The target then stops sending and
    // shuts down its write side, so the server meets the end of the stream inside the announced
    // frame.
    out.U8(3).U8(static_cast<std::uint8_t>(raw.size())).U8(0).Raw(raw);
    seeds.push_back({"long-length", out.Bytes()});
  }
  return seeds;
}

// One "reply" op of the client_replies input.
void Reply(ByteWriter& out, const std::vector<std::uint8_t>& payload) {
  out.U8(0).U8(static_cast<std::uint8_t>(payload.size())).U8(static_cast<std::uint8_t>(payload.size() >> 8));
  out.Raw(payload);
}

std::vector<std::uint8_t> BootstrapReply(int rootId, const std::string& version) {
  return ByteWriter().I32(rootId).String(version).Bytes();
}

std::vector<Seed> ClientReplySeeds() {
  std::vector<Seed> seeds;
  // Bootstrap, registerClient, notifyServer, ten session calls, two releases.
  auto conversation = [](int sessionId, const std::string& version) {
    ByteWriter out;
    out.U8(0);
    Reply(out, BootstrapReply(0, version));
    Reply(out, ByteWriter().I32(sessionId).Bytes());
    // Thirteen empty replies: one for notifyServer, ten for the session calls and two for the
    // releases.
    for (int call = 0; call < 13; ++call) Reply(out, {});
    return out.Bytes();
  };
  seeds.push_back({"whole-conversation", conversation(1, "1.0.0")});
  seeds.push_back({"other-version", conversation(1, "2.0.0")});
  // The session gets id 0, which the bootstrap reply has already given to the root.
  seeds.push_back({"session-id-of-the-root", conversation(0, "1.0.0")});
  {
    ByteWriter out;
    out.U8(0);
    Reply(out, BootstrapReply(0, "1.0.0"));
    out.U8(1).U8(4).U8(0).Raw("busy", 4);
    seeds.push_back({"failure-to-register", out.Bytes()});
  }
  {
    // A welcome from the input: fewer module ids than asked for.
    const auto welcome = ByteWriter().U8(1).U8(0).String(kProtocolChecksum).U32(1).U8(1).Bytes();
    ByteWriter out;
    // The welcome is 2 + 36 + 4 + 1 = 43 bytes, so its length also fits the low byte.
    out.U8(1).U8(static_cast<std::uint8_t>(welcome.size())).U8(0).Raw(welcome);
    Reply(out, BootstrapReply(0, "1.0.0"));
    seeds.push_back({"own-welcome", out.Bytes()});
  }
  {
    ByteWriter out;
    out.U8(0);
    // The version announces 0x7fffffff bytes and the reply ends right there, after 8 bytes in all.
    Reply(out, ByteWriter().I32(0).U32(0x7fffffff).Bytes());
    seeds.push_back({"version-longer-than-the-reply", out.Bytes()});
  }
  return seeds;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<Seed>>> AllSeeds() {
  return {{"value_decoders", ValueDecoderSeeds()},
          {"server_requests", ServerRequestSeeds()},
          {"client_replies", ClientReplySeeds()}};
}

}  // namespace ulogi::fuzz
