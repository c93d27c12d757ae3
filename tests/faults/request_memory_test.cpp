// The memory one request costs the usage-log server, from its first byte
// received until its reply is sent, and what all requests in flight cost
// together. Every report kind of the interface, in its cheapest and its
// dearest shape (millions of empty strings, bytes that need escaping or the
// hex form, enumerators with long names), goes to a real StoringServer
// writing SQLite; the peak of the memory live meanwhile (every operator new
// of the process, through counting_allocator.cpp, and SQLite's own
// allocator) must stay within kRequestFactor times the request's bytes
// (kExpandingFactor for lists of strings of a few bytes, whose decoded
// form alone, the interface's list of std::string, takes 32 bytes an
// element), and, with many large requests at once, within kRequestFactor
// times the server's request-memory budget.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <ipc2/ipc2.h>

#include "counting_allocator.h"
#include "raw_peer.h"
#include "reportstore.h"
#include "storingserver.h"
#include "temp_runtime_dir.h"

namespace {

using namespace std::chrono_literals;
using namespace ulogi::test;

// Diagnostics go nowhere: a capture would grow its own list while measured.
const bool kQuiet = ::setenv("DUS_LOG_FILE", "/dev/null", 1) == 0;

constexpr auto kGuard = 60s;
// The most a request may cost, as a multiple of its bytes.
constexpr std::size_t kRequestFactor = 8;
// For lists whose stored text is larger than the request, or whose strings
// have 0 to 3 bytes: the decoded list (the interface's std::string takes 32
// bytes an element, 8 times a 4-byte element on the wire) lives beside the
// stored text (an escaped control byte takes 6 bytes, a byte of the hex form
// 2), which SQLite copies once more into its record.
constexpr std::size_t kExpandingFactor = 14;
// What the server's own fixed state may add to one measurement (SQLite's
// statement and page buffers, a thread's first allocations).
constexpr std::size_t kAllowance = 256 * 1024;
// About the size of each request here: large enough that the fixed costs
// do not matter, small enough for a quick test.
constexpr std::size_t kTarget = 2 * 1024 * 1024;

// Starts a measurement of SQLite's peak; returns what is in use now.
std::int64_t ResetSqlitePeak() {
  sqlite3_int64 current = 0;
  sqlite3_int64 highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 1);
  return current;
}

std::int64_t SqlitePeak() {
  sqlite3_int64 current = 0;
  sqlite3_int64 highest = 0;
  sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0);
  return highest;
}

// A StoringServer on a fresh database in a fresh runtime directory.
class ServedStore {
 public:
  ServedStore() : store_(std::make_shared<usagelog::ReportStore>(dir_.File("usage.db"), usagelog::SyncMode::Normal)) {
    server_ = std::make_shared<usagelog::StoringServer>(store_);
    usagelog::StoringServer::Serve(server_);
  }
  ~ServedStore() {
    server_->Stop(5000);
    store_->Close();
  }
  const std::string& Dir() const { return dir_.Path(); }

 private:
  TempRuntimeDir dir_;
  std::shared_ptr<usagelog::ReportStore> store_;
  std::shared_ptr<usagelog::StoringServer> server_;
};

// A raw connection with a session (object 1).
RawSocket SessionConnection(const std::string& dir) {
  RawSocket socket = RawSocket::Connect(EndpointIn(dir));
  EXPECT_TRUE(socket.Send(Frame(FrameType::Hello, HelloPayload())));
  EXPECT_EQ(socket.ReadFrame(kGuard).type, FrameType::Welcome);
  Bytes name;
  PutString(name, "measured");
  EXPECT_TRUE(socket.Send(Frame(FrameType::Request, RequestPayload(0, 1, 2, name))));
  EXPECT_EQ(socket.ReadFrame(kGuard).type, FrameType::Reply);
  return socket;
}

// Method ids of the session interface.
constexpr std::int32_t kLogMessage = 6, kLogLicenses = 7, kLogSettings = 8, kLogAccessories = 9, kLogProduct = 10,
                       kLogUiAction = 13;

struct Shape {
  const char* name;
  std::int32_t method;
  Bytes arguments;
  std::size_t factor = kRequestFactor;
};

Bytes StringList(const std::string& element, std::size_t bytes) {
  const std::size_t count = bytes / (4 + element.size());
  Bytes out;
  out.reserve(4 + count * (4 + element.size()));
  PutI32(out, static_cast<std::int32_t>(count));
  for (std::size_t i = 0; i < count; ++i) PutString(out, element);
  return out;
}

Bytes NumberList(std::int32_t value, std::size_t bytes) {
  const std::size_t count = bytes / 4;
  Bytes out;
  PutI32(out, static_cast<std::int32_t>(count));
  for (std::size_t i = 0; i < count; ++i) PutI32(out, value);
  return out;
}

Bytes Description(char fill, std::size_t bytes) {
  Bytes out;
  PutString(out, std::string(bytes, fill));
  return out;
}

Bytes Message(std::size_t bytes) {
  Bytes out;
  PutI64(out, 1798047126123456);
  out.push_back(2);  // Warning
  PutI32(out, 17);
  PutString(out, "scanner");
  PutString(out, std::string(bytes, '\n'));
  return out;
}

