// Test doubles of the interface suites: byte builders for the wire forms,
// server and session implementations that record every call and value, and
// a connection that logs the order of Allocate, Free and the
// implementation's calls.
//
// The recorders are thread-safe: on a real server they run on the runtime's
// connection threads while the test thread reads them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dus/dus.h>
#include <ipc2/ipc2.h>
#include <logmonitor/logmonitor.h>
#include <ulogi/ulogi.h>

#include "recording_connection_handler.h"

namespace ulogi::test {

namespace ul = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

// Wire forms, little-endian.
Bytes Int32(std::int32_t value);
Bytes Int64(std::int64_t value);
// A string as the runtime's string marshaller writes it.
Bytes Str(const std::string& text);
Bytes Join(std::initializer_list<Bytes> parts);
// The 9-byte request header.
Bytes Header(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId);
// A request as a stub receives it: the header without its object id.
Bytes StubRequest(std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments = {});
std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes);
// The written bytes of a stream.
Bytes WrittenBytes(const ipc2::ByteStream& stream);

// Checks that `entries` hold exactly one record, a fatal record of this
// library (kind 1, code 11504, tag "ULOGI") with these fields and a line.
void ExpectOneFatal(const std::vector<dus::Entry>& entries, const std::string& file, const std::string& function,
                    const std::string& text);

// Everything a recording server and its sessions were told, in order.
class CallLog {
 public:
  // Adds one event, e.g. "registerClient alpha" or "logUiAction".
  void Add(std::string event);
  std::vector<std::string> Events() const;
  // True once `event` is in the log, waiting up to `timeout` for it.
  bool WaitFor(const std::string& event, std::chrono::milliseconds timeout) const;

  // The values the session operations received, per kind.
  struct Values {
    std::vector<vorn::iface::logmonitor::LogMessage> messages;
    std::vector<ul::LicenseList> licenses;
    std::vector<ul::SettingsList> settings;
    std::vector<ul::AccessoiryList> accessories;
    std::vector<ul::ProductInformationList> productInformation;
    std::vector<ul::InstallationInformation> installationInformation;
    std::vector<ul::WorkflowInformation> workflowInformation;
    std::vector<ul::UiAction> uiActions;
  };
  Values TakenValues() const;
  template <class Store>
  void Keep(Store store) {
    std::lock_guard<std::mutex> lock(mutex_);
    store(values_);
  }

  // Called at the start of every recorded operation, before it is logged.
  void SetHook(std::function<void(const std::string&)> hook);
  void RunHook(const std::string& operation) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  Values values_;
  std::function<void(const std::string&)> hook_;
};

// An IServerSession that logs each call (its operation name) and keeps a
// copy of each value; logs "~session <name>" when destroyed.
class RecordingSession final : public ul::IServerSession {
 public:
  RecordingSession(std::shared_ptr<CallLog> log, std::string name);
  ~RecordingSession() override;

  void notifyFirst() override;
  void logMessage(const vorn::iface::logmonitor::LogMessage& message) override;
  void logLicenses(const ul::LicenseList& licenses) override;
  void logSettings(const ul::SettingsList& settings) override;
  void logAccessories(const ul::AccessoiryList& accessories) override;
  void logProductInformation(const ul::ProductInformationList& information) override;
  void logInstallationInformation(const ul::InstallationInformation& information) override;
  void logWorkflowInformation(const ul::WorkflowInformation& information) override;
  void logUiAction(const ul::UiAction& action) override;
  void notifyLast() override;

 private:
  void Record(const std::string& operation);
  std::shared_ptr<CallLog> log_;
  std::string name_;
};

// An IUsagelogServer that logs "registerClient <name>" and "notifyServer
// <label>",
// answers registerClient with a new RecordingSession (or, when one is set,
// always the same session object), and logs "~server <label>" when
// destroyed. It also gives the tests the protected registration calls.
class RecordingServer final : public ul::IUsagelogServer {
 public:
  RecordingServer(std::shared_ptr<CallLog> log, std::string label = "server");
  ~RecordingServer() override;

