#include "shipper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <usagelog/exitcodes.h>
#include <usagelog/fleetmessage.h>
#include <usagelog/shipcursor.h>
#include <usagelog/fleetrun.h>
#include <usagelog/natsclient.h>

#include "reportreader.h"
#include "reportstore.h"
#include "sqlite.h"

namespace usagelog {
namespace {

// How long the acknowledgement handlers still running after a window's
// wait may take.
constexpr auto kSettleWait = std::chrono::seconds(1);

enum class Ack : char { Pending, Acked, Failed };

// The reports of the window being published and what the stream said of
// each. The acknowledgement handler runs on a library thread.
class Window {
 public:
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.clear();
    acks_.clear();
    duplicates_ = 0;
    firstError_.clear();
  }
  void Add(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    acks_.push_back(Ack::Pending);
  }
  void Settle(std::int64_t id, bool acked, bool duplicate, const std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
      if (it == ids_.end() || *it != id) return;  // of an earlier window
      Ack& ack = acks_[static_cast<std::size_t>(it - ids_.begin())];
      if (acked) {
        if (ack != Ack::Acked && duplicate) ++duplicates_;
        ack = Ack::Acked;
      } else if (ack == Ack::Pending) {
        ack = Ack::Failed;
        if (firstError_.empty()) firstError_ = error;
      }
    }
    changed_.notify_all();
  }
  // Waits until every publish is acknowledged or failed, at most `wait`.
  void WaitSettled(std::chrono::steady_clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return std::find(acks_.begin(), acks_.end(), Ack::Pending) == acks_.end(); });
  }
  // The id up to which every report is acknowledged, and how many that is.
  std::pair<std::int64_t, std::size_t> AckedPrefix() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    while (n < acks_.size() && acks_[n] == Ack::Acked) ++n;
    return {n == 0 ? 0 : ids_[n - 1], n};
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.size();
  }
  std::int64_t duplicates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return duplicates_;
  }
  std::string firstError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstError_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> ids_;
  std::vector<Ack> acks_;
  std::int64_t duplicates_ = 0;
  std::string firstError_;
};

// The report id of a message id "<controller>:<id>", 0 if it has none.
std::int64_t ReportIdOf(natsMsg* msg) {
  const char* msgId = nullptr;
  if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &msgId) != NATS_OK || msgId == nullptr) return 0;
  const char* colon = std::strrchr(msgId, ':');
  return colon == nullptr ? 0 : std::strtoll(colon + 1, nullptr, 10);
}

void OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* window = static_cast<Window*>(closure);
  std::string text;
  if (ack == nullptr) {
    text = error == nullptr ? "no acknowledgement"
                            : JetStreamErrorText(error->Err, error->ErrCode, "publish not acknowledged");
  }
  window->Settle(ReportIdOf(msg), ack != nullptr, ack != nullptr && ack->Duplicate, text);
  natsMsg_Destroy(msg);
}

// Keeps the cursor file: written at most once a second while reports flow,
// and at once when shipping pauses or stops. A cursor behind the stream
// only means that a restart publishes some reports again, which the stream
// and the collector drop; a sync per window would compete with the
// server's own commits for the disk.
class CursorKeeper {
 public:
  CursorKeeper(std::string path, ShipCursor cursor) : path_(std::move(path)), cursor_(std::move(cursor)) {}
  const ShipCursor& cursor() const { return cursor_; }
  void Advance(std::int64_t shipped) {
    cursor_.shipped = shipped;
    dirty_ = true;
  }
  // Writes what is not written yet, when due or `now`; throws CursorError.
  void Save(bool now) {
    const auto clock = std::chrono::steady_clock::now();
    if (!dirty_ || (!now && clock - written_ < kEvery)) return;
    WriteCursorFile(path_, cursor_);
    written_ = clock;
    dirty_ = false;
  }

 private:
  static constexpr auto kEvery = std::chrono::seconds(1);
  std::string path_;
  ShipCursor cursor_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point written_{};
};

struct Attempt {
  std::size_t published = 0;
  bool full = false;  // the window's count or bytes were reached
  std::int64_t ackedThrough = 0;
  std::size_t acked = 0;
  std::string error;
};

