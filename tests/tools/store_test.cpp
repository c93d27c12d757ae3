// The server's storage on its own: real SQLite files, no sockets.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/timetext.h>

#include "checkpointer.h"
#include "reportreader.h"
#include "reportstore.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using usagelog::test::ScratchDir;
using usagelog::test::WaitFor;
using usagelog::test::WriteFile;

// Exercises the store and the reader directly on SQLite files in a scratch directory. Add waits
// until its report is committed or refused, so tests that want several waiting at once run each
// call in a thread. To make them queue, a second connection takes the write lock with BEGIN
// IMMEDIATE, the test polls counters() until the expected number is waiting, and a COMMIT lets the
// writer go on. Whether they did queue is asserted after the joins, because leaving a test with a
// joinable thread would end the process.
std::string AllBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

Report Make(ReportKind kind) {
  Report report;
  report.kind = kind;
  return report;
}

// Ten reports with values that are easily changed on the way: all bytes, empty text and lists,
// numbers at the ends of int. NotifyServer is left out, as it belongs to no session. NotifyFirst
// comes first and NotifyLast last, which the session times checked in the test depend on.
std::vector<Report> EveryKind() {
  std::vector<Report> reports;
  reports.push_back(Make(ReportKind::NotifyFirst));
  Report r = Make(ReportKind::UiAction);
  r.description = AllBytes();
  reports.push_back(r);
  r = Make(ReportKind::Installation);  // empty description
  reports.push_back(r);
  r = Make(ReportKind::Workflow);
  r.description = std::string(1 << 20, 'w');
  reports.push_back(r);
  r = Make(ReportKind::Settings);
  // The length is given because the literal alone would end at the NUL and store "a".
  r.strings = {"", std::string("a\0b", 3), "\xFF", "tray1=A4"};
  reports.push_back(r);
  reports.push_back(Make(ReportKind::Product));  // empty list
  r = Make(ReportKind::Licenses);
  r.numbers = {0, 7, 99, INT_MIN};
  reports.push_back(r);
  r = Make(ReportKind::Accessories);
  r.numbers = {3, -5};
  reports.push_back(r);
  r = Make(ReportKind::Message);
  r.message.time.microseconds = std::numeric_limits<std::int64_t>::max();
  r.message.severity = logmonitor::Severity::Critical;
  r.message.source = std::string("\0src", 4);
  r.message.code = INT_MAX;
  // C3 opens a two-byte UTF-8 sequence that 28 does not continue, so the text is not valid UTF-8
  // and must still come back byte for byte.
  r.message.text = "\xC3\x28 not text";
  reports.push_back(r);
  reports.push_back(Make(ReportKind::NotifyLast));
  return reports;
}

// Runs one SQL query of the test's own on the file, as an operator would.
std::string Query(const std::string& db, const std::string& sql) {
  // The result is the first column of each row, joined by "|", with NULL spelled out. An SQL
  // mistake comes back as "error: ..." text and so shows up in the failed comparison.
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!result.empty()) result += "|";
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      result += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
  } else {
    result = std::string("error: ") + sqlite3_errmsg(handle);
  }
  // The statement goes first, since sqlite3_close refuses while one is open. A failed prepare
  // leaves it null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return result;
}

// The write-ahead log's size in bytes; 0 when there is none.
off_t LogSize(const std::string& db) {
  struct stat info {};
  return ::stat((db + "-wal").c_str(), &info) == 0 ? info.st_size : 0;
}

// A frame of the log: a page and its 24-byte header.
constexpr off_t kFrame = 4096 + 24;

