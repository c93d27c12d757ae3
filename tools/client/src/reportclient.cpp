/*
 * Delivers usage reports over the generated proxies and turns a missing reply into an exception.
 * The constructor installs a broker that puts each proxy it makes on a counting handler, connects,
 * and checks protocol checksum and interface version before a report can go out. Afterwards Send
 * and OpenSession read the shared counter before and after their proxy call, and a difference
 * means that the server did not answer. A session is opened by the first report that needs one and
 * reused until EndSession.
 */
#include <usagelog/reportclient.h>

#include <atomic>
#include <utility>

#include <ulogi/ulogi.h>

namespace usagelog {

namespace ulogi = vorn::iface::ulogi;
namespace ipc2 = vorn::proglibs::ipc2;

// Shared by the client, its broker and the tracking handlers, so that a reply missed on one of the
// proxies shows up in one place.
struct ReportClient::Tracker {
  // Only grows. Callers compare two readings instead of resetting it, so earlier misses do not
  // count against a later call.
  std::atomic<unsigned long long> unanswered{0};
  // The runtime's connection under the tracking handlers, and the first
  // tracking handler on it (the root proxy's).
  std::weak_ptr<ipc2::ConnectionHandler> connection;
  // Weak, because each tracking handler owns the tracker: a strong pointer back would form a cycle
  // that keeps both alive.
  std::weak_ptr<ipc2::ConnectionHandler> tracking;
};

namespace {

// Forwards every operation to the connection's own handler and counts the
// calls that waited for a reply and got none.
class TrackingHandler final : public ipc2::ForwardingConnectionHandler {
 public:
  TrackingHandler(std::shared_ptr<ipc2::ConnectionHandler> inner, std::shared_ptr<ReportClient::Tracker> tracker)
      : ForwardingConnectionHandler(std::move(inner)), tracker_(std::move(tracker)) {}

  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool waitForReply) override {
    std::shared_ptr<ipc2::ByteStream> reply = ForwardingConnectionHandler::Send(std::move(request), waitForReply);
    // A call that does not wait for a reply is not counted, whatever it returns. The null reply
    // still goes back to the proxy unchanged.
    if (waitForReply && !reply) ++tracker_->unanswered;
    return reply;
  }

  // Lets Track recognise a handler that already counts for the same client.
  ReportClient::Tracker* tracker() const { return tracker_.get(); }

 private:
  std::shared_ptr<ReportClient::Tracker> tracker_;
};

// Makes the default proxies, each on a tracking handler.
class TrackingBroker final : public ulogi::InterfaceBroker {
 public:
  explicit TrackingBroker(std::shared_ptr<ReportClient::Tracker> tracker) : tracker_(std::move(tracker)) {}

  // Swaps the handler before the base class builds the proxy, so the calls that proxy makes
  // through its handler pass TrackingHandler::Send.
  std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(int objectId,
                                                       std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                       std::shared_ptr<ulogi::InterfaceBrokers> brokers) override {
    return InterfaceBroker::makeServerSessionProxy(objectId, Track(std::move(handler)), std::move(brokers));
  }
  std::shared_ptr<ipc2::IProxy> makeUsagelogServerProxy(int objectId,
                                                        std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                        std::shared_ptr<ulogi::InterfaceBrokers> brokers) override {
    return InterfaceBroker::makeUsagelogServerProxy(objectId, Track(std::move(handler)), std::move(brokers));
  }

 private:
  // Wraps a handler at most once per tracker: a second wrapper would raise the counter twice for
  // one missing reply. A null handler is returned as it is, and one that counts for another
  // tracker is wrapped again.
  std::shared_ptr<ipc2::ConnectionHandler> Track(std::shared_ptr<ipc2::ConnectionHandler> handler) {
    auto* tracking = dynamic_cast<TrackingHandler*>(handler.get());
    if (!handler || (tracking && tracking->tracker() == tracker_.get())) return handler;
    // Must come before the move below, which leaves `handler` empty. While the first connection
    // lives, later proxies do not replace it.
    if (tracker_->connection.expired()) tracker_->connection = handler;
    auto made = std::make_shared<TrackingHandler>(std::move(handler), tracker_);
    if (tracker_->tracking.expired()) tracker_->tracking = made;
    return made;
  }

  std::shared_ptr<ReportClient::Tracker> tracker_;
};

// Keeps order and duplicates. The cast does not look for a matching enumerator, so a number
// without a name is passed on too.
template <class List, class Element>
List ListOf(const std::vector<int>& numbers) {
  List list;
  for (const int n : numbers) list.push_back(static_cast<Element>(n));
  return list;
}

}  // namespace

ReportClient::ReportClient(std::string clientName)
    : clientName_(std::move(clientName)), tracker_(std::make_shared<Tracker>()) {
  brokers_ = ulogi::MakeInterfaceBrokers();
  // Has to be in place before connecting: the root proxy is made through this broker, and
  // CheckServer needs the handlers that Track records then.
  brokers_->ulogiBroker = std::make_unique<TrackingBroker>(tracker_);
  server_ = ulogi::IUsagelogServer::ConnectUsingBrokers(brokers_);
  if (!server_) throw ConnectionLost("the usage-log server's answer to the connection handshake was not usable");
  CheckServer();
}

