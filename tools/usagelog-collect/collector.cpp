/*
 * Moves reports from a JetStream pull consumer into the central database. Run loops: Prepare
 * connects what is missing, a batch is fetched, Sort splits it into reports and rejected messages,
 * Store commits both, and only then are the messages acknowledged. A collector that stops in
 * between therefore leaves its messages to be delivered again, and the database's keys recognise
 * reports that were stored before. Outages are waited out with a growing or reset backoff, while
 * wrong settings and lasting database errors met in Prepare end the run.
 */
#include "collector.h"

#include <memory>
#include <vector>

#include <usagelog/bytes.h>
#include <usagelog/exitcodes.h>
#include <usagelog/fleetrun.h>
#include <usagelog/natsclient.h>

#include "centralstore.h"

namespace usagelog {
namespace {

// Also bounds how long a quiet fetch can delay noticing a stop.
constexpr int64_t kFetchWaitMs = 1000;
// Acknowledgements a consumer has out at once, shared by its collectors.
constexpr int64_t kMaxAckPending = 20000;
// How much of a rejected message's body the reason may quote.
constexpr std::size_t kMaxReasonBytes = 400;

struct SubscriptionDeleter {
  void operator()(natsSubscription* sub) const { natsSubscription_Destroy(sub); }
};
using Subscription = std::unique_ptr<natsSubscription, SubscriptionDeleter>;

// One fetched batch, owning its messages.
class Batch {
 public:
  Batch() = default;
  // The list starts zeroed, so this also works when the fetch failed and filled in nothing.
  ~Batch() { natsMsgList_Destroy(&list_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  natsMsgList* list() { return &list_; }
  int size() const { return list_.Count; }
  natsMsg* operator[](int i) const { return list_.Msgs[i]; }

 private:
  natsMsgList list_{};
};

// Gives 0 when the message has no JetStream metadata; real stream sequences start at 1.
std::uint64_t StreamSequence(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK) return 0;
  const std::uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}

// Reads one message into a report, or into a rejected record.
void Sort(const CollectOptions& options, natsMsg* msg, std::vector<CollectedReport>* reports,
          std::vector<RejectedMessage>* rejected) {
  const std::string subject = natsMsg_GetSubject(msg);
  // Built with an explicit length because a body may contain NUL bytes.
  const std::string body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const std::uint64_t seq = StreamSequence(msg);
  std::string reason;
  try {
    CollectedReport collected{FleetReportFromText(body), seq, PrintableText(subject), body};
    const std::string expected =
        ReportSubject(options.stream.subjectPrefix, collected.report.controller, collected.report.stored.report.kind);
    // Compares the raw subject, not its printable form. A report whose body names another
    // controller or kind than its subject is set aside.
    if (subject == expected) {
      reports->push_back(std::move(collected));
      return;
    }
    reason = "subject '" + subject + "' does not match the report's controller and kind ('" + expected + "')";
  } catch (const FormError& e) {
    reason = e.what();
  }
  // Reasons and subjects are text columns: keep them printable UTF-8. Cut
  // before the escaping, so that a cut through a character becomes \xNN
  // rather than invalid UTF-8 the database would refuse for ever.
  const bool cut = reason.size() > kMaxReasonBytes;
  if (cut) reason.resize(kMaxReasonBytes);
  reason = PrintableText(reason) + (cut ? "..." : "");
  // The body is kept whole and unescaped; only reason and subject are made printable.
  rejected->push_back({options.stream.name, seq, PrintableText(subject), reason, body});
}

Subscription Subscribe(const CollectOptions& options, NatsClient& client) {
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = options.stream.name.c_str();
  so.Config.Durable = options.durable.c_str();
  // Each message needs its own acknowledgement, so one that is not acknowledged comes back alone.
  so.Config.AckPolicy = js_AckExplicit;
  // A newly made consumer starts with the oldest message in the stream, so reports published
  // before the first collector ran are collected too.
  so.Config.DeliverPolicy = js_DeliverAll;
  // In nanoseconds: 30 seconds become 30000000000.
  so.Config.AckWait = static_cast<int64_t>(options.ackWaitSeconds) * 1000000000LL;
  so.Config.MaxAckPending = kMaxAckPending;
  // No limit on deliveries; with one, a long database outage could use up a message's tries.
  so.Config.MaxDeliver = -1;
  natsSubscription* sub = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string subject = AllReportsSubject(options.stream.subjectPrefix);
  const natsStatus status =
      js_PullSubscribe(&sub, client.jetStream(), subject.c_str(), options.durable.c_str(), nullptr, &so, &code);
  if (status != NATS_OK) {
    throw NatsError(status, JetStreamErrorText(status, code, "cannot subscribe to '" + subject + "' as durable '" +
                                                                 options.durable + "'"));
  }
  return Subscription(sub);
}

class Collector {
 public:
  Collector(const CollectOptions& options, std::ostream& log, CollectCounters* counters)
      : options_(options), say_(log, "usagelog-collect"), central_(options.database), counters_(counters) {}

