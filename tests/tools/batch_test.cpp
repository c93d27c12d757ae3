// The report tool's batch reader, with a recording sender in place of a
// server.
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>
#include <usagelog/reportclient.h>

#include "batch.h"

namespace {

using namespace usagelog;

struct Recorder {
  std::vector<Report> sent;
  std::size_t failAt = 0;  // 1-based report that is not acknowledged; 0: none
  void operator()(const Report& report) {
    if (failAt != 0 && sent.size() + 1 == failAt) throw ConnectionLost("connection lost");
    sent.push_back(report);
  }
};

BatchResult RunOn(const std::string& text, Recorder& recorder, std::string* err) {
  std::istringstream in(text);
  std::ostringstream errors;
  const BatchResult result = RunBatch(in, [&](const Report& r) { recorder(r); }, errors, false);
  *err = errors.str();
  return result;
}

TEST(Batch, SendsEveryLineInOrderAndSkipsBlankLines) {
  Recorder recorder;
  std::string err;
  const BatchResult result = RunOn(
      "{\"kind\":\"notify-first\"}\n"
      "\n"
      "  \r\n"
      "{\"id\":5,\"kind\":\"ui-action\",\"value\":{\"hex\":\"00ff\"}}\r\n"
      "{\"kind\":\"licenses\",\"value\":[\"Stapling\",12]}",
      recorder, &err);
  EXPECT_EQ(result.exitCode, kExitOk) << err;
  EXPECT_EQ(result.sent, 3u);
  ASSERT_EQ(recorder.sent.size(), 3u);
  EXPECT_EQ(recorder.sent[0].kind, ReportKind::NotifyFirst);
  EXPECT_EQ(recorder.sent[1].description, std::string("\0\xff", 2));
  EXPECT_EQ(recorder.sent[2].numbers, (std::vector<int>{1, 12}));
  EXPECT_EQ(err, "");
}

TEST(Batch, StopsAtTheFirstBadLineHavingSentNothingAfterIt) {
  struct Case {
    const char* name;
    std::string third;
    const char* expected;
  };
  const Case cases[] = {
      {"not json", "{\"kind\":", "batch line 3: not valid JSON"},
      {"unknown kind", "{\"kind\":\"print\"}", "batch line 3: kind: expected one of"},
      {"unknown licence", "{\"kind\":\"licenses\",\"value\":[\"Laser\"]}", "batch line 3: licenses element 1"},
      {"code not a number", "{\"kind\":\"message\",\"value\":{\"code\":\"x\"}}", "batch line 3: message code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    std::string err;
    const BatchResult result = RunOn(
        "{\"kind\":\"notify-first\"}\n{\"kind\":\"ui-action\",\"value\":\"a\"}\n" + c.third +
            "\n{\"kind\":\"notify-last\"}\n",
        recorder, &err);
    EXPECT_EQ(result.exitCode, kExitUsage);
    EXPECT_EQ(result.stoppedAt, 3u);
    EXPECT_EQ(recorder.sent.size(), 2u);
    EXPECT_NE(err.find(c.expected), std::string::npos) << err;
    EXPECT_NE(err.find("2 report(s) before it were sent"), std::string::npos) << err;
  }
}

TEST(Batch, ALostConnectionStopsTheBatchWithTheUnreachableCode) {
  Recorder recorder;
  recorder.failAt = 2;
  std::string err;
  const BatchResult result =
      RunOn("{\"kind\":\"notify-first\"}\n{\"kind\":\"notify-last\"}\n{\"kind\":\"notify-server\"}\n", recorder, &err);
  EXPECT_EQ(result.exitCode, kExitUnreachable);
  EXPECT_EQ(result.stoppedAt, 2u);
  EXPECT_EQ(recorder.sent.size(), 1u);
  EXPECT_NE(err.find("batch line 2: connection lost (1 report(s) before it were acknowledged)"), std::string::npos)
      << err;
}

}  // namespace
