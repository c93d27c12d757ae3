/*
 * Builds expected wire bytes and records what a server, its sessions, a connection and a broker
 * are asked to do, so that a test can compare the two. A RecordingServer and the sessions it makes
 * write to one CallLog, so their events form a single sequence. A session or server operation runs
 * the log's hook first and appends its event afterwards; a session stores the received value
 * before both. The SessionCall tables pair a call with its method id, its argument bytes and a
 * check against the stored values. Recorded events and values are guarded by a mutex, and readers
 * get copies.
 */
#include "fakes.h"

#include <gtest/gtest.h>

#include <climits>
#include <utility>

namespace ulogi::test {

Bytes Int32(std::int32_t value) {
  // The unsigned copy makes the shifts plain bit moves for negative values too: -1 gives FF FF FF
  // FF, and 258 gives 02 01 00 00.
  const auto bits = static_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

Bytes Int64(std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  Bytes bytes(8);
  // Byte i takes bits 8*i to 8*i+7, so the low byte comes first: 1234567 (0x12D687) gives 87 D6 12
  // followed by five zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

Bytes Str(const std::string& text) {
  // The prefix counts bytes and no terminator follows, so "hi" becomes 02 00 00 00 68 69. Taking
  // size() keeps zero bytes inside the text.
  Bytes bytes = Int32(static_cast<std::int32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes Header(std::int32_t objectId, std::uint8_t moduleId, std::int32_t methodId) {
  return Join({Int32(objectId), Bytes{moduleId}, Int32(methodId)});
}

Bytes StubRequest(std::uint8_t moduleId, std::int32_t methodId, const Bytes& arguments) {
  // Five bytes precede the arguments: one for the module id and four for the method id. With empty
  // arguments the request is just those five.
  return Join({Bytes{moduleId}, Int32(methodId), arguments});
}

std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  return std::make_shared<ipc2::ByteStream>(bytes.data(), static_cast<unsigned>(bytes.size()));
}

// Stops at Written(), so any space in the stream beyond the written part stays out of the
// comparison.
Bytes WrittenBytes(const ipc2::ByteStream& stream) { return Bytes(stream.Data(), stream.Data() + stream.Written()); }

void ExpectOneFatal(const std::vector<dus::Entry>& entries, const std::string& file, const std::string& function,
                    const std::string& text) {
  // ASSERT_EQ returns from this function on a mismatch, so front() is never reached with an empty
  // list. The caller still runs on after such a failure.
  ASSERT_EQ(entries.size(), 1u) << "expected exactly one fatal record: " << text;
  const dus::Entry& entry = entries.front();
  EXPECT_EQ(entry.kind, dus::EntryKind::Fatal);
  EXPECT_EQ(entry.recordKind, 1);
  EXPECT_EQ(entry.code, 11504);
  EXPECT_EQ(entry.file, file);
  // Any positive line passes, so moving code within the reporting file does not break the check.
  EXPECT_GT(entry.line, 0);
  EXPECT_EQ(entry.function, function);
  EXPECT_EQ(entry.tag, "ULOGI");
  EXPECT_EQ(entry.text, text);
}

void CallLog::Add(std::string event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex again. All
  // waiters are woken because each may be waiting for a different event.
  changed_.notify_all();
}

std::vector<std::string> CallLog::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

bool CallLog::WaitFor(const std::string& event, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate scans the whole log under the lock, at the start and after each wakeup. An event
  // logged before the call therefore returns true at once, and a spurious wakeup does no harm. The
  // match is on the full text, so "registerClient" does not match "registerClient alpha". On
  // timeout the result is that of a last scan.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e == event) return true;
    }
    return false;
  });
}

// Returns a snapshot and removes nothing; a second call gives the same values plus whatever was
// kept in between.
CallLog::Values CallLog::TakenValues() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return values_;
}

// Replaces the earlier hook; an empty function turns the hook off.
void CallLog::SetHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void CallLog::RunHook(const std::string& operation) const {
  // The hook is copied out and run without the lock. It may thus block, or call Add, Events or
  // SetHook on this log, while other threads go on recording; called under the non-recursive
  // mutex, it would deadlock. A hook replaced during a run still finishes that run.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = hook_;
  }
  if (hook) hook(operation);
}