  int Run() {
    say_.Always("collecting stream '" + options_.stream.name + "' at " + ServerList(options_.nats) +
                " as durable '" + options_.durable + "'");
    // Starts at now, so the idle time also runs when no message ever comes.
    auto lastMessage = std::chrono::steady_clock::now();
    while (!StopRequested()) {
      if (const std::optional<int> code = Prepare()) {
        if (*code != kExitOk) return *code;
        // Back to the loop's condition, which notices a stop that came during the backoff.
        continue;
      }
      Batch batch;
      jsFetchRequest request;
      jsFetchRequest_Init(&request);
      request.Batch = options_.batch;
      request.MaxBytes = options_.batchBytes;
      // Milliseconds to nanoseconds: 1000 becomes 1000000000, one second.
      request.Expires = kFetchWaitMs * 1000000;
      const natsStatus status = natsSubscription_FetchRequest(batch.list(), sub_.get(), &request);
      // A fetch that ends empty is the normal quiet case and causes no log line or backoff. Idle
      // time is looked at only here, so the exit comes with the first empty fetch after the limit.
      if (status == NATS_TIMEOUT || (status == NATS_OK && batch.size() == 0)) {
        const auto idle = std::chrono::steady_clock::now() - lastMessage;
        if (options_.idleExitSeconds > 0 && idle >= std::chrono::seconds(options_.idleExitSeconds)) break;
        continue;
      }
      if (status != NATS_OK) {
        say_.Say(NatsErrorText(status, "cannot fetch messages"));
        SleepUnlessStopped(backoff_.Next());
        continue;
      }
      lastMessage = std::chrono::steady_clock::now();
      // False comes only from a stop, so there is no error to report.
      if (!StoreAndAck(batch)) break;
      backoff_.Reset();
    }
    // Acknowledgements are sent without waiting for an answer; flushing gives the last ones up to
    // two seconds to reach the server before the connection closes. There is no client when the
    // stop came before the first connection.
    if (client_) natsConnection_FlushTimeout(client_->connection(), 2000);
    sub_.reset();
    client_.reset();
    say_.Always("stopped, " + std::to_string(counters_->messages) + " message(s) collected in " +
                std::to_string(counters_->batches) + " transaction(s), " + std::to_string(counters_->rejected) +
                " set aside");
    return kExitOk;
  }

 private:
  // Connects what is not connected. Nothing when ready; kExitOk to try
  // again (after a backoff); another code to end with.
  std::optional<int> Prepare() {
    try {
      // The database comes first, so no messages are taken from the stream before there is
      // somewhere to store them. What did connect is kept, and the next call does only the rest.
      if (!central_.connected()) {
        central_.Connect();
        say_.Always("connected to PostgreSQL " + central_.Describe());
      }
      if (!client_) {
        client_ = std::make_unique<NatsClient>(options_.nats, "usagelog-collect", nullptr);
        say_.Always("connected to " + client_->ConnectedUrl());
      }
      if (!sub_) {
        // The consumer belongs to the stream, so the stream has to exist before subscribing.
        client_->EnsureStream(options_.stream);
        sub_ = Subscribe(options_, *client_);
      }
      return std::nullopt;
    } catch (const CentralError& e) {
      say_.Say(e.what());
      // A transient error falls through to the backoff, as a NatsError does.
      if (!e.transient()) return kExitCentral;
    } catch (const NatsError& e) {
      say_.Say(e.what());
    } catch (const SettingsError& e) {
      say_.Always(e.what());
      return kExitUsage;
    }
    SleepUnlessStopped(backoff_.Next());
    return kExitOk;
  }

