// What dus writes, seen from outside: each case runs dus_probe with its own
// environment and reads the log file (or standard error) it left.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <child_process.h>
#include <gtest/gtest.h>
#include <temp_runtime_dir.h>

namespace {

using ulogi::test::ChildProcess;
using ulogi::test::ChildStatus;
using ulogi::test::TempRuntimeDir;

constexpr std::chrono::seconds kProbeTimeout{60};

// Sets (or with no value unsets) an environment variable while it lives.
class EnvSetting {
 public:
  // The old value is copied before the change, because setenv and unsetenv may invalidate the
  // pointer getenv returned. previous_ stays empty if the variable was unset, which keeps that
  // apart from an empty value.
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Settings of the same variable may nest: destroyed in reverse order, each puts back what it
  // found, so a test's own setting gives way to the fixture's again.
  ~EnvSetting() {
    if (previous_) {
      setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly over a newer setting.
  EnvSetting(const EnvSetting&) = delete;
  EnvSetting& operator=(const EnvSetting&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A file that cannot be opened gives an empty list, so a missing log shows up as a wrong line
// count in the callers.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text after the "<function>: " of a line.
std::string TextOf(const std::string& line) {
  // The first colon followed by a blank ends the function name; "ulogistub:317" and "::" have no
  // blank after the colon and are passed over. Later ones belong to the text and stay in it.
  const auto at = line.find(": ");
  return at == std::string::npos ? "<no text in: " + line + ">" : line.substr(at + 2);
}

// Each test has its own directory and log file, and a clean dus
// environment for the probes it starts.
class DusOutput : public ::testing::Test {
 protected:
  // Level and abort are unset so that values from the surrounding environment cannot change a
  // result.
  DusOutput()
      : logFile_(dir_.File("dus.log")),
        log_("DUS_LOG_FILE", logFile_),
        level_("DUS_TRACE_LEVEL", std::nullopt),
        abort_("DUS_ABORT_ON_FATAL", std::nullopt) {}

  // The program path goes in front as the first argument. Any EnvSetting meant for the probe must
  // be alive before this call.
  static ChildProcess Start(std::vector<std::string> args) {
    args.insert(args.begin(), DUS_PROBE_PATH);
    return ChildProcess::Exec(args);
  }
  static ChildStatus Run(std::vector<std::string> args) { return Start(std::move(args)).Wait(kProbeTimeout); }

  std::vector<std::string> LogLines() const { return ReadLines(logFile_); }

  // Declaration order matters here: the directory must exist before logFile_ is derived from it,
  // and logFile_ before log_ exports it. Destruction runs the other way, restoring the environment
  // before dir_ goes.
  TempRuntimeDir dir_;
  std::string logFile_;
  EnvSetting log_;
  EnvSetting level_;
  EnvSetting abort_;
};

TEST_F(DusOutput, TraceLevelComesFromTheEnvironmentOnceAndDefaultsToZero) {
  struct Case {
    std::optional<std::string> value;
    int highestEnabled;
  };
  // Blanks around the number and a sign are accepted. Trailing letters, a fraction, an empty value
  // or a number too large all give 0, the same as unset.
  const Case cases[] = {
      {std::nullopt, 0}, {"0", 0},   {"2", 2},     {"5", 5},    {"-2", -2},          {" 3", 3},
      {"3 ", 3},         {"+4", 4},  {"", 0},      {"abc", 0},  {"2x", 0},           {"1.5", 0},
      {"99999999999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("DUS_TRACE_LEVEL=" + c.value.value_or("<unset>"));
    // Each case starts without the lines of the one before; in the first case there is nothing to
    // remove, so the result is ignored.
    std::remove(logFile_.c_str());
    EnvSetting level("DUS_TRACE_LEVEL", c.value);
    const ChildStatus status = Run({"levels"});
    ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();

    // The probe changes both variables between the two rounds; the second
    // round must still follow the first reading, into the same file.
    std::vector<std::string> expected;
    for (const char* word : {"level ", "again "}) {
      // The value "2" gives levels -3 to 2, six lines a round and twelve in all; "-2" leaves only
      // -3 and -2, four in all.
      for (int level = -3; level <= c.highestEnabled; ++level) expected.push_back(word + std::to_string(level));
    }
    std::vector<std::string> texts;
    for (const std::string& line : LogLines()) texts.push_back(TextOf(line));
    EXPECT_EQ(texts, expected);
  }
}

TEST_F(DusOutput, LinesCarryTimePidTagKindCodePlaceAndEscapedText) {
  // Started without Run because the expected lines contain the probe's pid.
  ChildProcess probe = Start({"sample"});
  const std::string pid = std::to_string(probe.Pid());
  const ChildStatus status = probe.Wait(kProbeTimeout);
  ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();

  // Each doubled backslash in these literals is a single one in the log, so the tab of the
  // original text must appear as a backslash and a t.
  const std::vector<std::string> expected = {
      pid + " ULOGI TRACE ulogiconnector:42 vorn::iface::ulogi::IUsagelogServer::Connect: ",
      pid + " ULOGI FATAL [11504] ulogistub:317 vorn::iface::ulogi::ServerSessionStub::Receive: "
            "client \"a\\tb\"\\nsaid \\x01\\x7f\\xc3\\xa9 \\\\ done",
  };
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), expected.size());
  const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z )");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, stamp));
    // The pattern takes the stamp and the blank after it, so the suffix is the entire rest of the
    // line and nothing extra goes unnoticed.
    EXPECT_EQ(m.suffix().str(), expected[i]);

    // The stamp is UTC: read back as UTC it is the current time, give or
    // take a generous margin for a loaded machine.
    tm utc{};
    // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
    utc.tm_year = std::stoi(m[1]) - 1900;
    utc.tm_mon = std::stoi(m[2]) - 1;
    utc.tm_mday = std::stoi(m[3]);
    utc.tm_hour = std::stoi(m[4]);
    utc.tm_min = std::stoi(m[5]);
    utc.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC, where mktime would apply the local zone. A stamp written in
    // a local time one hour off would give a skew of 3600 and fail.
    const double skew = difftime(time(nullptr), timegm(&utc));
    EXPECT_LT(std::abs(skew), 600.0);
  }
}

TEST_F(DusOutput, LinesOfConcurrentProcessesAndThreadsNeverInterleave) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kLines = 100;
  constexpr int kTextBytes = 5000;  // more than one pipe buffer's atomic write
  std::vector<ChildProcess> probes;
  for (int p = 0; p < kProcesses; ++p) {
    // All probes are started before the first is waited for, so that they write to the one log
    // file at the same time.
    probes.push_back(Start({"flood", std::to_string(kThreads), std::to_string(kLines), std::to_string(kTextBytes)}));
  }
  std::map<std::string, int> linesOfProcess;
  for (ChildProcess& probe : probes) {
    // Entering the pid with 0 makes a probe that left no lines fail the count below, and lets the
    // loop reject lines with an unknown pid.
    linesOfProcess[std::to_string(probe.Pid())] = 0;
    const ChildStatus status = probe.Wait(kProbeTimeout);
    ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  }

