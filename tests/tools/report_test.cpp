// usagelog-query summary and report on the database of known content: the
// numbers of the text and JSON summaries, and the HTML report rendered by
// headless Chromium (skipped where it is not installed): the page loads
// without a console message (its policy forbids loading anything, so a
// reference to anything outside would show), its charts have a bar for
// every non-zero number, and a screenshot of it is made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/exitcodes.h>
#include <usagelog/jsonform.h>

#include "known_database.h"
#include "tool_process.h"

namespace {

using namespace usagelog;
using namespace usagelog::test;

class QueryReport : public ::testing::Test {
 protected:
  void SetUp() override { WriteKnownDatabase(db_); }

  RunResult Query(std::vector<std::string> args) {
    args.insert(args.begin(), {QueryPath(), "--db", db_});
    return RunProgram(args);
  }

  ScratchDir scratch_;
  const std::string db_ = scratch_.File("known.db");
};

TEST_F(QueryReport, TheSummaryCountsTheKnownContent) {
  const RunResult result = Query({"summary", "--json"});
  ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
  const Json summary = Json::parse(result.out);
  EXPECT_EQ(summary["first"], "2026-12-20T08:00:01.000000Z");
  EXPECT_EQ(summary["last"], "2026-12-22T08:00:03.000000Z");
  EXPECT_EQ(summary["reports"], 15);
  EXPECT_EQ(summary["kinds"]["ui-action"], 4);
  EXPECT_EQ(summary["kinds"]["product"], 0);
  ASSERT_EQ(summary["days"].size(), 3u);
  EXPECT_EQ(summary["days"][0]["day"], "2026-12-20");
  EXPECT_EQ(summary["days"][0]["reports"], 5);
  EXPECT_EQ(summary["days"][1]["reports"], 4);
  EXPECT_EQ(summary["days"][2]["kinds"]["ui-action"], 2);
  EXPECT_EQ(summary["days"][2]["severities"]["Warning"], 1);
  EXPECT_EQ(summary["clients"],
            Json::parse(R"([{"client":"panel","sessions":2,"reports":8},{"client":"scanner","sessions":1,"reports":3},)"
                        R"({"client":{"hex":"fffe"},"sessions":1,"reports":3}])"));
  EXPECT_EQ(summary["sessions"], Json::parse(R"({"all":4,"open":1,"closed":3,"abandoned":0})"));
  EXPECT_EQ(summary["ui_actions"],
            Json::parse(R"([{"action":"touch: Copy","reports":3},{"action":"touch: Stop","reports":1}])"));
  EXPECT_EQ(summary["licenses"],
            Json::parse(R"([{"name":"ColorPrinting","reports":1},{"name":"Stapling","reports":1}])"));
  EXPECT_EQ(summary["accessories"], Json::parse(R"([{"name":"Finisher","reports":1},{"name":"Scanner","reports":1}])"));
  EXPECT_EQ(summary["severities"],
            Json::parse(R"({"Debug":0,"Info":0,"Warning":1,"Error":1,"Critical":0,"Fatal":0})"));
}

TEST_F(QueryReport, ARangeCountsOnlyTheReportsReceivedAndSessionsRegisteredInIt) {
  const RunResult result = Query({"summary", "--json", "--since", "2026-12-21", "--until", "2026-12-22T07:30:00Z"});
  ASSERT_EQ(result.status.Describe(), "exit code 0") << result.err;
  const Json summary = Json::parse(result.out);
  EXPECT_EQ(summary["since"], "2026-12-21T00:00:00.000000Z");
  EXPECT_EQ(summary["reports"], 6);  // 6 to 11
  EXPECT_EQ(summary["sessions"]["all"], 2);  // scanner, the second panel
  EXPECT_EQ(summary["ui_actions"].size(), 2u);
  EXPECT_EQ(summary["severities"]["Error"], 0);

  const RunResult text = Query({"summary", "--since", "2026-12-22"});
  ASSERT_EQ(text.status.Describe(), "exit code 0") << text.err;
  EXPECT_NE(text.out.find("range: from 2026-12-22T00:00:00.000000Z on\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  all                 6\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  \\xff\\xfe        1       3\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sessions: 2 (open 1, closed 1, abandoned 0)\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  Warning         1\n"), std::string::npos) << text.out;
}

std::string Chromium() {
  if (const char* given = std::getenv("CHROMIUM")) return given;
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string path = std::string(dir) + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
  }
  return "";
}

// Headless Chromium on a fresh profile, with nothing of its own going out
// to the network.
RunResult Render(const ScratchDir& scratch, const std::string& page, std::vector<std::string> what) {
  std::vector<std::string> args = {Chromium(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                   "--enable-logging=stderr", "--v=0", "--user-data-dir=" + scratch.File("profile"),
                                   "--hide-scrollbars", "--window-size=1040,1800"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root without it
  args.insert(args.end(), what.begin(), what.end());
  args.push_back("file://" + page);
  return RunProgram(args, "", std::chrono::seconds(90));
}

// The page's console messages (errors, refused loads) in Chromium's log.
std::vector<std::string> ConsoleLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("CONSOLE") != std::string::npos || line.find("Refused to") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::size_t Bars(const std::string& dom, const std::string& chart) {
  const std::size_t start = dom.find("<svg id=\"" + chart + "\"");
  if (start == std::string::npos) return 0;
  const std::size_t end = dom.find("</svg>", start);
  const std::string svg = dom.substr(start, end - start);
  const std::regex bar("<rect class=\"bar\"");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(svg.begin(), svg.end(), bar), std::sregex_iterator()));
}

