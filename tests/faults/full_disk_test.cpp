// A full disk under the server's database. The usage-log server runs as its
// own program with a file-size limit on its process (what it may write stops
// there, as on a full disk: the write fails, no signal ends it). Reports are
// sent until one is not acknowledged. The failure is reported clearly in the
// server's log, the server keeps answering, and every report that was
// acknowledged before is in the database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <ipc2/ipc2.h>
#include <usagelog/reportclient.h>

#include "child_process.h"
#include "reportreader.h"
#include "temp_runtime_dir.h"

#ifndef FAULTS_USAGELOG_SERVER
#error "FAULTS_USAGELOG_SERVER must name the usage-log server program"
#endif

namespace {

using namespace std::chrono_literals;
using ulogi::test::ChildContext;
using ulogi::test::ChildProcess;
using ulogi::test::TempRuntimeDir;
namespace ipc2 = vorn::proglibs::ipc2;

constexpr auto kGuard = 20s;
// Room for the schema and a few dozen commits.
constexpr rlim_t kFileSizeLimit = 256 * 1024;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Connects once the server serves; false when it did not within the guard.
std::unique_ptr<usagelog::ReportClient> ConnectWhenServing(const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      return std::make_unique<usagelog::ReportClient>(name);
    } catch (const ipc2::ConnectError&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return nullptr;
}

usagelog::Report UiAction(const std::string& description) {
  usagelog::Report report;
  report.kind = usagelog::ReportKind::UiAction;
  report.description = description;
  return report;
}

TEST(FullDisk, ServerReportsItAndLosesNothingItAcknowledged) {
  TempRuntimeDir dir;
  const std::string database = dir.File("usage.db");
  const std::string log = dir.File("server.log");
  ChildProcess server([&](const ChildContext&) {
    const rlimit limit{kFileSizeLimit, kFileSizeLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // A write past the limit then fails with EFBIG, as one on a full disk
    // fails with ENOSPC, instead of ending the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(FAULTS_USAGELOG_SERVER, "usagelog-server", "--db", database.c_str(), static_cast<char*>(nullptr));
    return 127;
  });

  auto client = ConnectWhenServing("filler");
  ASSERT_NE(client, nullptr) << ReadFile(log);
  std::vector<std::string> acknowledged;
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    const std::string description = "report " + std::to_string(i) + " " + std::string(300, 'x');
    try {
      client->Send(UiAction(description));
      acknowledged.push_back(description);
    } catch (const usagelog::ConnectionLost&) {
      refused = true;
    }
  }
  ASSERT_TRUE(refused) << "the file-size limit was never reached";
  EXPECT_FALSE(acknowledged.empty());

  // The server lives on and still answers a new client's handshake.
  EXPECT_EQ(::kill(server.Pid(), 0), 0);
  EXPECT_NE(ConnectWhenServing("after the full disk"), nullptr);

  client.reset();
  server.Kill(SIGTERM);
  const auto status = server.Wait(kGuard);
  EXPECT_FALSE(status.timedOut) << status.Describe();

  // Reported clearly: the server's log names what was not stored and where.
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("report not stored"), std::string::npos) << text;
  EXPECT_NE(text.find(database), std::string::npos) << text;

  std::set<std::string> stored;
  usagelog::ReportReader reader(database);
  for (const auto& row : reader.Reports()) {
    if (row.report.kind == usagelog::ReportKind::UiAction) stored.insert(row.report.description);
  }
  for (const std::string& description : acknowledged) {
    EXPECT_EQ(stored.count(description), 1u) << "acknowledged but lost: " << description.substr(0, 12);
  }
}

}  // namespace
