// The interface across two processes on Windows: a client program reports
// every kind of data through libulogi over the named pipe, and the server
// in the test gets every value as it was sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "fakes.h"
#include "temp_runtime_dir.h"

namespace {

namespace ul = vorn::iface::ulogi;
using ulogi::test::CallLog;
using ulogi::test::ChildProcess;
using ulogi::test::RecordingServer;
using ulogi::test::SessionCall;
using ulogi::test::TempRuntimeDir;

TEST(InterfacePipes, AClientProcessReportsEveryKindAndTheServerGetsEachValue) {
  TempRuntimeDir dir;
  auto log = std::make_shared<CallLog>();
  RecordingServer::Register(std::make_shared<RecordingServer>(log));
  ChildProcess client = ChildProcess::Exec({INTERFACE_REPORT_PEER});
  const auto status = client.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();

  std::vector<SessionCall> calls = ulogi::test::EverySessionCall();
  for (auto& c : ulogi::test::EdgeSessionCalls()) calls.push_back(std::move(c));
  ASSERT_TRUE(log->WaitFor(calls.back().name, std::chrono::seconds(10)));
  std::vector<std::string> expected = {"registerClient reporter", "notifyServer server"};
  for (const SessionCall& c : calls) expected.push_back(c.name);
  std::vector<std::string> events;
  for (const auto& e : log->Events()) {
    if (e.rfind("~session", 0) != 0) events.push_back(e);
  }
  EXPECT_EQ(events, expected);
  const auto values = log->TakenValues();
  std::map<std::string, std::size_t> seen;
  for (const SessionCall& c : calls) {
    SCOPED_TRACE(c.name);
    c.check(values, seen[c.name]++);
  }
  RecordingServer::Unregister();
}

}  // namespace
