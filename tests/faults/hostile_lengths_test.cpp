// Every length and count field of every message kind, set to the values a
// hostile peer would choose: 0, 1, the bytes present, one more, 2^31-1,
// 2^32-1 and negatives (and, for a frame's own length, the largest frame the
// limit allows). Each is delivered to a live peer, which must answer as the
// value deserves, never allocate more than the frame's bytes (plus a small
// fixed allowance), and go on serving.
//
// This program replaces operator new (counting_allocator.cpp) to see every
// allocation of both ends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <ulogi/ulogi.h>

#include "callers.h"
#include "counting_allocator.h"
#include "raw_peer.h"
#include "server_answers.h"
#include "usagelog_requests.h"

namespace {

using namespace std::chrono_literals;
using namespace ulogi::test;
namespace u = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

// Diagnostics go nowhere: a capture would grow its own list while measured.
const bool kQuiet = ::setenv("DUS_LOG_FILE", "/dev/null", 1) == 0;

constexpr auto kGuard = 20s;
// What a peer may allocate beyond the frame's bytes whatever its fields
// say: the connection's own fixed state (its object holds a 4 KiB read
// buffer) and the texts of diagnostics; none of it depends on a field.
constexpr std::size_t kAllowance = 8 * 1024;
// The runtime's default message limit.
constexpr std::uint32_t kMessageLimit = 16u * 1024u * 1024u;

// What a value of a field deserves.
enum class Rule {
  kExact,        // only the value present is accepted
  kUpToPresent,  // a value up to the bytes present is accepted (a prefix is read)
  kCount,        // a count up to the elements present is accepted, and one of 0 or below (an empty list)
  kExactOrAny,   // the value present is accepted; any other may be accepted or refused
  kAny,          // any value is accepted
};

bool Deserves(Rule rule, std::uint32_t value, std::uint32_t present, bool& known) {
  known = true;
  switch (rule) {
    case Rule::kExact: return value == present;
    case Rule::kUpToPresent: return value <= present;
    case Rule::kCount: return static_cast<std::int32_t>(value) <= static_cast<std::int32_t>(present);
    case Rule::kExactOrAny: known = value == present; return value == present;
    case Rule::kAny: return true;
  }
  return false;
}

// One length or count field: the valid message, where the field sits, and
// the value it has there.
struct Field {
  std::string name;
  Bytes message;         // the whole frame, valid
  std::size_t offset;    // of the 4-byte little-endian field within `message`
  std::uint32_t present;
  Rule rule;
  bool isFrameLength = false;