  // Only the prefix goes through the regex: a backreference repeated over
  // thousands of bytes recurses too deeply for std::regex.
  const std::regex prefix(R"(^\S+ (\d+) PROBE TRACE dus_probe:\d+ Flood: ([a-z]))");
  std::map<std::string, int> linesOfThread;
  for (const std::string& line : LogLines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, prefix)) << "damaged line of " << line.size() << " bytes";
    // Each text is one letter repeated, so from here to the end of the line another character
    // means that bytes of a different line got in. The length check then catches text that was cut
    // short or run together with the same letter.
    const std::size_t textStart = static_cast<std::size_t>(m.position(2));
    ASSERT_EQ(line.find_first_not_of(m[2].str()[0], textStart), std::string::npos)
        << "damaged line of " << line.size() << " bytes";
    ASSERT_EQ(TextOf(line).size(), static_cast<std::size_t>(kTextBytes));
    ASSERT_EQ(linesOfProcess.count(m[1]), 1u);
    ++linesOfProcess[m[1]];
    // Letters tell threads apart only within one process, so the key joins pid and letter. Three
    // processes with three threads must give nine keys, and each pid 300 lines.
    ++linesOfThread[m[1].str() + m[2].str()];
  }
  for (const auto& [pid, count] : linesOfProcess) EXPECT_EQ(count, kThreads * kLines) << "pid " << pid;
  EXPECT_EQ(linesOfThread.size(), static_cast<std::size_t>(kProcesses * kThreads));
}