TEST(ReportStore, StoresEveryKindExactlyAndRecordsTheSessionsTimes) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  const std::vector<Report> sent = EveryKind();
  {
    ReportStore store(db, SyncMode::Normal);
    const std::int64_t session = store.OpenSession("\xFFui", 1000);
    std::int64_t received = 2000;
    for (const Report& report : sent) store.Add(session, report, received++);
    store.Add(session, Make(ReportKind::NotifyFirst), 9000);  // a second notifyFirst keeps the first time
    store.Add(std::nullopt, Make(ReportKind::NotifyServer), 9500);
    store.EndSession(session, 10000);
  }
  ReportReader reader(db);
  const std::vector<StoredReport> stored = reader.Reports();
  ASSERT_EQ(stored.size(), sent.size() + 2);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(KindName(sent[i].kind));
    EXPECT_EQ(stored[i].report, sent[i]);
    EXPECT_EQ(stored[i].session, std::optional<std::int64_t>(1));
    EXPECT_EQ(stored[i].client, std::optional<std::string>("\xFFui"));
    EXPECT_EQ(stored[i].received, 2000 + static_cast<std::int64_t>(i));
  }
  EXPECT_FALSE(stored.back().session.has_value());
  EXPECT_EQ(stored.back().report.kind, ReportKind::NotifyServer);

  const std::vector<SessionRow> sessions = reader.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].registered, FormatTime(1000));
  EXPECT_EQ(sessions[0].notifyFirst, FormatTime(2000));
  // NotifyLast is the tenth report and times count up from 2000, so this is 2000 + 10 - 1 = 2009.
  EXPECT_EQ(sessions[0].notifyLast, FormatTime(2000 + static_cast<std::int64_t>(sent.size()) - 1));
  EXPECT_EQ(sessions[0].ended, FormatTime(10000));
  EXPECT_EQ(sessions[0].state, "closed");

  // The columns plain sqlite3 queries see.
  EXPECT_EQ(Query(db, "SELECT typeof(description) FROM reports WHERE kind = 'ui-action'"), "blob");
  // On a blob, length counts bytes, NUL included; on text it would stop at the first NUL, which is
  // the very first byte here.
  EXPECT_EQ(Query(db, "SELECT length(description) FROM reports WHERE kind = 'ui-action'"), "256");
  // 0 and 7 are written by name; 99 and the smallest int have no name and stay numbers.
  EXPECT_EQ(Query(db, "SELECT list FROM reports WHERE kind = 'licenses'"),
            R"(["ColorPrinting","MobilePrinting",99,-2147483648])");
  EXPECT_EQ(Query(db, "SELECT list FROM reports WHERE kind = 'product'"), "[]");
  EXPECT_EQ(Query(db, "SELECT json_array_length(list) FROM reports WHERE kind = 'settings'"), "4");
  EXPECT_EQ(Query(db, "SELECT message_severity || ' ' || message_code FROM reports WHERE kind = 'message'"),
            "Critical 2147483647");
  EXPECT_EQ(Query(db, "SELECT count(*) FROM reports WHERE session IS NULL"), "1");
  EXPECT_EQ(Query(db, "PRAGMA journal_mode"), "wal");
}

TEST(ReportStore, KeepsEveryConcurrentReportAndGroupsTheirCommits) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  ReportStore store(db, SyncMode::Normal);
  std::vector<std::int64_t> sessions;
  // The sessions are opened before the lock is taken, because opening one goes through the writer
  // too and would wait for it.
  for (int t = 0; t < kThreads; ++t) sessions.push_back(store.OpenSession("client-" + std::to_string(t), t));

  // Hold the write lock from a second connection, so that every thread's
  // first report queues behind the writer's first batch.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would put it off until the first write
  // and hold nothing back.
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Counted from here, so the commits that opened the sessions stay out. With one report held and
  // seven queued, those eight take 2 commits; were the other 392 to get one each, the total would
  // be 394, still under 400.
  const std::uint64_t batchesBefore = store.counters().batches;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Report r = Make(ReportKind::UiAction);
        r.description = std::to_string(t) + ":" + std::to_string(i);
        // Add returns once the report is stored, so a thread has at most one under way. Eight
        // threads therefore settle at eight reports taken or queued, and each session's reports
        // arrive in the order of i.
        store.Add(sessions[t], r, i);
      }
    });
  }
  // Every thread's first report is either in the writer's held batch or
  // queued behind it.
  const bool queued = WaitFor([&] {
    const ReportStore::Counters c = store.counters();
    // writing > 0 shows that the writer has taken a batch and is stuck at the lock; the sum counts
    // the first report of each thread wherever it stands.
    return c.writing > 0 && c.queued + c.writing == kThreads;
  });
  sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(queued) << "the reports did not queue up behind the held writer";

  // At least the reports that waited shared a commit.
  EXPECT_LT(store.counters().batches - batchesBefore, static_cast<std::uint64_t>(kThreads * kPerThread));
  store.Close();
  std::vector<std::vector<int>> seen(kThreads);
  ReportReader reader(db);
  for (const StoredReport& r : reader.Reports()) {
    const std::string& d = r.report.description;
    const int t = std::stoi(d.substr(0, d.find(':')));
    EXPECT_EQ(r.session, sessions[t]);
    seen[t].push_back(std::stoi(d.substr(d.find(':') + 1)));
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);  // in each session's order
  }
}

