// The trace lines of the library, in a program that starts with trace level
// 2: one line on entry to Connect, ConnectUsingBrokers and UnregisterServer
// each, under the name of the operation called, and none anywhere else.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "temp_runtime_dir.h"
#include "twoprocess.h"

namespace {

using namespace ulogi::test;

// Keeps only entries that pass both filters, the tag check in UlogiEntries and the kind check
// here, in their captured order.
std::vector<dus::Entry> UlogiTraces(const std::vector<dus::Entry>& entries) {
  std::vector<dus::Entry> traces;
  for (const auto& entry : UlogiEntries(entries)) {
    if (entry.kind == dus::EntryKind::Trace) traces.push_back(entry);
  }
  return traces;
}

// Holds when the capture has exactly one ulogi entry and that entry is a trace. The count is
// asserted before traces[0] is read, because an empty vector has no first element. The last check
// counts ulogi entries of every kind, so one trace plus one record fails it. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void ExpectOneTrace(const std::vector<dus::Entry>& entries, const std::string& function) {
  const auto traces = UlogiTraces(entries);
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].file, "ulogiconnector");
  EXPECT_GT(traces[0].line, 0);
  EXPECT_EQ(traces[0].function, function);
  EXPECT_EQ(traces[0].tag, "ULOGI");
  EXPECT_EQ(traces[0].text, dus_trc_msg(""));
  EXPECT_EQ(UlogiEntries(entries).size(), 1u) << "and no record";
}

// The other tests count traces, and a count of one can only come out right while level 2 is
// enabled.
TEST(Tracing, TheTraceLevelOfThisProgramIsTwo) { ASSERT_NE(trace_enabled(2), 0); }

TEST(Tracing, EachConnectTracesOnceUnderItsOwnNameAndCallsTraceNothing) {
  TempRuntimeDir dir;
  // The child is forked before this process connects or captures anything.
  auto server = ServeInChild([] {
    RecordingServer::Register(std::make_shared<RecordingServer>(std::make_shared<CallLog>()));
  });
  struct Case {
    const char* function;
    std::function<std::shared_ptr<ul::IUsagelogServer>()> connect;
  };
  const Case cases[] = {
      {"vorn::iface::ulogi::IUsagelogServer::Connect", [] { return ul::IUsagelogServer::Connect(); }},
      {"vorn::iface::ulogi::IUsagelogServer::ConnectUsingBrokers",
       [] { return ul::IUsagelogServer::ConnectUsingBrokers(ul::MakeInterfaceBrokers()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Declared outside the block so that the connection outlives the first capture. The second
    // capture then starts empty and sees just the calls made after connecting.
    std::shared_ptr<ul::IUsagelogServer> root;
    {
      dus::ScopedCapture capture;
      root = c.connect();
      ExpectOneTrace(capture.entries(), c.function);
    }
    ASSERT_NE(root, nullptr);
    dus::ScopedCapture capture;
    auto session = root->registerClient("quiet");
    ASSERT_NE(session, nullptr);
    root->notifyServer();
    for (const SessionCall& call : EverySessionCall()) call.call(*session);
    // Both pointers are dropped while the capture is still open, so releasing the session and the
    // root is held to the same silence as the calls.
    session.reset();
    root.reset();
    EXPECT_TRUE(UlogiEntries(capture.entries()).empty()) << "proxies, stubs and marshallers never trace";
  }
}

TEST(Tracing, RegistrationTracesOnlyOnUnregistration) {
  TempRuntimeDir dir;
  {
    dus::ScopedCapture capture;
    RecordingServer::Register(std::make_shared<RecordingServer>(std::make_shared<CallLog>()));
    RecordingServer::RegisterUsing(std::make_shared<RecordingServer>(std::make_shared<CallLog>()),
                                   ul::MakeInterfaceBrokers());
    EXPECT_TRUE(UlogiEntries(capture.entries()).empty());
  }
  // The same call runs twice and must trace once each time, whether or not a server is left to
  // unregister. The label only marks the pass in a failure message.
  for (const char* state : {"registered", "not registered"}) {
    SCOPED_TRACE(state);
    dus::ScopedCapture capture;
    RecordingServer::Unregister();
    ExpectOneTrace(capture.entries(), "vorn::iface::ulogi::IUsagelogServer::UnregisterServer");
  }
}

}  // namespace