  std::shared_ptr<ul::IServerSession> registerClient(const std::string& name) override;
  void notifyServer() override;

  // registerClient returns `session` from now on (empty: new sessions).
  void AnswerWith(std::shared_ptr<ul::IServerSession> session);
  // registerClient returns the session it made last while that one lives,
  // without holding it itself.
  void ShareSessions();

  static void Register(std::shared_ptr<ul::IUsagelogServer> instance);
  static void RegisterUsing(std::shared_ptr<ul::IUsagelogServer> instance,
                            std::shared_ptr<ul::InterfaceBrokers> brokers);
  static void Unregister();

 private:
  std::shared_ptr<CallLog> log_;
  std::string label_;
  std::mutex mutex_;
  std::shared_ptr<ul::IServerSession> fixedSession_;
  bool share_ = false;
  std::weak_ptr<ul::IServerSession> shared_;
};

// A recording connection that also logs, in order, "Allocate <n>", "Free
// request" (for the stream set with Watch), "Free other", "RemoveProxy <id>",
// "DecreaseStubReferenceCount <id> <n> <name>" and whatever the test notes.
class EventLoggingHandler final : public RecordingConnectionHandler {
 public:
  using RecordingConnectionHandler::RecordingConnectionHandler;

  std::shared_ptr<ByteStream> Allocate(int size) override;
  void Free(std::shared_ptr<ByteStream> stream) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub> stub, int n,
                                  const std::string& interfaceName) override;

  void Watch(std::shared_ptr<ByteStream> request);
  void Note(std::string event);
  std::vector<std::string> Events() const;

 private:
  mutable std::mutex eventsMutex_;
  std::vector<std::string> events_;
  std::shared_ptr<ByteStream> watched_;
};

// One report of a session: how to make it, the method id and argument
// bytes it travels as, and a check that the `nth` recorded value of its kind
// equals the one sent.
struct SessionCall {
  std::string name;  // the operation, as RecordingSession logs it
  int methodId;
  std::function<void(ul::IServerSession&)> call;
  Bytes arguments;
  std::function<void(const CallLog::Values& values, std::size_t nth)> check;
};
// Every operation once, with ordinary values.
std::vector<SessionCall> EverySessionCall();
// The values that are easy to get wrong: empty lists, empty and binary
// descriptions and strings, enum values outside the enumerators, a log
// message of every severity byte's extreme.
std::vector<SessionCall> EdgeSessionCalls();

// A broker that counts the proxies and stubs it makes, then makes them as
// the default broker does.
class CountingBroker final : public ul::InterfaceBroker {
 public:
  std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                       std::shared_ptr<ul::InterfaceBrokers> brokers) override;
  std::shared_ptr<ipc2::IProxy> makeUsagelogServerProxy(int objectId,
                                                        std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                        std::shared_ptr<ul::InterfaceBrokers> brokers) override;
  std::shared_ptr<ipc2::IStub> makeServerSessionStub(void* objectKey, int objectId,
                                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                     std::shared_ptr<ul::InterfaceBrokers> brokers,
                                                     std::shared_ptr<ul::IServerSession> instance) override;
  std::shared_ptr<ipc2::IStub> makeUsagelogServerStub(void* objectKey, int objectId,
                                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                      std::shared_ptr<ul::InterfaceBrokers> brokers,
                                                      std::shared_ptr<ul::IUsagelogServer> instance) override;

  std::atomic<int> sessionProxies{0};
  std::atomic<int> serverProxies{0};
  std::atomic<int> sessionStubs{0};
  std::atomic<int> serverStubs{0};
  // Every proxy made, in order.
  std::vector<std::weak_ptr<ipc2::IProxy>> Proxies() const;

 private:
  void Keep(const std::shared_ptr<ipc2::IProxy>& proxy);
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<ipc2::IProxy>> proxies_;
};

// The default broker set with a CountingBroker as its ulogi broker.
std::shared_ptr<ul::InterfaceBrokers> MakeCountingBrokers(CountingBroker** broker);

}  // namespace ulogi::test
