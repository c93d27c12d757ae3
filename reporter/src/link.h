// Link: the sender's connection to the usage-log server, through the
// library's own Connect, registerClient and session calls.
//
// The library's calls without a result return silently when their
// connection is lost, so the link connects with a broker set of its own:
// its proxies talk through a thin handler that notes every call that waited
// for a reply and got none. A report counts as delivered only when its call
// got its reply, which the server sends after storing it.
//
// Threading: used by the sender thread alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <ulogi/ulogi.h>

#include "reportqueue.h"

namespace vorn::iface::ulogi::reporter {

class Link {
 public:
  enum class Outcome {
    Delivered,     // the call got its reply
    NotDelivered,  // no reply (lost, timed out, or the server failed it): the link is closed
    Refused,       // the runtime refused the report (too large for a message)
  };

  explicit Link(std::string clientName);
  ~Link();

  // Connects, checks the server's welcome and registers the client. False,
  // with *why, when any step fails; the link stays closed then.
  bool Open(std::string* why);
  bool IsOpen() const { return session_ != nullptr; }
  // Drops the session and the connection.
  void Close();

  // Sends one report. *why says what went wrong unless it was delivered.
  Outcome Send(const Entry& entry, std::string* why);

  struct Observer;

 private:
  const std::string clientName_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<IUsagelogServer> server_;
  std::shared_ptr<IServerSession> session_;
};

}  // namespace vorn::iface::ulogi::reporter