TEST_F(QueryReport, TheHtmlReportRendersInABrowserWithEveryChart) {
  const std::string page = scratch_.File("report.html");
  const RunResult made = Query({"report", "--html", page});
  ASSERT_EQ(made.status.Describe(), "exit code 0") << made.err;
  EXPECT_NE(made.err.find("wrote '" + page + "'"), std::string::npos) << made.err;
  const std::string html = ReadFile(page);
  // No address but the SVG namespace, wherever it stands.
  for (const char* scheme : {"http://", "https://"}) {
    for (std::size_t at = html.find(scheme); at != std::string::npos; at = html.find(scheme, at + 1)) {
      EXPECT_EQ(html.compare(at, 26, "http://www.w3.org/2000/svg"), 0) << html.substr(at, 60);
    }
  }
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_NE(html.find("\\xff\\xfe"), std::string::npos);  // the odd client, escaped

  if (Chromium().empty()) GTEST_SKIP() << "Chromium is not installed (Debian package chromium): the page is not rendered";
  const RunResult dom = Render(scratch_, page, {"--dump-dom"});
  ASSERT_EQ(dom.status.Describe(), "exit code 0") << dom.err;
  EXPECT_EQ(ConsoleLines(dom.err), std::vector<std::string>{});
  EXPECT_NE(dom.out.find("<title>Usage report</title>"), std::string::npos);
  EXPECT_NE(dom.out.find("15 reports, 4 sessions (open 1, closed 3, abandoned 0)"), std::string::npos) << dom.out;
  // A bar for every non-zero number: kinds per day 4 + 4 + 5, two UI
  // actions, three clients, an Error and a Warning day.
  EXPECT_EQ(Bars(dom.out, "reports-per-day"), 13u);
  EXPECT_EQ(Bars(dom.out, "top-ui-actions"), 2u);
  EXPECT_EQ(Bars(dom.out, "sessions-per-client"), 3u);
  EXPECT_EQ(Bars(dom.out, "severities-over-time"), 2u);

  const std::string shot = scratch_.File("report.png");
  const RunResult screenshot = Render(scratch_, page, {"--screenshot=" + shot});
  ASSERT_EQ(screenshot.status.Describe(), "exit code 0") << screenshot.err;
  const std::string png = ReadFile(shot);
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1040u);  // IHDR: the window's size
  EXPECT_EQ(be32(20), 1800u);

  // The check of the console sees a page that reaches out: the same page
  // with an image from elsewhere, which its policy refuses.
  std::string reaching = html;
  reaching.replace(reaching.find("</body>"), 7, "<img src=\"https://127.0.0.1:9/x.png\"></body>");
  WriteFile(scratch_.File("reaching.html"), reaching);
  const RunResult refused = Render(scratch_, scratch_.File("reaching.html"), {"--dump-dom"});
  EXPECT_NE(ConsoleLines(refused.err), std::vector<std::string>{}) << refused.err;
}

TEST_F(QueryReport, AnOlderPageIsReplacedWholeAndALinkIsWrittenThrough) {
  const std::string page = scratch_.File("report.html");
  WriteFile(page, "an older page");
  ASSERT_EQ(::chmod(page.c_str(), 0644), 0);
  ASSERT_EQ(Query({"report", "--html", page}).status.Describe(), "exit code 0");
  EXPECT_EQ(ReadFile(page).rfind("<!DOCTYPE html>", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the data is the database's
  EXPECT_NE(::access((page + ".partial").c_str(), F_OK), 0);
  // A hard link left at the partial name is let go of, not written into.
  const std::string other = scratch_.File("other.txt");
  WriteFile(other, "someone's file");
  ASSERT_EQ(::link(other.c_str(), (page + ".partial").c_str()), 0);
  ASSERT_EQ(Query({"report", "--html", page}).status.Describe(), "exit code 0");
  EXPECT_EQ(ReadFile(other), "someone's file");

  const std::string target = scratch_.File("target.html");
  WriteFile(target, "");
  ASSERT_EQ(::symlink(target.c_str(), scratch_.File("link.html").c_str()), 0);
  ASSERT_EQ(Query({"report", "--html", scratch_.File("link.html")}).status.Describe(), "exit code 0");
  ASSERT_EQ(::lstat(scratch_.File("link.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(target).rfind("<!DOCTYPE html>", 0), 0u);
}

TEST_F(QueryReport, AReportThatCannotBeWrittenFailsAndLeavesNothingBehind) {
  const RunResult result = Query({"report", "--html", scratch_.File("missing/report.html")});
  EXPECT_EQ(result.status.Describe(), "exit code 1");
  EXPECT_NE(result.err.find("usagelog-query: cannot write '" + scratch_.File("missing/report.html") + "'"),
            std::string::npos)
      << result.err;
  EXPECT_NE(::access(scratch_.File("missing").c_str(), F_OK), 0);
}

}  // namespace