TEST(ReportStore, WaitingReportsShareOneTransaction) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Full);
  const std::int64_t session = store.OpenSession("c", 0);
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Taken after the session's own commit. With one report in the held batch and five behind it the
  // difference is 2; it is 1 if the writer took all six together.
  const std::uint64_t before = store.counters().batches;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { store.Add(session, Make(ReportKind::NotifyLast), 1); });
  const bool queued = WaitFor([&] {
    const ReportStore::Counters c = store.counters();
    return c.writing > 0 && c.queued + c.writing == 6;
  });
  sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(queued);
  // The held batch, and one for everything that queued behind it.
  EXPECT_LE(store.counters().batches - before, 2u);
  EXPECT_EQ(store.counters().operations, 7u);  // with the session
}

TEST(ReportStore, AReportTheDatabaseRefusesFailsAloneNotItsWholeBatch) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 0);
  // One connection plants the trigger and later holds the lock. RAISE(ABORT) fails the one insert
  // and leaves its transaction open. The trigger casts because descriptions are stored as blobs,
  // and in SQLite a blob does not equal a text.
  sqlite3* admin = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &admin), SQLITE_OK);
  // Stands for any value the database would refuse.
  ASSERT_EQ(sqlite3_exec(admin,
                         "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN CAST(NEW.description AS TEXT) = 'refused' "
                         "BEGIN SELECT RAISE(ABORT, 'refused by a trigger'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(admin, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kThreads = 6;
  std::vector<std::string> outcome(kThreads);
  std::vector<std::thread> threads;
  const auto start = [&](int t) {
    threads.emplace_back([&, t] {
      Report r = Make(ReportKind::UiAction);
      r.description = t == 3 ? "refused" : "fine-" + std::to_string(t);
      try {
        store.Add(session, r, t);
        outcome[t] = "stored";
      } catch (const StoreError& e) {
        outcome[t] = e.what();
      }
    });
  };
  // The first report holds the writer at the lock; the other five, the
  // refused one among them, queue up as one batch behind it.
  start(0);
  // Waiting here fixes how the batches fall: report 0 is alone in the first, so refused report 3
  // shares the second with 1, 2, 4 and 5. Started all together, it could land in a batch by itself
  // and show nothing about its neighbours.
  const bool holding = WaitFor([&] { return store.counters().writing == 1; });
  for (int t = 1; t < kThreads; ++t) start(t);
  const bool queued = WaitFor([&] { return store.counters().queued == kThreads - 1; });
  sqlite3_exec(admin, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(admin);
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(holding && queued);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    if (t == 3) {
      // The database's own message reaches the caller of the refused report, through the exception
      // its Add throws; the other calls return normally.
      EXPECT_NE(outcome[t].find("refused by a trigger"), std::string::npos) << outcome[t];
    } else {
      EXPECT_EQ(outcome[t], "stored");
    }
  }
  store.Close();
  EXPECT_EQ(ReportReader(db).Reports().size(), static_cast<std::size_t>(kThreads - 1));
}

TEST(ReportStore, MovesTheLogIntoTheDatabaseWhileServing) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 0);
  Report big = Make(ReportKind::Workflow);
  big.description = std::string(8192, 'x');
  for (int i = 0; i < 2000; ++i) store.Add(session, big, i);  // about 4000 pages of log
  // Checkpoints run beside the writer: the database file takes the reports
  // while the store still serves, not only when it closes.
  EXPECT_TRUE(WaitFor([&] {
    // The descriptions add up to about 16 MiB, so the file passes 4 MiB before Close only if log
    // pages were moved into it. The size is polled, as that happens beside the writer and not
    // within Add.
    struct stat info {};
    return ::stat(db.c_str(), &info) == 0 && info.st_size > 4 * 1024 * 1024;
  }));
  store.Close();
  EXPECT_EQ(ReportReader(db).Reports().size(), 2000u);
}

// Reports of 64 KiB: 17 pages of log each.
Report BigReport() {
  Report big = Make(ReportKind::Workflow);
  big.description = std::string(64 * 1024, 'x');
  return big;
}
// 64 KiB fill 16 pages of 4096 bytes; the rest of the row and the links between pages need one
// more.
constexpr int kBigReportPages = 17;

TEST(ReportStore, KeepsTheLogSmallWhileReportsArriveWithoutPause) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 0);
  constexpr int kReports = 600;  // about 2.5 times the log's limit
  off_t largestLog = 0;
  for (int i = 0; i < kReports; ++i) {
    store.Add(session, BigReport(), i);
    // The peak is what counts, so the size is taken after each report and not once at the end.
    largestLog = std::max(largestLog, LogSize(db));
  }
  // A log that is checkpointed while commits keep coming restarts from its
  // beginning instead of growing with every report.
  EXPECT_GT(largestLog, 0);
  // The bound lets the log pass its limit by two reports, 34 pages, and adds 32 bytes for the log
  // file's own header. The check before it rules out that no log was found at all, since LogSize
  // gives 0 then.
  EXPECT_LT(largestLog, (Checkpointer::kMostPages + 2 * kBigReportPages) * kFrame + 32);
  store.Close();
  EXPECT_EQ(ReportReader(db).Reports().size(), static_cast<std::size_t>(kReports));
}

