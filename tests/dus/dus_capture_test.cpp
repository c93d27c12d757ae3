/*
 * Exercises dus::ScopedCapture, which collects log entries in memory instead of leaving them to be
 * read from a log. Entries are logged while a capture lives and then read back through entries(),
 * to check their fields, their order within each thread, and that a second capture is refused
 * while one is alive.
 */
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dus/dus.h>
#include <gtest/gtest.h>

namespace {

TEST(DusCapture, CollectsEveryFieldOfTracesAndRecordsUnescaped) {
  dus::ScopedCapture capture;
  dus_trc_log("ulogiconnector", 12, "vorn::iface::ulogi::IUsagelogServer::Connect", "ULOGI",
              dus_trc_msg(""));
  // Building the record logs nothing by itself. The dus_sds_log call below makes the entry and
  // supplies its place, which is why three entries are expected and not four.
  const DusRecord record = dus_sds_fatal(1, 11504, "bad\nversion \xff");
  EXPECT_EQ(record.kind, 1);
  EXPECT_EQ(record.code, 11504);
  EXPECT_EQ(record.text, "bad\nversion \xff");
  dus_sds_log("ulogistub", 340, "vorn::iface::ulogi::ServerSessionStub::Receive", "ULOGI", record);
  // Null names are expected back as "?", while the line number -1 is kept as given.
  dus_trc_log(nullptr, -1, nullptr, nullptr, "no names");

  struct Expected {
    dus::EntryKind kind;
    int recordKind;
    int code;
    const char* file;
    int line;
    const char* function;
    const char* tag;
    const char* text;
  };
  const Expected expected[] = {
      {dus::EntryKind::Trace, 0, 0, "ulogiconnector", 12,
       "vorn::iface::ulogi::IUsagelogServer::Connect", "ULOGI", ""},
      {dus::EntryKind::Fatal, 1, 11504, "ulogistub", 340,
       "vorn::iface::ulogi::ServerSessionStub::Receive", "ULOGI", "bad\nversion \xff"},
      {dus::EntryKind::Trace, 0, 0, "?", -1, "?", "?", "no names"},
  };
  const std::vector<dus::Entry> entries = capture.entries();
  // Must stop the test on a mismatch, because the loop uses the same index for both lists.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const dus::Entry& e = entries[i];
    EXPECT_EQ(e.kind, expected[i].kind);
    EXPECT_EQ(e.recordKind, expected[i].recordKind);
    EXPECT_EQ(e.code, expected[i].code);
    EXPECT_EQ(e.file, expected[i].file);
    EXPECT_EQ(e.line, expected[i].line);
    EXPECT_EQ(e.function, expected[i].function);
    EXPECT_EQ(e.tag, expected[i].tag);
    EXPECT_EQ(e.text, expected[i].text);
  }
}

TEST(DusCapture, CollectsEveryEntryOfSeveralThreadsInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  dus::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // This string dies with its thread, but the entries are read after the joins, so the test
      // relies on each entry owning its text.
      const std::string name = "thread" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        if (i % 2 == 0) {
          dus_trc_log(name.c_str(), i, "Work", "T", "trace");
        } else {
          dus_sds_log(name.c_str(), i, "Work", "T", dus_sds_fatal(1, t, "record"));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> nextLine;
  for (const dus::Entry& e : capture.entries()) {
    SCOPED_TRACE(e.file + ":" + std::to_string(e.line));
    // Threads may interleave freely, but each one's lines must count up from 0: after 0 and 1, a 3
    // fails because 2 was expected. Entries missing at the end show only in the final count.
    EXPECT_EQ(e.line, nextLine[e.file]++) << "lost or reordered";
    EXPECT_EQ(e.kind, e.line % 2 == 0 ? dus::EntryKind::Trace : dus::EntryKind::Fatal);
  }
  ASSERT_EQ(nextLine.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [file, count] : nextLine) EXPECT_EQ(count, kPerThread) << file;
}

TEST(DusCapture, DoesNotNestAndStartsEmptyAfterTheLastOneEnded) {
  {
    dus::ScopedCapture first;
    dus_trc_log("a", 1, "f", "T", "first");
    // The constructor throws, so no second object exists whose destructor could end the first
    // capture.
    EXPECT_THROW(dus::ScopedCapture second, std::logic_error);
    ASSERT_EQ(first.entries().size(), 1u) << "a refused capture must leave the live one alone";
  }
  dus::ScopedCapture next;
  EXPECT_TRUE(next.entries().empty());
  dus_trc_log("a", 2, "f", "T", "next");
  ASSERT_EQ(next.entries().size(), 1u);
  EXPECT_EQ(next.entries()[0].line, 2);
}

}  // namespace