// Runs once, from the constructor, so a server that fails either comparison leaves no ReportClient
// behind to report through.
void ReportClient::CheckServer() {
  const auto welcome = ipc2::WelcomeOf(tracker_->connection.lock());
  // Without a welcome there is no checksum to compare, and the decision is left to the version
  // check below.
  if (welcome && welcome->protocolChecksum != ulogi::kProtocolChecksum) {
    // The server chose this text, so at most its first 64 bytes go into the message.
    throw WrongServer("the server speaks another protocol: its protocol checksum is '" +
                      welcome->protocolChecksum.substr(0, 64) + "', expected '" + ulogi::kProtocolChecksum +
                      "'; nothing was reported to it");
  }
  // The library reports another interface version and goes on; a report
  // must not go to such a server. A second bootstrap request asks the root
  // for its version again (its reference reads back as the root proxy,
  // whose release then gives both references back).
  const std::shared_ptr<ipc2::ConnectionHandler> handler = tracker_->tracking.lock();
  if (!handler) throw ConnectionLost("the usage-log server's answer to the connection handshake was not usable");
  // Room for the three fields that follow: 4 + 1 + 4 bytes.
  std::shared_ptr<ipc2::ByteStream> request = handler->Allocate(9);
  ipc2::IntMarshaller::Encode(request, 0, handler);   // the root object
  ipc2::ByteMarshaller::Encode(request, 0, handler);  // module id: none before the bootstrap
  ipc2::IntMarshaller::Encode(request, 0, handler);   // bootstrap
  std::shared_ptr<ipc2::ByteStream> reply = handler->Send(std::move(request), true);
  if (!reply) throw ConnectionLost("the usage-log server did not answer the bootstrap request");
  std::string version;
  try {
    // The reference stands before the version in the reply, so it has to be decoded first to move
    // the stream on, although its result is not kept.
    ulogi::UsagelogServerMarshaller::Decode(reply, handler, brokers_);
    version = ipc2::StringMarshaller::Decode(reply, handler);
  } catch (const ipc2::StreamError&) {
    throw WrongServer("the server's bootstrap reply is damaged; nothing was reported to it");
  }
  handler->Free(std::move(reply));
  if (version != ulogi::kInterfaceVersion) {
    throw WrongServer("the server speaks another interface version: '" + version.substr(0, 64) + "', expected '" +
                      ulogi::kInterfaceVersion + "'; nothing was reported to it");
  }
}

ReportClient::~ReportClient() = default;

void ReportClient::OpenSession() {
  const unsigned long long before = tracker_->unanswered;
  session_ = server_->registerClient(clientName_);
  // Either sign is enough: no session object, or a counter that rose during the call. The session
  // is dropped before throwing, so that the next report registers again instead of using a
  // half-made one.
  if (!session_ || tracker_->unanswered != before) {
    session_.reset();
    throw ConnectionLost("the usage-log server did not register the client (connection lost or refused)");
  }
}

// The next report other than NotifyServer registers the client anew.
void ReportClient::EndSession() { session_.reset(); }

void ReportClient::Send(const Report& report) {
  // Read before the proxy call: 3 here and 4 at the end means that one call of this report went
  // unanswered.
  const unsigned long long before = tracker_->unanswered;
  // Goes to the root proxy, so it neither needs nor opens a session.
  if (report.kind == ReportKind::NotifyServer) {
    server_->notifyServer();
  } else {
    // If registering fails this throws, and the report itself is not sent.
    if (!session_) OpenSession();
    ulogi::IServerSession& session = *session_;
    switch (report.kind) {
      case ReportKind::Message:
        session.logMessage(report.message);
        break;
      case ReportKind::Licenses:
        session.logLicenses(ListOf<ulogi::LicenseList, ulogi::licenses::LicenseName>(report.numbers));
        break;
      case ReportKind::Settings:
        session.logSettings(ulogi::SettingsList(report.strings.begin(), report.strings.end()));
        break;
      case ReportKind::Accessories:
        session.logAccessories(ListOf<ulogi::AccessoiryList, ulogi::systemconfig::ModuleType>(report.numbers));
        break;
      case ReportKind::Product:
        session.logProductInformation(ulogi::ProductInformationList(report.strings.begin(), report.strings.end()));
        break;
      case ReportKind::Installation:
        session.logInstallationInformation(ulogi::InstallationInformation(report.description));
        break;
      case ReportKind::Workflow:
        session.logWorkflowInformation(ulogi::WorkflowInformation(report.description));
        break;
      case ReportKind::UiAction:
        session.logUiAction(ulogi::UiAction(report.description));
        break;
      case ReportKind::NotifyFirst:
        session.notifyFirst();
        break;
      case ReportKind::NotifyLast:
        session.notifyLast();
        break;
      // Handled above; listed so that the switch names every kind and needs no default.
      case ReportKind::NotifyServer:
        break;
    }
  }
  // A missing reply does not prove that the report was lost: the server may have handled it before
  // the connection broke.
  if (tracker_->unanswered != before) {
    throw ConnectionLost(std::string("the usage-log server did not acknowledge the ") + KindName(report.kind) +
                         " report (connection lost or the server failed)");
  }
}

}  // namespace usagelog