TEST(ReportStore, ALongReadHoldsTheLogOnlyWhileItLasts) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 0);
  // A reader in the middle of a read (as a usagelog-query listing may be) keeps its snapshot,
  // so the log can neither be checkpointed past it nor restart.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot; the SELECT starts the read, and the open transaction keeps it
  // until COMMIT.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM reports", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kWhileReading = 300;  // past the log's limit
  for (int i = 0; i < kWhileReading; ++i) store.Add(session, BigReport(), i);
  // 300 reports of 17 pages make 5100 pages, all written while the reader's snapshot is held.
  const off_t heldLog = LogSize(db);
  EXPECT_GT(heldLog, Checkpointer::kMostPages * kFrame);  // the commits went on all the same
  sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(reader);

  // Once the read is over the log restarts and is reused, instead of
  // growing by the 10000 pages that follow.
  constexpr int kAfter = 600;
  for (int i = 0; i < kAfter; ++i) store.Add(session, BigReport(), kWhileReading + i);
  // The 10200 pages written after the read may add less than one limit's worth to the file;
  // without a restart they would add all of them.
  EXPECT_LT(LogSize(db), heldLog + Checkpointer::kMostPages * kFrame);
  store.Close();
  EXPECT_EQ(ReportReader(db).Reports().size(), static_cast<std::size_t>(kWhileReading + kAfter));
}

TEST(ReportStore, ReopeningMarksSessionsOfAKilledServerAbandoned) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  {
    ReportStore store(db, SyncMode::Normal);
    const std::int64_t ended = store.OpenSession("ended", 1);
    store.OpenSession("left-open", 2);
    store.EndSession(ended, 3);
    // Destroyed without ending the second: as a killed server leaves it.
  }
  {
    ReportStore store(db, SyncMode::Normal);
    EXPECT_EQ(store.abandonedAtOpen(), 1);
    // Left open as well: closing a store does not mark its own sessions, so the reader below still
    // finds this one "open".
    store.OpenSession("new", 4);
  }
  const std::vector<SessionRow> sessions = ReportReader(db).Sessions();
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].state, "closed");
  EXPECT_EQ(sessions[1].state, "abandoned");
  EXPECT_FALSE(sessions[1].ended.has_value());
  EXPECT_EQ(sessions[2].state, "open");  // until a store opens the file again
}

