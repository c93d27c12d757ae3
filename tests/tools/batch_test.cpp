// The report tool's batch reader, with a recording sink in place of the
// reporter and a server.
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>

#include "batch.h"

namespace {

using namespace usagelog;

// Takes every report at once and delivers it when Finish is called, unless
// told to refuse one as too large, or to give up at one.
struct Recorder final : BatchSink {
  std::vector<Report> sent;
  std::size_t delivered = 0;
  std::size_t tooLargeAt = 0;  // 1-based report refused as too large; 0: none
  std::size_t giveUpAt = 0;    // 1-based report the sink gives up at; 0: none
  bool deliverAtFinish = true;

  Taken Queue(const Report& report) override {
    if (tooLargeAt != 0 && sent.size() + 1 == tooLargeAt) return Taken::TooLarge;
    if (giveUpAt != 0 && sent.size() + 1 == giveUpAt) return Taken::GaveUp;
    sent.push_back(report);
    return Taken::Queued;
  }
  bool Finish(const std::function<void()>& tick) override {
    tick();
    if (deliverAtFinish) delivered = sent.size();
    return deliverAtFinish;
  }
  std::uint64_t Delivered() const override { return delivered; }
  std::string WaitText() const override { return "10 s"; }
};

BatchResult RunOn(const std::string& text, Recorder& recorder, std::string* err) {
  std::istringstream in(text);
  std::ostringstream errors;
  const BatchResult result = RunBatch(in, recorder, errors, false);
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
  EXPECT_EQ(result.queued, 3u);
  EXPECT_EQ(result.delivered, 3u);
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
    EXPECT_NE(err.find("2 report(s) before it were sent, none after"), std::string::npos) << err;
    EXPECT_EQ(result.delivered, 2u);
  }
}

// The sink's own refusals: a report too large for a message stops the
// batch as a bad line does, after the earlier ones were delivered; a sink
// that gave up (the server took nothing for its wait) stops it with the
// unreachable code; so does one that cannot deliver the rest at the end.
TEST(Batch, ASinkThatRefusesOrGivesUpStopsTheBatch) {
  const std::string lines = "{\"kind\":\"notify-first\"}\n{\"kind\":\"notify-last\"}\n{\"kind\":\"notify-server\"}\n";
  struct Case {
    const char* name;
    std::size_t tooLargeAt, giveUpAt;
    bool deliverAtFinish;
    int exitCode;
    std::uint64_t stoppedAt, queued, delivered;
    const char* message;
  };
  const Case cases[] = {
      {"too large", 2, 0, true, kExitUsage, 2, 1, 1,
       "batch line 2: the report cannot be sent (larger than a message to the server may be) (1 report(s) before "
       "it were sent, none after)"},
      {"gave up", 0, 3, true, kExitUnreachable, 3, 2, 0,
       "batch line 3: the server took no report for 10 s; 0 of 2 report(s) before it were delivered"},
      {"not delivered at the end", 0, 0, false, kExitUnreachable, 0, 3, 0,
       "the server took no report for 10 s; 0 of 3 report(s) were delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.tooLargeAt = c.tooLargeAt;
    recorder.giveUpAt = c.giveUpAt;
    recorder.deliverAtFinish = c.deliverAtFinish;
    std::string err;
    const BatchResult result = RunOn(lines, recorder, &err);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.stoppedAt, c.stoppedAt);
    EXPECT_EQ(result.queued, c.queued);
    EXPECT_EQ(result.delivered, c.delivered);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
