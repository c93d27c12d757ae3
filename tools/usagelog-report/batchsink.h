// ReporterSink: the batch's reports handed to a ulogi::reporter Reporter,
// which delivers them from its sender thread, reconnecting when the server
// goes away and comes back, so one restart of the server does not stop a
// long batch.
//
// The first report makes a connection of its own first (a ReportClient,
// which checks the server's protocol), so that a batch with no server at
// all, or a server of another protocol, ends at once (ipc2::ConnectError,
// WrongServer) instead of waiting. After that, the sink gives up only when the server took no
// report for `wait`.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <ulogi/reporter.h>

#include "batch.h"

namespace usagelog {

class ReporterSink final : public BatchSink {
 public:
  ReporterSink(std::string clientName, std::chrono::microseconds wait);
  ~ReporterSink() override;

  Taken Queue(const Report& report) override;
  bool Finish(const std::function<void()>& tick) override;
  std::uint64_t Delivered() const override;
  std::string WaitText() const override;

 private:
  // True while the server took a report within the wait.
  bool StillTaking();

  const std::string clientName_;
  const std::chrono::microseconds wait_;
  std::unique_ptr<vorn::iface::ulogi::Reporter> reporter_;
  std::uint64_t lastDelivered_ = 0;
  std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace usagelog
