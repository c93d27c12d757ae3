// usagelog_test_client: a client process for the tools' crash tests.
//
// Sends ui-action reports "<prefix>-<i>" for i = 0, 1, ... over one session
// and, after each one the server acknowledged, appends "<i>\n" to the acked
// file, so the test knows exactly which reports had returned when it killed
// something. With --hold it then keeps its session open until killed.
// Exit codes: 0 all sent, 3 server not reachable or connection lost.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <ipc2/ipc2.h>
#include <usagelog/reportclient.h>

int main(int argc, char** argv) {
  std::string client = "test-client";
  std::string prefix = "r";
  std::string acked;
  long count = 0;
  bool hold = false;
  CLI::App app{"Crash-test client", "usagelog_test_client"};
  app.add_option("--client", client);
  app.add_option("--prefix", prefix);
  app.add_option("--acked", acked)->required();
  app.add_option("--count", count, "0: until the connection is lost");
  app.add_flag("--hold", hold);
  CLI11_PARSE(app, argc, argv);

  const int fd = ::open(acked.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "cannot open " << acked << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  try {
    usagelog::ReportClient reporter(client);
    for (long i = 0; count == 0 || i < count; ++i) {
      usagelog::Report report;
      report.kind = usagelog::ReportKind::UiAction;
      report.description = prefix + "-" + std::to_string(i);
      reporter.Send(report);
      const std::string line = std::to_string(i) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    if (hold) {
      std::cout << "held" << std::endl;
      for (;;) ::pause();
    }
  } catch (const vorn::proglibs::ipc2::ConnectError& e) {
    std::cerr << "usagelog_test_client: " << e.what() << "\n";
    return 3;
  } catch (const usagelog::ConnectionLost& e) {
    std::cerr << "usagelog_test_client: " << e.what() << "\n";
    return 3;
  }
  return 0;
}