  Bytes With(std::uint32_t value) const {
    Bytes out = message;
    for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
  }
  std::set<std::uint32_t> Values() const {
    return {0, 1, present, present + 1, 0x7fffffffu, 0xffffffffu, 0x80000000u, 0xfffffffeu};
  }
};

// A field inside a frame's payload: `payloadOffset` counts from the payload.
Field InPayload(std::string name, FrameType type, const Bytes& payload, std::size_t payloadOffset,
                std::uint32_t present, Rule rule) {
  return {std::move(name), Frame(type, payload), 5 + payloadOffset, present, rule};
}

Field FrameLength(std::string name, FrameType type, const Bytes& payload) {
  Field field{std::move(name), Frame(type, payload), 0, static_cast<std::uint32_t>(payload.size() + 1), Rule::kExact};
  field.isFrameLength = true;
  return field;
}

const MethodRequest& RequestNamed(const std::string& name) {
  static const std::vector<MethodRequest> requests = EveryRequest();
  for (const auto& request : requests) {
    if (request.name == name) return request;
  }
  throw std::logic_error("no request " + name);
}

// Offset of a request's first argument byte within its payload.
constexpr std::size_t kArguments = 9;

// --- The server's end: the test is a hostile client. -----------------------

enum class Stage { kHello, kRequest };

struct ServerField {
  Field field;
  Stage stage;
  Report report;  // the report an accepted request makes; kCount for registerClient
};

std::vector<ServerField> ServerFields() {
  const Bytes hello = HelloPayload();
  const MethodRequest& name = RequestNamed("registerClient");
  const MethodRequest& message = RequestNamed("logMessage");
  const MethodRequest& installation = RequestNamed("logInstallationInformation");
  const MethodRequest& workflow = RequestNamed("logWorkflowInformation");
  const MethodRequest& action = RequestNamed("logUiAction");

  // Lists made for this table: two elements each, the last a string where the
  // element is one, so that a shorter last length reads a prefix.
  Bytes settings;
  PutI32(settings, 2);
  PutString(settings, "duplex=on");
  PutString(settings, "tray=2");
  Bytes licensePair;
  PutI32(licensePair, 2);
  PutI32(licensePair, 1);
  PutI32(licensePair, 4);
  Bytes accessoryPair;
  PutI32(accessoryPair, 2);
  PutI32(accessoryPair, 3);
  PutI32(accessoryPair, 6);
  Bytes productPair;
  PutI32(productPair, 2);
  PutString(productPair, "model=C750");
  PutString(productPair, "serial=42");
  const auto session = [](std::int32_t method, const Bytes& arguments) {
    return RequestPayload(kFirstSessionId, kUlogiModuleId, method, arguments);
  };
  // LogMessage: time 8, severity 1, code 4, source, text.
  const std::size_t sourceAt = kArguments + 13;
  const std::size_t textAt = sourceAt + 4 + 7;  // "scanner"

  return {
      {FrameLength("frame length of the hello", FrameType::Hello, hello), Stage::kHello, Report::kCount},
      {InPayload("hello tag length", FrameType::Hello, hello, 2, 5, Rule::kExact), Stage::kHello, Report::kCount},
      {InPayload("hello instance length", FrameType::Hello, hello, 11, 0, Rule::kExact), Stage::kHello,
       Report::kCount},
      {InPayload("hello module count", FrameType::Hello, hello, 15, 5, Rule::kExactOrAny), Stage::kHello,
       Report::kCount},
      {InPayload("hello first module name length", FrameType::Hello, hello, 19, 5, Rule::kExactOrAny),
       Stage::kHello, Report::kCount},
      {FrameLength("frame length of a request", FrameType::Request, name.Payload()), Stage::kRequest,
       Report::kCount},
      {InPayload("registerClient name length", FrameType::Request, name.Payload(), kArguments, 6,
                 Rule::kUpToPresent),
       Stage::kRequest, Report::kCount},
      {InPayload("LogMessage source length", FrameType::Request, message.Payload(), sourceAt, 7,
                 Rule::kExactOrAny),
       Stage::kRequest, Report::Message},
      {InPayload("LogMessage text length", FrameType::Request, message.Payload(), textAt, 9, Rule::kUpToPresent),
       Stage::kRequest, Report::Message},
      {InPayload("LicenseList count", FrameType::Request, session(7, licensePair), kArguments, 2, Rule::kCount),
       Stage::kRequest, Report::Licenses},
      {InPayload("SettingsList count", FrameType::Request, session(8, settings), kArguments, 2, Rule::kCount),
       Stage::kRequest, Report::Settings},
      {InPayload("SettingsList last string length", FrameType::Request, session(8, settings),
                 kArguments + 4 + 4 + 9, 6, Rule::kUpToPresent),
       Stage::kRequest, Report::Settings},
      {InPayload("AccessoiryList count", FrameType::Request, session(9, accessoryPair), kArguments, 2,
                 Rule::kCount),
       Stage::kRequest, Report::Accessories},
      {InPayload("ProductInformationList count", FrameType::Request, session(10, productPair), kArguments, 2,
                 Rule::kCount),
       Stage::kRequest, Report::Product},
      {InPayload("ProductInformationList last string length", FrameType::Request, session(10, productPair),
                 kArguments + 4 + 4 + 10, 9, Rule::kUpToPresent),
       Stage::kRequest, Report::Product},
      {InPayload("InstallationInformation description length", FrameType::Request, installation.Payload(),
                 kArguments, 9, Rule::kUpToPresent),
       Stage::kRequest, Report::Installation},
      {InPayload("WorkflowInformation description length", FrameType::Request, workflow.Payload(), kArguments, 4,
                 Rule::kUpToPresent),
       Stage::kRequest, Report::Workflow},
      {InPayload("UiAction description length", FrameType::Request, action.Payload(), kArguments, 8,
                 Rule::kUpToPresent),
       Stage::kRequest, Report::UiAction},
      {InPayload("release count", FrameType::Request, RequestNamed("release of the session").Payload(),
                 kArguments, 1, Rule::kAny),
       Stage::kRequest, Report::kCount},
  };
}

// What came back for the hostile frame.
struct Answer {
  bool welcome = false;
  bool reply = false;
  bool failure = false;
  bool closed = false;
};

Answer ReadUntilClosed(RawSocket& socket) {
  Answer answer;
  for (;;) {
    const ReadFrameResult frame = socket.ReadFrame(kGuard);
    if (frame.kind == ReadFrameResult::Timeout) return answer;
    if (frame.kind == ReadFrameResult::Closed) {
      answer.closed = true;
      return answer;
    }
    answer.welcome |= frame.type == FrameType::Welcome;
    answer.reply |= frame.type == FrameType::Reply;
    answer.failure |= frame.type == FrameType::Failure;
  }
}

// Sends `row` with `value` on a fresh connection and checks the answer, the
// allocations and the reports.
void CheckServerRow(ServedMemoryServer& served, const ServerField& row, std::uint32_t value) {
  SCOPED_TRACE(row.field.name + " = " + std::to_string(value) + " (present " + std::to_string(row.field.present) +
               ")");
  const Bytes hostile = row.field.With(value);
  RawSocket socket = RawSocket::Connect(EndpointIn(served.Dir().Path()));
  std::uint64_t before = 0;
  std::size_t sessionsBefore = 0;
  if (row.stage == Stage::kRequest) {
    ASSERT_TRUE(socket.Send(Frame(FrameType::Hello, HelloPayload())));
    ASSERT_EQ(socket.ReadFrame(kGuard).type, FrameType::Welcome);
    ASSERT_TRUE(socket.Send(Frame(FrameType::Request, RequestNamed("registerClient").Payload())));
    ASSERT_EQ(socket.ReadFrame(kGuard).type, FrameType::Reply);
    sessionsBefore = served.Server().Sessions().size();
    if (row.report != Report::kCount) before = served.Server().Sessions().back()->Count(row.report);
  }

  ResetLargestAllocation();
  ASSERT_TRUE(socket.Send(hostile));
  socket.ShutdownWrite();
  const Answer answer = ReadUntilClosed(socket);
  const std::size_t largest = LargestAllocation();

  EXPECT_TRUE(answer.closed) << "the server neither answered nor closed";
  EXPECT_LE(largest, hostile.size() + kAllowance) << "an allocation followed the field, not the bytes";
  bool known = false;
  const bool deserved = Deserves(row.field.rule, value, row.field.present, known);
  const bool accepted = row.stage == Stage::kHello ? answer.welcome : answer.reply;
  if (known) {
    EXPECT_EQ(accepted, deserved);
  }
  if (row.stage != Stage::kRequest) return;
  const auto sessions = served.Server().Sessions();
  if (row.report != Report::kCount) {
    EXPECT_EQ(sessions[sessionsBefore - 1]->Count(row.report), before + (accepted ? 1 : 0));
  } else if (row.field.name.rfind("registerClient", 0) == 0) {
    EXPECT_EQ(sessions.size(), sessionsBefore + (accepted ? 1 : 0));
  }
}

TEST(HostileLengths, ServerAnswersEachValueAsItDeservesWithinTheFramesBytes) {
  ASSERT_TRUE(kQuiet);
  ServedMemoryServer served;
  for (const ServerField& row : ServerFields()) {
    for (const std::uint32_t value : row.field.Values()) CheckServerRow(served, row, value);
    EXPECT_TRUE(ServerAnswers(served.Server(), "after " + row.field.name));
  }
}

// Release counts of 0 or below raise a stub's count instead of lowering it.
// Driven to the top of the int range that way, the count must stay there
// when the runtime raises it once more (a bootstrap finds the root again),
// not wrap to a negative number that drops the stub.
TEST(HostileLengths, ReleaseCountsCannotWrapAStubsReferenceCount) {
  ASSERT_TRUE(kQuiet);
  ServedMemoryServer served;
  dus::ScopedCapture capture;
  RawSocket socket = RawSocket::Connect(EndpointIn(served.Dir().Path()));
  ASSERT_TRUE(socket.Send(Frame(FrameType::Hello, HelloPayload())));
  ASSERT_EQ(socket.ReadFrame(kGuard).type, FrameType::Welcome);

  const struct {
    const char* name;
    Bytes request;
  } steps[] = {
      {"release of the root with the lowest count", RequestPayload(0, kUlogiModuleId, 1, CountArgument(INT32_MIN))},
      {"bootstrap, which raises the root's count", RequestPayload(0, 0, 0)},
      {"release of the root with 1", RequestPayload(0, kUlogiModuleId, 1, CountArgument(1))},
      {"notifyServer on the root", RequestPayload(0, kUlogiModuleId, 3)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(socket.Send(Frame(FrameType::Request, step.request)));
    const ReadFrameResult answer = socket.ReadFrame(kGuard);
    ASSERT_EQ(answer.kind, ReadFrameResult::Frame);
    EXPECT_EQ(answer.type, FrameType::Reply);
  }
  EXPECT_EQ(served.Server().Notifications(), 1u);
  for (const auto& entry : capture.entries()) EXPECT_NE(entry.text, "Negative reference count");
}

// --- The client's end: the test is a hostile server. -----------------------

enum class ClientStage { kWelcome, kBootstrap, kRegister };

struct ClientField {
  Field field;
  ClientStage stage;
};

std::vector<ClientField> ClientFields() {
  const Bytes welcome = WelcomePayload("4911415029904A9B3E233655853B8384");
  const Bytes bootstrap = BootstrapReply();
  const Bytes reference = ReferenceReply(kFirstSessionId);
  return {
      {FrameLength("frame length of the welcome", FrameType::Welcome, welcome), ClientStage::kWelcome},
      {InPayload("welcome checksum length", FrameType::Welcome, welcome, 2, 32, Rule::kExactOrAny),
       ClientStage::kWelcome},
      {InPayload("welcome module id count", FrameType::Welcome, welcome, 38, 5, Rule::kExactOrAny),
       ClientStage::kWelcome},
      {FrameLength("frame length of the bootstrap reply", FrameType::Reply, bootstrap), ClientStage::kBootstrap},
      {InPayload("bootstrap reply version length", FrameType::Reply, bootstrap, 4, 5, Rule::kUpToPresent),
       ClientStage::kBootstrap},
      {FrameLength("frame length of the registerClient reply", FrameType::Reply, reference),
       ClientStage::kRegister},
  };
}

// Plays the server of one connection: the frames of the conversation up to
// the hostile one, which `frames` ends with; then it stops sending and
// answers nothing more.
void PlayServer(RawListener& listener, const std::vector<Bytes>& frames) {
  RawSocket socket = listener.Accept(kGuard);
  if (socket.ReadFrame(kGuard).kind != ReadFrameResult::Frame) return;  // the hello
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0 && socket.ReadFrame(kGuard).kind != ReadFrameResult::Frame) return;  // the next request
    if (!socket.Send(frames[i])) return;
  }
  socket.ShutdownWrite();
  socket.WaitClosed(kGuard);
}