RecordingSession::RecordingSession(std::shared_ptr<CallLog> log, std::string name)
    : log_(std::move(log)), name_(std::move(name)) {}

// The log is held by shared pointer and members outlive the destructor body, so this event can be
// written even when the session is the log's last owner.
RecordingSession::~RecordingSession() { log_->Add("~session " + name_); }

void RecordingSession::Record(const std::string& operation) {
  // The hook runs before the event is added, so a test that sees the event knows that the hook has
  // returned. While a hook blocks, the operation stays missing from the log.
  log_->RunHook(operation);
  log_->Add(operation);
}

void RecordingSession::notifyFirst() { Record("notifyFirst"); }

void RecordingSession::logMessage(const vorn::iface::logmonitor::LogMessage& message) {
  // The value is kept before the event is recorded. Once WaitFor reports "logMessage", TakenValues
  // already holds the message; in the reverse order a test could wake up and find it missing. The
  // other operations with a value follow the same order. Keep releases the log's mutex before
  // Record takes it again.
  log_->Keep([&](CallLog::Values& values) { values.messages.push_back(message); });
  Record("logMessage");
}

void RecordingSession::logLicenses(const ul::LicenseList& licenses) {
  log_->Keep([&](CallLog::Values& values) { values.licenses.push_back(licenses); });
  Record("logLicenses");
}

void RecordingSession::logSettings(const ul::SettingsList& settings) {
  log_->Keep([&](CallLog::Values& values) { values.settings.push_back(settings); });
  Record("logSettings");
}

void RecordingSession::logAccessories(const ul::AccessoiryList& accessories) {
  log_->Keep([&](CallLog::Values& values) { values.accessories.push_back(accessories); });
  Record("logAccessories");
}

void RecordingSession::logProductInformation(const ul::ProductInformationList& information) {
  log_->Keep([&](CallLog::Values& values) { values.productInformation.push_back(information); });
  Record("logProductInformation");
}

void RecordingSession::logInstallationInformation(const ul::InstallationInformation& information) {
  log_->Keep([&](CallLog::Values& values) { values.installationInformation.push_back(information); });
  Record("logInstallationInformation");
}

void RecordingSession::logWorkflowInformation(const ul::WorkflowInformation& information) {
  log_->Keep([&](CallLog::Values& values) { values.workflowInformation.push_back(information); });
  Record("logWorkflowInformation");
}

void RecordingSession::logUiAction(const ul::UiAction& action) {
  log_->Keep([&](CallLog::Values& values) { values.uiActions.push_back(action); });
  Record("logUiAction");
}

void RecordingSession::notifyLast() { Record("notifyLast"); }

RecordingServer::RecordingServer(std::shared_ptr<CallLog> log, std::string label)
    : log_(std::move(log)), label_(std::move(label)) {}

RecordingServer::~RecordingServer() { log_->Add("~server " + label_); }

std::shared_ptr<ul::IServerSession> RecordingServer::registerClient(const std::string& name) {
  // The hook gets the bare operation name, while the event also carries the client's name.
  log_->RunHook("registerClient");
  log_->Add("registerClient " + name);
  // Locked only after the hook and the log entry, so a hook may call AnswerWith or ShareSessions
  // on this server and still affect the answer to this very call.
  std::lock_guard<std::mutex> lock(mutex_);
  // A fixed session takes precedence over sharing, and it leaves shared_ untouched.
  if (fixedSession_) return fixedSession_;
  if (share_) {
    // A shared session keeps the name of the client it was made for: if "alpha" and then "beta"
    // register while the first session lives, both get alpha's, and its end is logged as "~session
    // alpha". Once it has expired, lock() yields null and a new session is made.
    if (auto session = shared_.lock()) return session;
  }
  auto session = std::make_shared<RecordingSession>(log_, name);
  // Remembered even when sharing is off, so a later ShareSessions call can still pick up the
  // session made last. The weak pointer does not prolong its life.
  shared_ = session;
  return session;
}

void RecordingServer::ShareSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  share_ = true;
}

void RecordingServer::notifyServer() {
  log_->RunHook("notifyServer");
  log_->Add("notifyServer " + label_);
}