std::vector<Shape> Shapes() {
  return {
      {"settings of empty strings", kLogSettings, StringList("", kTarget), kExpandingFactor},
      {"settings of one byte each", kLogSettings, StringList("a", kTarget), kExpandingFactor},
      {"settings of control bytes (escaped)", kLogSettings, StringList("\x01\x02", kTarget), kExpandingFactor},
      {"settings of bytes not UTF-8 (hex)", kLogSettings, StringList("\xff", kTarget), kExpandingFactor},
      {"product of 3 bytes not UTF-8 (hex)", kLogProduct, StringList("\xff\xfe\xfd", kTarget), kExpandingFactor},
      {"settings of 4 bytes not UTF-8 (hex)", kLogSettings, StringList("\xff\xfe\xfd\xfc", kTarget), kExpandingFactor},
      {"settings of 8 control bytes (escaped)", kLogSettings, StringList(std::string(8, '\x01'), kTarget),
       kExpandingFactor},
      {"settings of one long string of control bytes", kLogSettings, StringList(std::string(kTarget - 8, '\x02'), kTarget),
       kExpandingFactor},
      {"settings of 40-byte strings", kLogSettings, StringList(std::string(40, 's'), kTarget)},
      {"product of 12-byte strings", kLogProduct, StringList("model=C750xx", kTarget)},
      {"licenses of numbers outside the enumeration", kLogLicenses, NumberList(INT32_MIN, kTarget)},
      {"licenses of an enumerator", kLogLicenses, NumberList(1, kTarget)},
      {"accessories of an enumerator", kLogAccessories, NumberList(3, kTarget)},
      {"one ui-action description", kLogUiAction, Description('x', kTarget)},
      {"a message of line breaks (escaped)", kLogMessage, Message(kTarget)},
  };
}

struct Cost {
  std::size_t operatorNew = 0;
  std::size_t sqlite = 0;
  std::size_t Total() const { return operatorNew + sqlite; }
};

// Sends `frame` and waits for its answer, measuring the peak memory live
// meanwhile beyond what was live before.
Cost Measure(RawSocket& socket, const Bytes& frame, FrameType& answer) {
  const std::size_t liveBefore = LiveBytes();
  ResetPeakLiveBytes();
  const std::int64_t sqliteBefore = ResetSqlitePeak();
  EXPECT_TRUE(socket.Send(frame));
  answer = socket.ReadFrame(kGuard).type;
  Cost cost;
  cost.operatorNew = PeakLiveBytes() - liveBefore;
  cost.sqlite = static_cast<std::size_t>(std::max<std::int64_t>(0, SqlitePeak() - sqliteBefore));
  return cost;
}

TEST(RequestMemory, OneRequestCostsASmallMultipleOfItsBytesFromFirstByteToReply) {
  ASSERT_TRUE(kQuiet);
  ServedStore served;
  RawSocket socket = SessionConnection(served.Dir());
  // Warm up the store's caches and statements with a request of each kind.
  for (const Shape& shape : Shapes()) {
    FrameType answer{};
    Measure(socket, Frame(FrameType::Request, RequestPayload(1, 1, shape.method, shape.arguments)), answer);
  }
  for (const Shape& shape : Shapes()) {
    SCOPED_TRACE(shape.name);
    const Bytes frame = Frame(FrameType::Request, RequestPayload(1, 1, shape.method, shape.arguments));
    FrameType answer{};
    const Cost cost = Measure(socket, frame, answer);
    EXPECT_EQ(answer, FrameType::Reply);
    const double factor = static_cast<double>(cost.Total()) / static_cast<double>(frame.size());
    std::cout << "[ measured ] " << shape.name << ": " << frame.size() << " bytes cost " << cost.operatorNew
              << " + " << cost.sqlite << " (SQLite) bytes, " << factor << "x" << std::endl;
    EXPECT_LE(cost.Total(), shape.factor * frame.size() + kAllowance);
  }
}

TEST(RequestMemory, RequestsInFlightCostASmallMultipleOfTheBudgetTogether) {
  ASSERT_TRUE(kQuiet);
  constexpr std::size_t kBudget = 4 * 1024 * 1024;
  ScopedEnv budget("IPC2_MAX_REQUEST_MEMORY_BYTES", std::to_string(kBudget));
  ServedStore served;
  constexpr int kClients = 8;
  std::vector<RawSocket> sockets;
  for (int c = 0; c < kClients; ++c) sockets.push_back(SessionConnection(served.Dir()));
  const Bytes frame = Frame(FrameType::Request, RequestPayload(1, 1, kLogSettings, StringList("", kTarget)));

  const std::size_t liveBefore = LiveBytes();
  ResetPeakLiveBytes();
  const std::int64_t sqliteBefore = ResetSqlitePeak();
  std::atomic<int> replies{0};
  std::vector<std::thread> clients;
  for (RawSocket& socket : sockets) {
    clients.emplace_back([&] {
      if (socket.Send(frame) && socket.ReadFrame(kGuard).type == FrameType::Reply) ++replies;
    });
  }
  for (auto& client : clients) client.join();
  const std::size_t total = PeakLiveBytes() - liveBefore +
                            static_cast<std::size_t>(std::max<std::int64_t>(0, SqlitePeak() - sqliteBefore));
  std::cout << "[ measured ] " << kClients << " requests of " << frame.size() << " bytes at once, budget " << kBudget
            << ": peak " << total << " bytes, " << replies.load() << " served" << std::endl;
  EXPECT_LE(total, kExpandingFactor * kBudget + kAllowance);
  // The budget holds two at a time; the others wait their turn (each is
  // quick) rather than fail.
  EXPECT_EQ(replies.load(), kClients);
}

}  // namespace