TEST(ReportStore, RefusesFilesItCannotServe) {
  ScratchDir scratch;
  // As long as a page but without SQLite's header, unlike other.db, which is a proper database
  // with a foreign table in it.
  WriteFile(scratch.File("garbage.db"), std::string(4096, 'x'));
  // A plain file in the place of a directory makes a path below it impossible to open.
  WriteFile(scratch.File("plainfile"), "x");
  {
    sqlite3* other = nullptr;
    sqlite3_open(scratch.File("other.db").c_str(), &other);
    sqlite3_exec(other, "CREATE TABLE invoices (id INTEGER)", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  }
  struct Case {
    std::string path;
    DatabaseError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {scratch.File("garbage.db"), DatabaseError::Kind::NotADatabase, "not a database"},
      {scratch.File("other.db"), DatabaseError::Kind::NotADatabase, "not a usage-log database"},
      {scratch.File("missing/usage.db"), DatabaseError::Kind::CannotOpen, "cannot open"},
      {scratch.File("plainfile/usage.db"), DatabaseError::Kind::CannotOpen, "cannot open"},
      {scratch.Path(), DatabaseError::Kind::CannotOpen, "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ReportStore store(c.path, SyncMode::Normal);
      ADD_FAILURE() << "opened";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
    EXPECT_THROW(ReportReader reader(c.path), DatabaseError);
  }
  // The other program's database is left as it was.
  EXPECT_EQ(Query(scratch.File("other.db"), "SELECT name FROM sqlite_schema"), "invoices");
}

TEST(ReportStore, OneDatabaseServesOneStoreAtATime) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  auto first = std::make_unique<ReportStore>(db, SyncMode::Normal);
  const std::int64_t session = first->OpenSession("first", 1);
  try {
    ReportStore second(db, SyncMode::Normal);
    ADD_FAILURE() << "a second store opened the same database";
  } catch (const DatabaseError& e) {
    // InUse, not CannotOpen: the file itself is usable, but another store holds it.
    EXPECT_EQ(e.kind(), DatabaseError::Kind::InUse) << e.what();
  }
  // The refused store changed nothing: the first one's session is still open.
  first->EndSession(session, 2);
  first.reset();
  EXPECT_EQ(ReportReader(db).Sessions().at(0).state, "closed");
  ReportStore again(db, SyncMode::Normal);
  // The session was ended before the first store went away, so there is none left to mark.
  EXPECT_EQ(again.abandonedAtOpen(), 0);
}

TEST(ReportStore, CloseStoresWhatIsQueuedBeforeItReturns) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 0);
  // The writer is held at the lock with the first report; the others queue.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  constexpr int kThreads = 6;
  std::vector<std::string> outcome(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        store.Add(session, Make(ReportKind::NotifyLast), t);
        outcome[t] = "stored";
      } catch (const StoreError& e) {
        outcome[t] = e.what();
      }
    });
  }
  const bool queued = WaitFor([&] {
    const ReportStore::Counters c = store.counters();
    return c.writing > 0 && c.queued + c.writing == kThreads;
  });
  // Close waits for the queue, and the queue waits for the lock this thread holds through blocker.
  // Called directly here, it would leave nobody to release the lock.
  std::thread closer([&] { store.Close(); });
  // The lock is kept until the store says it is closing, so Close is known to have begun while the
  // six reports were still waiting.
  const bool closing = WaitFor([&] { return store.counters().closing; });
  sqlite3_exec(blocker, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  closer.join();
  // Close has returned: every report queued before it is stored.
  EXPECT_EQ(ReportReader(db).Reports().size(), static_cast<std::size_t>(kThreads));
  // Joined after the count, which therefore rests on Close alone and not on the callers having
  // returned.
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(queued && closing);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(outcome[t], "stored") << t;
  EXPECT_THROW(store.Add(session, Make(ReportKind::NotifyLast), 9), StoreError);
}

TEST(ReportStore, ACallAfterCloseFailsInsteadOfHanging) {
  ScratchDir scratch;
  ReportStore store(scratch.File("usage.db"), SyncMode::Normal);
  const std::int64_t session = store.OpenSession("c", 1);
  store.Close();
  // A second Close must return as well, with neither an exception nor a wait for a writer that has
  // already gone.
  store.Close();
  EXPECT_THROW(store.Add(session, Make(ReportKind::NotifyFirst), 2), StoreError);
  EXPECT_THROW(store.EndSession(session, 3), StoreError);
}

TEST(ReportReader, ReadsWhileTheStoreWritesAndSummarises) {
  ScratchDir scratch;
  const std::string db = scratch.File("usage.db");
  ReportStore store(db, SyncMode::Normal);
  const std::int64_t a = store.OpenSession("alpha", 1);
  const std::int64_t b = store.OpenSession("beta", 2);
  store.Add(a, Make(ReportKind::NotifyFirst), 3);
  store.Add(a, Make(ReportKind::NotifyLast), 4);
  store.Add(b, Make(ReportKind::NotifyLast), 5);
  store.Add(std::nullopt, Make(ReportKind::NotifyServer), 6);
  store.EndSession(b, 7);
  store.OpenSession("", 8);  // a name may be empty

  // Opened while the store is still running, so the summary is read beside the writer's
  // connection.
  ReportReader reader(db);
  const Summary summary = reader.ReadSummary();
  EXPECT_EQ(summary.reports, 4);
  // The table is indexed by the kind's enum value and has an entry even for a kind with no
  // reports, as the zero below shows.
  EXPECT_EQ(summary.byKind.at(static_cast<std::size_t>(ReportKind::NotifyLast)).reports, 2);
  EXPECT_EQ(summary.byKind.at(static_cast<std::size_t>(ReportKind::Message)).reports, 0);
  // Clients come in name order, the empty name first, and one with a session but no reports is
  // still listed. The NotifyServer report counts in the total of 4 but under no client: alpha has
  // 2 and beta 1.
  ASSERT_EQ(summary.byClient.size(), 3u);
  EXPECT_EQ(summary.byClient[0].client, "");
  EXPECT_EQ(summary.byClient[0].reports, 0);
  EXPECT_EQ(summary.byClient[1].client, "alpha");
  EXPECT_EQ(summary.byClient[1].sessions, 1);
  EXPECT_EQ(summary.byClient[1].reports, 2);
  EXPECT_EQ(summary.sessions, 3);
  EXPECT_EQ(summary.open, 2);
  EXPECT_EQ(summary.closed, 1);
}

}  // namespace