// Publishes the reports after `after`, a window's worth, and waits for
// their acknowledgements.
Attempt PublishWindow(const ShipOptions& options, ReportReader& reader, NatsClient& client, Window& window,
                      std::int64_t after) {
  Attempt attempt;
  window.Start();
  // The window is read first and published after, so the read transaction
  // lasts only as long as the read: an open reader would keep the server's
  // checkpoints from restarting the log, and the shipper runs at a low
  // priority that a busy machine may keep waiting.
  struct Message {
    std::int64_t id;
    std::string subject;
    std::string body;
  };
  std::vector<Message> messages;
  long long bytes = 0;
  reader.ForEachReportAfter(after, [&](const StoredReport& stored) {
    messages.push_back({stored.id, ReportSubject(options.stream.subjectPrefix, options.controller, stored.report.kind),
                        FleetReportToText({options.controller, stored})});
    bytes += static_cast<long long>(messages.back().body.size());
    attempt.full = messages.size() >= static_cast<std::size_t>(options.window) || bytes >= options.windowBytes;
    return !attempt.full;
  });
  const int64_t maxPayload = natsConnection_GetMaxPayload(client.connection());
  for (const Message& message : messages) {
    window.Add(message.id);
    if (maxPayload > 0 && static_cast<int64_t>(message.body.size()) > maxPayload) {
      // Nothing may be skipped: the shipper stays at this report until the
      // servers take larger messages.
      window.Settle(message.id, false, false,
                    "report " + std::to_string(message.id) + " is " + std::to_string(message.body.size()) +
                        " bytes as a message, more than the NATS servers take (max_payload " +
                        std::to_string(maxPayload) + "); raise max_payload");
      break;
    }
    const std::string msgId = ReportMessageId(options.controller, message.id);
    jsPubOptions publish;
    jsPubOptions_Init(&publish);
    publish.MsgId = msgId.c_str();
    publish.ExpectStream = options.stream.name.c_str();
    const natsStatus status = js_PublishAsync(client.jetStream(), message.subject.c_str(), message.body.data(),
                                              static_cast<int>(message.body.size()), &publish);
    if (status != NATS_OK) {
      window.Settle(message.id, false, false,
                    NatsErrorText(status, "cannot publish report " + std::to_string(message.id)));
      break;
    }
    ++attempt.published;
  }
  if (window.size() == 0) return attempt;
  jsPubOptions complete;
  jsPubOptions_Init(&complete);
  complete.MaxWait = options.ackTimeoutMs;
  const natsStatus status = js_PublishAsyncComplete(client.jetStream(), &complete);
  if (status != NATS_OK) {
    // Take back what is still unanswered, so no late answer is counted.
    natsMsgList pending{};
    if (js_PublishAsyncGetPendingList(&pending, client.jetStream()) == NATS_OK) natsMsgList_Destroy(&pending);
    attempt.error = NatsErrorText(status, "acknowledgements did not come within " +
                                              std::to_string(options.ackTimeoutMs) + " ms");
  }
  window.WaitSettled(kSettleWait);
  std::tie(attempt.ackedThrough, attempt.acked) = window.AckedPrefix();
  if (attempt.acked < window.size() && attempt.error.empty()) {
    attempt.error = window.firstError().empty() ? "a publish was not acknowledged" : window.firstError();
  }
  return attempt;
}

// Whether the database's highest report id is below `cursor`; false when
// it cannot be read just now.
bool LastIdBelow(ReportReader& reader, std::int64_t cursor) {
  try {
    return reader.LastReportId() < cursor;
  } catch (const SqliteError&) {
    return false;
  }
}

}  // namespace

