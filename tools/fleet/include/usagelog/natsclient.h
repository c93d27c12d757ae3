// NatsClient: one connection to a NATS cluster and its JetStream context,
// for usagelog-ship and usagelog-collect.
//
// The connection tries every server of the settings in turn; once made, the
// library reconnects by itself (to any server of the cluster, for ever,
// buffering what is published meanwhile), so callers only see publishes or
// fetches that fail or time out while no server serves. Secrets go to the
// library and nowhere else.
//
// Ownership: not copyable; the destructor closes the connection. The
// JetStream context is used by one thread at a time; the publish
// acknowledgement handler (jsOptions) runs on a library thread.
#pragma once

#include <nats/nats.h>

#include <stdexcept>
#include <string>

#include <usagelog/fleetsettings.h>

namespace usagelog {

class NatsError : public std::runtime_error {
 public:
  NatsError(natsStatus status, const std::string& what) : std::runtime_error(what), status_(status) {}
  natsStatus status() const { return status_; }

 private:
  natsStatus status_;
};

// "<what>: <the library's text for status>[ (<its last error>)]".
std::string NatsErrorText(natsStatus status, const std::string& what);
// The same with a JetStream error code when there is one.
std::string JetStreamErrorText(natsStatus status, jsErrCode code, const std::string& what);

class NatsClient {
 public:
  // Connects once (every server tried); throws NatsError when none takes the
  // connection, SettingsError for unusable secrets or TLS files. `name` is
  // the connection's name the servers show. `jsOpts` may be null.
  NatsClient(const NatsSettings& settings, const std::string& name, jsOptions* jsOpts);
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  natsConnection* connection() const { return nc_; }
  jsCtx* jetStream() const { return js_; }
  // The URL of the server connected to now, or "(none)".
  std::string ConnectedUrl() const;

  // Creates the stream of `stream` when it does not exist: file storage,
  // work-queue retention (a report leaves the stream once collected), the
  // replicas and duplicate window asked for, subjects <prefix>.>. An
  // existing stream is checked to take those subjects: one that does not
  // throws SettingsError (a setting to change). Otherwise throws NatsError.
  void EnsureStream(const StreamSettings& stream);

 private:
  natsOptions* opts_ = nullptr;
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

}  // namespace usagelog