// Lets the client meet `row` with `value` from a fresh server and checks
// what it made of it and what it allocated.
void CheckClientRow(const TempRuntimeDir& dir, const ClientField& row, std::uint32_t value) {
  SCOPED_TRACE(row.field.name + " = " + std::to_string(value) + " (present " + std::to_string(row.field.present) +
               ")");
  std::vector<Bytes> frames;
  if (row.stage != ClientStage::kWelcome) {
    frames.push_back(Frame(FrameType::Welcome, WelcomePayload("4911415029904A9B3E233655853B8384")));
  }
  if (row.stage == ClientStage::kRegister) frames.push_back(Frame(FrameType::Reply, BootstrapReply()));
  frames.push_back(row.field.With(value));
  const std::size_t hostileBytes = frames.back().size();

  RawListener listener(EndpointIn(dir.Path()));
  std::thread server([&] { PlayServer(listener, frames); });
  bool accepted = false;
  std::size_t largest = 0;
  {
    std::shared_ptr<u::IUsagelogServer> root;
    std::shared_ptr<u::IServerSession> session;
    if (row.stage != ClientStage::kRegister) ResetLargestAllocation();
    try {
      root = u::IUsagelogServer::Connect();
      // A welcome is taken once Connect does not refuse it; the bootstrap
      // that follows is cut off by this server.
      accepted = row.stage == ClientStage::kWelcome || root != nullptr;
      if (row.stage == ClientStage::kRegister && root) {
        ResetLargestAllocation();
        session = root->registerClient("client");
        accepted = session != nullptr;
      }
    } catch (const ipc2::Error&) {
      accepted = false;
    }
    largest = LargestAllocation();
  }
  server.join();

  EXPECT_LE(largest, hostileBytes + kAllowance) << "an allocation followed the field, not the bytes";
  bool known = false;
  const bool deserved = Deserves(row.field.rule, value, row.field.present, known);
  if (known) {
    EXPECT_EQ(accepted, deserved);
  }
}

TEST(HostileLengths, ClientTakesEachValueAsItDeservesWithinTheFramesBytes) {
  ASSERT_TRUE(kQuiet);
  TempRuntimeDir dir;
  for (const ClientField& row : ClientFields()) {
    for (const std::uint32_t value : row.field.Values()) CheckClientRow(dir, row, value);
  }
}

// A frame header announcing the largest frame the limit allows, and then
// nothing: the reader must not pay for bytes that never came.
TEST(HostileLengths, FrameAnnouncingTheLimitCostsOnlyTheBytesThatCame) {
  ASSERT_TRUE(kQuiet);
  {
    ServedMemoryServer served;
    for (const ServerField& row : ServerFields()) {
      if (row.field.isFrameLength) CheckServerRow(served, row, kMessageLimit);
    }
    EXPECT_TRUE(ServerAnswers(served.Server(), "after the limit"));
  }
  TempRuntimeDir dir;
  for (const ClientField& row : ClientFields()) {
    if (row.field.isFrameLength) CheckClientRow(dir, row, kMessageLimit);
  }
}

}  // namespace
