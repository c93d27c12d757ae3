/*
 * Opens the connection through a broker set whose proxies share one Observer, and judges calls by
 * whether the observer's count of unanswered ones has grown. Open connects, checks the welcome and
 * registers the client, in that order; Send then compares the count before and after a single
 * call. A refused report leaves the link open, while every other failure leaves it closed, and the
 * next Open starts with a fresh observer.
 */
#include "link.h"

#include <utility>

#include "welcomecheck.h"

namespace vorn::iface::ulogi::reporter {

// What the link's handlers saw: calls left without a reply, and the
// connection the root proxy was made on (whose welcome is checked).
struct Link::Observer {
  // Only ever grows; callers remember the value before a call and compare it afterwards.
  std::uint64_t unanswered = 0;
  std::shared_ptr<ipc2::ConnectionHandler> connection;
};

namespace {

// Forwards every operation to the connection's own handler and counts the
// calls that waited for a reply and got none.
class ObservingHandler final : public ipc2::ForwardingConnectionHandler {
 public:
  ObservingHandler(std::shared_ptr<ipc2::ConnectionHandler> inner, std::shared_ptr<Link::Observer> observer)
      : ForwardingConnectionHandler(std::move(inner)), observer_(std::move(observer)) {}

  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool waitForReply) override {
    std::shared_ptr<ipc2::ByteStream> reply = ForwardingConnectionHandler::Send(std::move(request), waitForReply);
    if (waitForReply && !reply) ++observer_->unanswered;
    return reply;
  }

  Link::Observer* observer() const { return observer_.get(); }

 private:
  std::shared_ptr<Link::Observer> observer_;
};

// Makes the default proxies, each on an observing handler.
class ObservingBroker final : public InterfaceBroker {
 public:
  explicit ObservingBroker(std::shared_ptr<Link::Observer> observer) : observer_(std::move(observer)) {}

  std::shared_ptr<ipc2::IProxy> makeServerSessionProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                       std::shared_ptr<InterfaceBrokers> brokers) override {
    return InterfaceBroker::makeServerSessionProxy(objectId, Observe(std::move(handler)), std::move(brokers));
  }
  std::shared_ptr<ipc2::IProxy> makeUsagelogServerProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                                                        std::shared_ptr<InterfaceBrokers> brokers) override {
    // Keeps the first root connection as it came, before the next line moves the handler into a
    // wrapper.
    if (!observer_->connection) observer_->connection = handler;
    return InterfaceBroker::makeUsagelogServerProxy(objectId, Observe(std::move(handler)), std::move(brokers));
  }

 private:
  std::shared_ptr<ipc2::ConnectionHandler> Observe(std::shared_ptr<ipc2::ConnectionHandler> handler) {
    auto* observing = dynamic_cast<ObservingHandler*>(handler.get());
    // A null handler passes through unwrapped. One that already reports to this observer is
    // returned as it is, since a second wrapper would count one unanswered call twice.
    if (!handler || (observing && observing->observer() == observer_.get())) return handler;
    return std::make_shared<ObservingHandler>(std::move(handler), observer_);
  }

  std::shared_ptr<Link::Observer> observer_;
};

}  // namespace

Link::Link(std::string clientName) : clientName_(std::move(clientName)) {}

Link::~Link() { Close(); }

void Link::Close() {
  session_.reset();
  server_.reset();
  observer_.reset();
}

bool Link::Open(std::string* why) {
  // Drops what an earlier connection left, so every early return below leaves the link closed.
  Close();
  auto observer = std::make_shared<Observer>();
  std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  brokers->ulogiBroker = std::make_unique<ObservingBroker>(observer);
  try {
    server_ = IUsagelogServer::ConnectUsingBrokers(std::move(brokers));
  } catch (const std::exception& e) {
    *why = std::string("cannot connect: ") + e.what();
    return false;
  }
  observer_ = observer;
  if (!server_) {
    *why = "the server's answer to the connection handshake was not usable";
    Close();
    return false;
  }
  const std::string problem = WelcomeProblem(observer->connection);
  if (!problem.empty()) {
    *why = "refusing the server: " + problem;
    Close();
    return false;
  }
  // The handshake's connection is needed no more than for the check.
  observer->connection.reset();
  // Taken after the handshake, so that only the registration call is judged by the comparison
  // below.
  const std::uint64_t before = observer->unanswered;
  try {
    session_ = server_->registerClient(clientName_);
  } catch (const std::exception& e) {
    *why = std::string("registering failed: ") + e.what();
    Close();
    return false;
  }
  // A session object alone does not prove the registration: the call can come back without an
  // exception although its reply never arrived, so the count is checked too.
  if (!session_ || observer->unanswered != before) {
    *why = "the server did not register the client (connection lost or refused)";
    Close();
    return false;
  }
  return true;
}

Link::Outcome Link::Send(const Entry& entry, std::string* why) {
  // Needs an open link: the observer, session and server are all dereferenced without a test.
  const std::uint64_t before = observer_->unanswered;
  try {
    Deliver(entry.kind, entry.value, *session_, *server_);
  } catch (const ipc2::StreamError& e) {
    // A value that does not decode, or a request over the message limit:
    // it would fail again on every connection.
    *why = std::string("the runtime refused the report: ") + e.what();
    // The link stays open, because the fault lies in the report and the next one can use the same
    // connection.
    return Outcome::Refused;
  } catch (const std::exception& e) {
    *why = std::string("the call failed: ") + e.what();
    Close();
    return Outcome::NotDelivered;
  }
  if (observer_->unanswered != before) {
    *why = "no reply (connection lost, call timed out, or the server failed the call)";
    // Closing makes IsOpen false, which is what sends the caller back to Open before the next
    // report.
    Close();
    return Outcome::NotDelivered;
  }
  return Outcome::Delivered;
}

}  // namespace vorn::iface::ulogi::reporter