void RecordingServer::AnswerWith(std::shared_ptr<ul::IServerSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  fixedSession_ = std::move(session);
}

// Forwards to the inherited registration call, which tests cannot reach directly because it is
// protected.
void RecordingServer::Register(std::shared_ptr<ul::IUsagelogServer> instance) { RegisterServer(std::move(instance)); }

void RecordingServer::RegisterUsing(std::shared_ptr<ul::IUsagelogServer> instance,
                                    std::shared_ptr<ul::InterfaceBrokers> brokers) {
  RegisterServerUsingBrokers(std::move(instance), std::move(brokers));
}

void RecordingServer::Unregister() { UnregisterServer(); }

std::shared_ptr<RecordingConnectionHandler::ByteStream> EventLoggingHandler::Allocate(int size) {
  // Noted before the base class acts, so the event takes its place ahead of anything noted during
  // or after the allocation. The other overrides keep this order.
  Note("Allocate " + std::to_string(size));
  return RecordingConnectionHandler::Allocate(size);
}

void EventLoggingHandler::Free(std::shared_ptr<ByteStream> stream) {
  {
    std::lock_guard<std::mutex> lock(eventsMutex_);
    // Written out instead of calling Note, which would lock eventsMutex_ a second time and
    // deadlock. The test for a non-null stream keeps a null one from matching an unset watched_
    // and being logged as the request.
    events_.push_back(stream && stream == watched_ ? "Free request" : "Free other");
  }
  RecordingConnectionHandler::Free(std::move(stream));
}

void EventLoggingHandler::RemoveProxy(int objectId) {
  Note("RemoveProxy " + std::to_string(objectId));
  RecordingConnectionHandler::RemoveProxy(objectId);
}

void EventLoggingHandler::DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub> stub, int n,
                                                     const std::string& interfaceName) {
  // A null stub is logged with id -1. The id has to be read here, before the stub is moved into
  // the base call below.
  Note("DecreaseStubReferenceCount " + std::to_string(stub ? stub->GetObjectId() : -1) + " " + std::to_string(n) +
       " " + interfaceName);
  RecordingConnectionHandler::DecreaseStubReferenceCount(std::move(stub), n, interfaceName);
}

void EventLoggingHandler::Watch(std::shared_ptr<ByteStream> request) {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  // Holds a reference to the request, so it stays alive while watched and no later stream can take
  // its address and be mistaken for it. An empty pointer ends the watch.
  watched_ = std::move(request);
}

