// RecordingServer: a usage-log server that keeps every report it receives,
// in arrival order across all sessions, for the reporter's suites (which
// reconnect, so one client's reports span several sessions).
//
// Serve registers it through the library (protected RegisterServer, the
// class derives from IUsagelogServer); ServeWithChecksum serves it through
// the runtime directly with another protocol checksum, as a server of
// another interface build would. Stop unregisters either.
//
// Threading: every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ulogi/ulogi.h>

namespace ulogi::test {

namespace u = vorn::iface::ulogi;

class RecordingServer final : public u::IUsagelogServer, public std::enable_shared_from_this<RecordingServer> {
 public:
  // One received report: the session's client, the call's name
  // ("logUiAction", ...) and the value's text (the description for
  // records, the ToString form otherwise; empty for the notifications).
  struct Received {
    std::string client;
    std::string call;
    std::string text;
  };

  std::shared_ptr<u::IServerSession> registerClient(const std::string& name) override;
  void notifyServer() override;

  static void Serve(std::shared_ptr<RecordingServer> server);
  static void ServeWithChecksum(std::shared_ptr<RecordingServer> server, const std::string& checksum);
  static void Stop();

  void Add(Received received);
  std::vector<Received> Reports() const;
  // The texts of `client`'s reports of `call`, in arrival order.
  std::vector<std::string> Texts(const std::string& client, const std::string& call = "logUiAction") const;
  int Registrations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Received> reports_;
  int registrations_ = 0;
};

// Checks that `texts` hold "<prefix><0>" .. "<prefix><count-1>" each at least
// once, and in order: a run may start again from an earlier number (a
// resend after a lost reply) but must then go on in order. Returns an empty string
// when they do, else what is wrong; *duplicates counts the extra copies.
std::string CheckInOrder(const std::vector<std::string>& texts, const std::string& prefix, long count,
                         long* duplicates);

}  // namespace ulogi::test
