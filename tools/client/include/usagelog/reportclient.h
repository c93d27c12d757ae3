// ReportClient: one connection to the usage-log server that sends Reports
// and knows, for every one of them, whether the server acknowledged it.
//
// The interface's proxies return silently when their connection is lost or
// the server answers a call with a failure. To tell an acknowledged report
// from a lost one, the client connects with a broker set of its own whose
// proxies talk through a thin handler that notes every call that came back
// without a reply. Used by usagelog-report, the tests' client processes and
// the benchmark.
//
// Threading: one thread uses a client at a time; several clients may live
// in one process, each with its own connection.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include <usagelog/report.h>

namespace vorn::iface::ulogi {
struct InterfaceBrokers;
class IServerSession;
class IUsagelogServer;
}  // namespace vorn::iface::ulogi

namespace usagelog {

// The connection ended, or the server refused a call, before a report was
// acknowledged.
class ConnectionLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server reached speaks another protocol: its welcome carried another
// protocol checksum, or its bootstrap reply another interface version.
// Nothing was reported to it.
class WrongServer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReportClient {
 public:
  // Connects to the usage-log server of the runtime directory in effect
  // (IPC2_RUNTIME_DIR). Throws ipc2::ConnectError when no server is
  // reachable, ConnectionLost when its answer to the handshake was unusable
  // and WrongServer when it speaks another protocol (checked before any
  // report: the checksum of its welcome, and the interface version it
  // answers a bootstrap request with). The session is registered under
  // `clientName` when the first report that needs one is sent.
  explicit ReportClient(std::string clientName);
  ~ReportClient();

  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Sends one report; returns once the server has stored it. notify-server
  // goes to the server's root object, every other kind through the
  // session. Throws ConnectionLost when it was not acknowledged; the client
  // is of no further use then.
  void Send(const Report& report);

  // Releases the session (the server then records its end); later reports
  // open a new one. Does nothing when no session is open.
  void EndSession();

  // Counts the calls of this connection that came back without a reply;
  // defined in the source.
  struct Tracker;

 private:
  void OpenSession();
  void CheckServer();

  std::string clientName_;
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<vorn::iface::ulogi::InterfaceBrokers> brokers_;
  std::shared_ptr<vorn::iface::ulogi::IUsagelogServer> server_;
  std::shared_ptr<vorn::iface::ulogi::IServerSession> session_;
};

}  // namespace usagelog