void EventLoggingHandler::Note(std::string event) {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> EventLoggingHandler::Events() const {
  std::lock_guard<std::mutex> lock(eventsMutex_);
  return events_;
}

namespace {

namespace licenses = vorn::iface::licenses;
namespace logmonitor = vorn::iface::logmonitor;
namespace systemconfig = vorn::iface::systemconfig;
using namespace std::string_literals;

// A call with one argument: `Member` selects the recorded values of its kind.
template <class Value, class Member>
SessionCall Report(std::string name, int methodId, void (ul::IServerSession::*operation)(const Value&), Value value,
                   Bytes arguments, Member member) {
  // Both lambdas hold their own copies of the value, so the SessionCall can outlive the arguments
  // of Report. The name is copied, not moved, because the check captures it further along in the
  // same list.
  return {name, methodId, [operation, value](ul::IServerSession& session) { (session.*operation)(value); },
          std::move(arguments), [value, member, name](const CallLog::Values& values, std::size_t nth) {
            const auto& recorded = values.*member;
            // The index counts within one kind of value, not over all calls: the second logMessage
            // of a run is checked with nth 1. A missing value ends the check here, before
            // recorded[nth] could read past the end.
            ASSERT_LT(nth, recorded.size()) << name << " was not recorded";
            EXPECT_TRUE(recorded[nth] == value) << name << " received another value";
          }};
}

SessionCall Notification(std::string name, int methodId, void (ul::IServerSession::*operation)()) {
  // No arguments travel and no value is kept, so the byte list is empty and the check accepts
  // anything. That the call arrived shows only in the log's events.
  return {std::move(name), methodId, [operation](ul::IServerSession& session) { (session.*operation)(); }, {},
          [](const CallLog::Values&, std::size_t) {}};
}

logmonitor::LogMessage Message(std::int64_t microseconds, logmonitor::Severity severity, std::string source, int code,
                               std::string text) {
  logmonitor::LogMessage message;
  message.time.microseconds = microseconds;
  message.severity = severity;
  message.source = std::move(source);
  message.code = code;
  message.text = std::move(text);
  return message;
}

Bytes MessageBytes(std::int64_t microseconds, std::uint8_t severity, const std::string& source, int code,
                   const std::string& text) {
  // On the wire the code comes before the source, unlike in the parameter list. For 1234567,
  // severity 2, "src", 42 and "hi" this gives 8 + 1 + 4 + 7 + 6 = 26 bytes.
  return Join({Int64(microseconds), Bytes{severity}, Int32(code), Str(source), Str(text)});
}

using V = CallLog::Values;
using S = ul::IServerSession;

}  // namespace

std::vector<SessionCall> EverySessionCall() {
  // Method ids run from 5 to 14 in the order of the entries. The expected bytes spell enum values
  // as numbers, such as 2 for Warning or 1 and 4 for the two licenses, so a renumbered enumerator
  // makes the comparison fail. A list travels as its count followed by its elements: {"a=1",
  // "b=2"} takes 4 + 7 + 7 = 18 bytes.
  return {
      Notification("notifyFirst", 5, &S::notifyFirst),
      Report("logMessage", 6, &S::logMessage, Message(1234567, logmonitor::Severity::Warning, "src", 42, "hi"),
             MessageBytes(1234567, 2, "src", 42, "hi"), &V::messages),
      Report("logLicenses", 7, &S::logLicenses, ul::LicenseList{licenses::Stapling, licenses::JobAccounting},
             Join({Int32(2), Int32(1), Int32(4)}), &V::licenses),
      Report("logSettings", 8, &S::logSettings, ul::SettingsList{"a=1", "b=2"},
             Join({Int32(2), Str("a=1"), Str("b=2")}), &V::settings),
      Report("logAccessories", 9, &S::logAccessories,
             ul::AccessoiryList{static_cast<systemconfig::ModuleType>(1), static_cast<systemconfig::ModuleType>(3)},
             Join({Int32(2), Int32(1), Int32(3)}), &V::accessories),
      Report("logProductInformation", 10, &S::logProductInformation, ul::ProductInformationList{"model X"},
             Join({Int32(1), Str("model X")}), &V::productInformation),
      Report("logInstallationInformation", 11, &S::logInstallationInformation,
             ul::InstallationInformation("installed 2026-01-05"), Str("installed 2026-01-05"),
             &V::installationInformation),
      Report("logWorkflowInformation", 12, &S::logWorkflowInformation, ul::WorkflowInformation("scan, then print"),
             Str("scan, then print"), &V::workflowInformation),
      Report("logUiAction", 13, &S::logUiAction, ul::UiAction("press start"), Str("press start"), &V::uiActions),
      Notification("notifyLast", 14, &S::notifyLast),
  };
}

std::vector<SessionCall> EdgeSessionCalls() {
  // The s suffix keeps all 8 bytes; built from a plain literal, the string would end at the
  // leading zero and be empty.
  const std::string binary = "\0\xff\x01\n end"s;
  // The explicit length 3 keeps the zero byte and the "b" after it.
  const std::string withZero("a\0b", 3);
  return {
      Report("logMessage", 6, &S::logMessage, Message(-1, logmonitor::Severity::Debug, "", INT_MIN, ""),
             MessageBytes(-1, 0, "", INT_MIN, ""), &V::messages),
      Report("logMessage", 6, &S::logMessage, Message(INT64_MAX, logmonitor::Severity::Fatal, withZero, -1, binary),
             MessageBytes(INT64_MAX, 5, withZero, -1, binary), &V::messages),
      Report("logLicenses", 7, &S::logLicenses, ul::LicenseList{}, Int32(0), &V::licenses),
      Report("logLicenses", 7, &S::logLicenses,
             ul::LicenseList{static_cast<licenses::LicenseName>(99), static_cast<licenses::LicenseName>(-1)},
             Join({Int32(2), Int32(99), Int32(-1)}), &V::licenses),
      Report("logSettings", 8, &S::logSettings, ul::SettingsList{}, Int32(0), &V::settings),
      Report("logSettings", 8, &S::logSettings, ul::SettingsList{"", binary}, Join({Int32(2), Str(""), Str(binary)}),
             &V::settings),
      Report("logAccessories", 9, &S::logAccessories, ul::AccessoiryList{}, Int32(0), &V::accessories),
      Report("logAccessories", 9, &S::logAccessories,
             ul::AccessoiryList{static_cast<systemconfig::ModuleType>(INT_MAX)}, Join({Int32(1), Int32(INT_MAX)}),
             &V::accessories),
      Report("logProductInformation", 10, &S::logProductInformation, ul::ProductInformationList{}, Int32(0),
             &V::productInformation),
      Report("logInstallationInformation", 11, &S::logInstallationInformation, ul::InstallationInformation(""),
             Str(""), &V::installationInformation),
      Report("logWorkflowInformation", 12, &S::logWorkflowInformation, ul::WorkflowInformation(binary), Str(binary),
             &V::workflowInformation),
      Report("logUiAction", 13, &S::logUiAction, ul::UiAction(withZero), Str(withZero), &V::uiActions),
  };
}

std::shared_ptr<ipc2::IProxy> CountingBroker::makeServerSessionProxy(int objectId,
                                                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                     std::shared_ptr<ul::InterfaceBrokers> brokers) {
  // Counted before the proxy is made, so for a moment the counter can be ahead of the list that
  // Proxies returns.
  ++sessionProxies;
  // The qualified name calls the base version directly; an unqualified call would come back to
  // this override and recurse.
  auto proxy = InterfaceBroker::makeServerSessionProxy(objectId, std::move(handler), std::move(brokers));
  Keep(proxy);
  return proxy;
}

std::shared_ptr<ipc2::IProxy> CountingBroker::makeUsagelogServerProxy(int objectId,
                                                                      std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                      std::shared_ptr<ul::InterfaceBrokers> brokers) {
  ++serverProxies;
  auto proxy = InterfaceBroker::makeUsagelogServerProxy(objectId, std::move(handler), std::move(brokers));
  Keep(proxy);
  return proxy;
}

std::shared_ptr<ipc2::IStub> CountingBroker::makeServerSessionStub(void* objectKey, int objectId,
                                                                   std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                   std::shared_ptr<ul::InterfaceBrokers> brokers,
                                                                   std::shared_ptr<ul::IServerSession> instance) {
  ++sessionStubs;
  // Stubs are only counted; unlike proxies, no reference to them is kept.
  return InterfaceBroker::makeServerSessionStub(objectKey, objectId, std::move(handler), std::move(brokers),
                                                std::move(instance));
}

std::shared_ptr<ipc2::IStub> CountingBroker::makeUsagelogServerStub(void* objectKey, int objectId,
                                                                    std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                                    std::shared_ptr<ul::InterfaceBrokers> brokers,
                                                                    std::shared_ptr<ul::IUsagelogServer> instance) {
  ++serverStubs;
  return InterfaceBroker::makeUsagelogServerStub(objectKey, objectId, std::move(handler), std::move(brokers),
                                                 std::move(instance));
}

// Session and server proxies share one list in the order they were kept. The entries are weak, so
// recording a proxy does not keep it alive and a test can see from expired() that it was released.
std::vector<std::weak_ptr<ipc2::IProxy>> CountingBroker::Proxies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxies_;
}

void CountingBroker::Keep(const std::shared_ptr<ipc2::IProxy>& proxy) {
  std::lock_guard<std::mutex> lock(mutex_);
  proxies_.push_back(proxy);
}

// The broker argument must not be null. The pointer stored through it does not own the broker,
// which belongs to the returned set, so it must not be used once that set has let go of it. It is
// taken before the move, which leaves counting empty.
std::shared_ptr<ul::InterfaceBrokers> MakeCountingBrokers(CountingBroker** broker) {
  auto brokers = ul::MakeInterfaceBrokers();
  auto counting = std::make_unique<CountingBroker>();
  *broker = counting.get();
  brokers->ulogiBroker = std::move(counting);
  return brokers;
}

}  // namespace ulogi::test