TEST_F(DusOutput, NothingIsWrittenWhileACaptureLives) {
  const ChildStatus status = Run({"capture"});
  ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
  const std::vector<std::string> lines = LogLines();
  // A line logged during the capture would make this more than one; the single line left shows
  // that writing resumes once the capture has ended.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "after capture");
}

TEST_F(DusOutput, FatalRecordEndsTheProcessOnlyWhenAbortIsAskedFor) {
  struct Case {
    std::optional<std::string> value;
    bool aborts;
  };
  // Only "1" asks for the abort; another non-empty word such as "yes" does not.
  const Case cases[] = {{std::nullopt, false}, {"0", false}, {"yes", false}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("DUS_ABORT_ON_FATAL=" + c.value.value_or("<unset>"));
    std::remove(logFile_.c_str());
    EnvSetting abortSetting("DUS_ABORT_ON_FATAL", c.value);
    const ChildStatus status = Run({"fatal"});
    if (c.aborts) {
      EXPECT_EQ(status.signal, SIGABRT) << status.Describe();
    } else {
      EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
    }
    const std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 1u) << "the record is written before any abort";
    EXPECT_EQ(TextOf(lines[0]), "carry on");
  }
}

TEST_F(DusOutput, StandardErrorTakesTheLinesWithoutOrWithAnUnusableLogFile) {
  struct Case {
    const char* name;
    std::optional<std::string> logFile;
    std::size_t noticeLines;
  };
  const Case cases[] = {
      {"unset", std::nullopt, 0},
      {"empty", std::string(), 0},
      {"missing directory", dir_.File("missing/dus.log"), 1},
      {"a directory", dir_.Path(), 1},
  };
  const std::string errFile = dir_.File("stderr.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's log file for this case, since with a usable file the lines would not
    // reach standard error.
    EnvSetting log("DUS_LOG_FILE", c.logFile);
    const ChildStatus status = Run({"--stderr", errFile, "sample"});
    ASSERT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
    const std::vector<std::string> lines = ReadLines(errFile);
    // The sample writes two lines, preceded by one notice if the log file cannot be opened, so a
    // missing directory gives three. The error file is not removed between cases, so each probe
    // has to start it afresh.
    ASSERT_EQ(lines.size(), c.noticeLines + 2);
    // Also guards the dereference of c.logFile below, which is empty in the "unset" case.
    if (c.noticeLines == 1) {
      EXPECT_NE(lines[0].find(" DUS TRACE "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("cannot open DUS_LOG_FILE " + *c.logFile + ": "), std::string::npos) << lines[0];
    }
    // The sample's lines follow the notice directly, so the number of notices is also the index of
    // the first one.
    EXPECT_NE(lines[c.noticeLines].find(" ULOGI TRACE ulogiconnector:42 "), std::string::npos);
    EXPECT_NE(lines[c.noticeLines + 1].find(" ULOGI FATAL [11504] ulogistub:317 "), std::string::npos);
  }
}

// Writing to a pipe that has no reader raises SIGPIPE, which by default ends the process. The
// probe must still exit with 0.
TEST_F(DusOutput, StandardErrorWithoutAReaderDoesNotEndTheProcess) {
  // Without this the fixture's log file would take the lines, and standard error would not be put
  // to the test.
  EnvSetting log("DUS_LOG_FILE", std::nullopt);
  const ChildStatus status = Run({"brokenpipe"});
  EXPECT_TRUE(status.exited && status.exitCode == 0) << status.Describe();
}

}  // namespace