int RunShipper(const ShipOptions& options, std::ostream& log, ShipCounters* counters) {
  ThrottledLog say(log, "usagelog-ship");
  ShipCursor cursor{options.controller, 0};
  std::unique_ptr<ReportReader> reader;
  std::int64_t stored = 0;
  try {
    if (auto existing = ReadCursorFile(options.cursorFile)) {
      if (existing->controller != options.controller) {
        say.Always("cursor file '" + options.cursorFile + "' belongs to controller '" + existing->controller +
                   "', not '" + options.controller + "'");
        return kExitCursor;
      }
      cursor = *existing;
    }
    reader = std::make_unique<ReportReader>(options.database);
    stored = reader->LastReportId();
    if (cursor.shipped > stored) {
      say.Always("cursor file '" + options.cursorFile + "' says reports up to " + std::to_string(cursor.shipped) +
                 " were shipped, but database '" + options.database + "' holds reports only up to " +
                 std::to_string(stored) + "; is it another database?");
      return kExitCursor;
    }
    // Made at once, so that a cursor that cannot be kept shows before
    // anything is shipped, and the server's pruning sees the floor.
    WriteCursorFile(options.cursorFile, cursor);
  } catch (const CursorError& e) {
    say.Always(e.what());
    return kExitCursor;
  } catch (const DatabaseError& e) {
    say.Always(e.what());
    return kExitDatabase;
  }

  say.Always("shipping database '" + options.database + "' as controller '" + options.controller +
             "' to stream '" + options.stream.name + "' at " + ServerList(options.nats) + ", after report " +
             std::to_string(cursor.shipped));
  // The window outlives the connection, whose handler writes to it.
  Window window;
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  jsOpts.PublishAsync.MaxPending = options.window + 1;
  jsOpts.PublishAsync.AckHandler = OnPublishAck;
  jsOpts.PublishAsync.AckHandlerClosure = &window;
  std::unique_ptr<NatsClient> client;
  bool streamReady = false;
  Backoff backoff;
  int code = kExitOk;
  CursorKeeper keeper(options.cursorFile, cursor);
  while (!StopRequested()) {
    if (options.once && keeper.cursor().shipped >= stored) break;
    try {
      if (!client) {
        client = std::make_unique<NatsClient>(options.nats, "usagelog-ship " + options.controller, &jsOpts);
        say.Always("connected to " + client->ConnectedUrl());
      }
      if (!streamReady) {
        client->EnsureStream(options.stream);
        streamReady = true;
      }
    } catch (const NatsError& e) {
      say.Say(e.what());
      SleepUnlessStopped(backoff.Next());
      continue;
    } catch (const SettingsError& e) {
      say.Always(e.what());
      code = kExitUsage;
      break;
    }
    Attempt attempt;
    try {
      attempt = PublishWindow(options, *reader, *client, window, keeper.cursor().shipped);
    } catch (const SqliteError& e) {
      say.Say(std::string("cannot read the database: ") + e.what());
      SleepUnlessStopped(backoff.Next());
      continue;
    } catch (const StoreError& e) {
      say.Always(std::string("cannot ship a stored report: ") + e.what());
      code = kExitFailure;
      break;
    }
    if (attempt.acked > 0) {
      keeper.Advance(attempt.ackedThrough);
      counters->shipped += static_cast<std::int64_t>(attempt.acked);
    }
    try {
      keeper.Save(attempt.published == 0 || !attempt.error.empty());
    } catch (const CursorError& e) {
      say.Always(e.what());
      code = kExitCursor;
      break;
    }
    counters->duplicates += window.duplicates();
    if (attempt.error.empty()) {
      backoff.Reset();
      if (attempt.published == 0 && LastIdBelow(*reader, keeper.cursor().shipped)) {
        // New reports would be numbered from below the cursor and never
        // be shipped: the database was replaced or emptied under us.
        say.Always("database '" + options.database + "' now holds reports only up to " +
                   std::to_string(reader->LastReportId()) + ", below the cursor at " +
                   std::to_string(keeper.cursor().shipped) + "; was it replaced?");
        code = kExitCursor;
        break;
      }
      // Caught up: look again after the poll interval, so that reports
      // arriving meanwhile go as one window rather than many small ones.
      if (!attempt.full) SleepUnlessStopped(std::chrono::milliseconds(options.pollMs));
      continue;
    }
    ++counters->retries;
    say.Say(attempt.error + "; publishing again after report " + std::to_string(keeper.cursor().shipped));
    SleepUnlessStopped(backoff.Next());
  }
  client.reset();
  try {
    keeper.Save(true);
  } catch (const CursorError& e) {
    say.Always(e.what());
    code = kExitCursor;
  }
  say.Always("stopped, " + std::to_string(counters->shipped) + " report(s) shipped (" +
             std::to_string(counters->duplicates) + " the stream already had), cursor at report " +
             std::to_string(keeper.cursor().shipped));
  return code;
}

}  // namespace usagelog
