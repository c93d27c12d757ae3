// The fleet's pieces that need no servers: the message form on the stream,
// the ship cursor file, secret files and the settings checks.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/fleetmessage.h>
#include <usagelog/shipcursor.h>
#include <usagelog/fleetsettings.h>

#include "centralstore.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using usagelog::test::ScratchDir;
using usagelog::test::WriteFile;

TEST(FleetMessage, CarriesTheDumpFormWithTheControllerAndReadsBackEveryByte) {
  FleetReport report;
  report.controller = "ctl-7";
  report.stored.id = 42;
  report.stored.session = 3;
  report.stored.client = std::string("pa\xffnel", 6);
  report.stored.received = 1766424726123456;
  report.stored.report.kind = ReportKind::Settings;
  report.stored.report.strings = {"", std::string("\0\x80", 2), "duplex=on"};
  const std::string text = FleetReportToText(report);
  EXPECT_EQ(text.rfind("{\"controller\":\"ctl-7\",\"id\":42,\"session\":3,\"client\":{\"hex\":", 0), 0u) << text;
  const FleetReport back = FleetReportFromText(text);
  EXPECT_EQ(back.controller, "ctl-7");
  EXPECT_EQ(back.stored.id, 42);
  EXPECT_EQ(back.stored.session, std::optional<std::int64_t>(3));
  EXPECT_EQ(back.stored.client, report.stored.client);
  EXPECT_EQ(back.stored.received, report.stored.received);
  EXPECT_EQ(back.stored.report, report.stored.report);
  EXPECT_EQ(ReportSubject("usagelog", "ctl-7", ReportKind::UiAction), "usagelog.ctl-7.ui-action");
  EXPECT_EQ(ReportMessageId("ctl-7", 42), "ctl-7:42");
}

TEST(FleetMessage, RefusesWhatIsNotAReportSayingWhy) {
  const std::string tail = R"("id":1,"session":null,"client":null,"kind":"notify-server","received":"2026-12-22T17:32:06.123456Z"})";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"garbage", "\x01\xff not json", "not valid JSON"},
      {"not an object", "[1,2]", "expected a JSON object"},
      {"no controller", "{" + tail, "\"controller\""},
      {"controller a number", R"({"controller":5,)" + tail, "controller: expected a string, got number"},
      {"controller with a dot", R"({"controller":"a.b",)" + tail, "only A-Z"},
      {"controller too long", R"({"controller":")" + std::string(65, 'x') + "\"," + tail, "at most 64"},
      {"unknown kind", R"({"controller":"c","id":1,"session":null,"client":null,"kind":"coffee","received":"2026-12-22T17:32:06Z"})", "kind: expected one of"},
      {"id zero", R"({"controller":"c","id":0,"session":null,"client":null,"kind":"notify-server","received":"2026-12-22T17:32:06Z"})", "id: expected a report id of 1 or more"},
      {"no received", R"({"controller":"c","id":1,"session":null,"client":null,"kind":"notify-server"})", "\"received\""},
      {"bad received", R"({"controller":"c","id":1,"session":null,"client":null,"kind":"notify-server","received":"yesterday"})", "received: expected a time"},
      {"session text", R"({"controller":"c","id":1,"session":"3","client":null,"kind":"notify-server","received":"2026-12-22T17:32:06Z"})", "session: expected an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FleetReportFromText(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const FormError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(ShipCursor, SurvivesARoundTripPrivatelyAndRefusesAnythingElse) {
  ScratchDir scratch;
  const std::string path = scratch.File("cursor");
  EXPECT_FALSE(ReadCursorFile(path).has_value());
  WriteCursorFile(path, {"ctl-7", 1234});
  WriteCursorFile(path, {"ctl-7", 1235});
  const auto cursor = ReadCursorFile(path);
  ASSERT_TRUE(cursor.has_value());
  EXPECT_EQ(cursor->controller, "ctl-7");
  EXPECT_EQ(cursor->shipped, 1235);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string bad : {"", "usagelog-ship cursor 1\ncontroller ctl-7\n",
                                "usagelog-ship cursor 2\ncontroller ctl-7\nshipped 1\n",
                                "usagelog-ship cursor 1\ncontroller ctl-7\nshipped -1\n",
                                "usagelog-ship cursor 1\ncontroller ctl-7\nshipped 1\nmore\n"}) {
    SCOPED_TRACE(bad);
    WriteFile(path, bad);
    EXPECT_THROW(ReadCursorFile(path), CursorError);
  }
  // What another user could plant where the server looks: refused, never
  // followed, waited on or read without end.
  const std::string good = scratch.File("good");
  WriteCursorFile(good, {"ctl-7", 1});
  const std::string link = scratch.File("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string pipe = scratch.File("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string huge = scratch.File("huge");
  WriteFile(huge, "usagelog-ship cursor 1\ncontroller ctl-7\nshipped 1\n" + std::string(8192, ' '));
  std::vector<std::string> planted = {link, pipe, huge};
  if (::geteuid() == 0) {
    const std::string theirs = scratch.File("theirs");
    WriteCursorFile(theirs, {"ctl-7", 1});
    ASSERT_EQ(::chown(theirs.c_str(), 4243, 4243), 0);
    planted.push_back(theirs);
  }
  for (const std::string& p : planted) {
    SCOPED_TRACE(p);
    EXPECT_THROW(ReadCursorFile(p), CursorError);
  }
}

TEST(FleetSettings, SecretFilesMustBePrivateAndNotEmpty) {
  ScratchDir scratch;
  const std::string path = scratch.File("secret");
  WriteFile(path, "s3cret\n");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(ReadSecretFile(path), "s3cret");
  for (const mode_t mode : {0640, 0604, 0620}) {
    SCOPED_TRACE(mode);
    ::chmod(path.c_str(), mode);
    EXPECT_THROW(ReadSecretFile(path), SettingsError);
  }
  WriteFile(path, "\n");
  ::chmod(path.c_str(), 0600);
  EXPECT_THROW(ReadSecretFile(path), SettingsError);
  EXPECT_THROW(ReadSecretFile(scratch.File("missing")), SettingsError);
}

TEST(FleetSettings, RefuseCredentialsInURLsAndConnectionStrings) {
  StreamSettings stream;
  struct Case {
    std::vector<std::string> servers;
    bool ok;
  } cases[] = {
      {{"nats://127.0.0.1:4222", "tls://[::1]:4223"}, true},
      {{"nats://user:pass@127.0.0.1:4222"}, false},
      {{"nats://token@127.0.0.1:4222"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    NatsSettings nats;
    nats.servers = c.servers;
    if (c.ok) {
      EXPECT_NO_THROW(CheckFleetSettings(nats, stream));
    } else {
      EXPECT_THROW(CheckFleetSettings(nats, stream), SettingsError);
    }
  }
  EXPECT_NO_THROW(CheckConnectionString("host=/tmp dbname=fleet passfile=/tmp/pgpass"));
  EXPECT_THROW(CheckConnectionString("host=/tmp dbname=fleet password=hunter2"), CentralError);
  EXPECT_THROW(CheckConnectionString("postgresql://fleet:hunter2@127.0.0.1/fleet"), CentralError);
  StreamSettings badStream;
  badStream.name = "a.b";
  EXPECT_THROW(CheckFleetSettings(NatsSettings{}, badStream), SettingsError);
  badStream = StreamSettings{};
  badStream.subjectPrefix = "usage.>";
  EXPECT_THROW(CheckFleetSettings(NatsSettings{}, badStream), SettingsError);
}

}  // namespace