  // Stores the batch and acknowledges it; false when a stop came before it
  // could be stored (its messages are then left to the stream).
  bool StoreAndAck(const Batch& batch) {
    std::vector<CollectedReport> reports;
    std::vector<RejectedMessage> rejected;
    for (int i = 0; i < batch.size(); ++i) Sort(options_, batch[i], &reports, &rejected);
    while (!Store(reports, rejected)) {
      // The batch is kept and tried again until it is stored or a stop comes.
      if (!SleepUnlessStopped(backoff_.Next())) return false;
      // Restarts the ack wait of each message, so that the stream does not hand the batch to
      // another collector during the outage.
      for (int i = 0; i < batch.size(); ++i) natsMsg_InProgress(batch[i], nullptr);
    }
    // Only after the commit: acknowledged earlier, a message would be gone from the stream if
    // storing then failed.
    for (int i = 0; i < batch.size(); ++i) natsMsg_Ack(batch[i], nullptr);
    counters_->messages += batch.size();
    // Store may have added refused reports to the list, so it is counted afterwards. Clashes are
    // not in it; Store counts those itself.
    counters_->rejected += static_cast<std::int64_t>(rejected.size());
    return true;
  }

  // One transaction for the batch; false after an outage (try again). A
  // batch refused for another reason is stored a report at a time, the
  // refused ones set aside.
  bool Store(const std::vector<CollectedReport>& reports, std::vector<RejectedMessage>& rejected) {
    try {
      if (!central_.connected()) central_.Connect();
      counters_->rejected += static_cast<std::int64_t>(central_.Store(reports, rejected, options_.stream.name));
      ++counters_->batches;
      return true;
    } catch (const CentralError& e) {
      say_.Say(e.what());
      // Past this point the database refused something in the batch, and trying the same
      // transaction again would fail the same way.
      if (e.transient()) return false;
    }
    try {
      std::vector<RejectedMessage> refused;
      for (const CollectedReport& report : reports) {
        try {
          // A transaction of its own, so one refused report does not undo its neighbours.
          counters_->rejected += static_cast<std::int64_t>(central_.Store({report}, {}, options_.stream.name));
        } catch (const CentralError& e) {
          // An outage ends the pass. Reports stored so far stay, and the next try finds them by
          // their keys and skips them.
          if (e.transient()) throw;
          refused.push_back({options_.stream.name, report.streamSeq, report.subject, PrintableText(e.what()),
                             report.body});
        }
      }
      refused.insert(refused.end(), rejected.begin(), rejected.end());
      central_.Store({}, refused, options_.stream.name);
      ++counters_->batches;
      // Handed to the caller only after they are stored, so a failed try does not add the same
      // reports twice.
      rejected = std::move(refused);
      return true;
    } catch (const CentralError& e) {
      say_.Say(e.what());
      return false;
    }
  }

  // A reference: the options must outlive the collector, as they do in RunCollector.
  const CollectOptions& options_;
  ThrottledLog say_;
  CentralStore central_;
  CollectCounters* counters_;
  // The subscription goes before the connection it belongs to.
  std::unique_ptr<NatsClient> client_;
  // Members are destroyed in reverse order of declaration, so keep this one after client_.
  Subscription sub_;
  Backoff backoff_;
};

}  // namespace

int RunCollector(const CollectOptions& options, std::ostream& log, CollectCounters* counters) {
  return Collector(options, log, counters).Run();
}

}  // namespace usagelog
