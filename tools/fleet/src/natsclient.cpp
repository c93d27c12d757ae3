/*
 * Opens one NATS connection with its JetStream context and sees to it that the report stream
 * exists there. The constructor does all the connecting, so a finished NatsClient holds options,
 * connection and context together, and EnsureStream works on that context. Failures while
 * connecting or handling the stream become NatsError, worded by the two text helpers; a stream
 * that exists with other subjects becomes SettingsError, so that a caller can tell a wrong setting
 * from an outage that is worth another try.
 */
#include <usagelog/natsclient.h>

#include <vector>

#include <usagelog/fleetmessage.h>

namespace usagelog {
namespace {

// Reconnect attempts come this often; with no limit on their number a
// cluster that is away for a while is found again when it is back.
constexpr int64_t kReconnectWaitMs = 250;
constexpr int64_t kConnectTimeoutMs = 2000;
// What the library keeps of publishes made while it reconnects.
constexpr int kReconnectBufferBytes = 16 * 1024 * 1024;

void Check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw NatsError(status, NatsErrorText(status, what));
}

}  // namespace

// The library's last error often says more than the status text. It is appended only when the text
// does not contain it yet, so a detail that merely repeats the status is not printed twice.
std::string NatsErrorText(natsStatus status, const std::string& what) {
  std::string text = what + ": " + natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail != nullptr && *detail != '\0' && text.find(detail) == std::string::npos) {
    text += std::string(" (") + detail + ")";
  }
  return text;
}

// Code 0 means that the server sent no JetStream error with the status; the text then stays as
// NatsErrorText made it.
std::string JetStreamErrorText(natsStatus status, jsErrCode code, const std::string& what) {
  std::string text = NatsErrorText(status, what);
  if (code != 0) text += " [JetStream error " + std::to_string(static_cast<int>(code)) + "]";
  return text;
}

NatsClient::NatsClient(const NatsSettings& settings, const std::string& name, jsOptions* jsOpts) {
  // Read before the try block: nothing is held yet, so a throw from here leaves nothing to
  // release.
  const NatsSecrets secrets = ReadNatsSecrets(settings);
  try {
    Check(natsOptions_Create(&opts_), "NATS options");
    std::vector<const char*> urls;
    for (const std::string& url : settings.servers) urls.push_back(url.c_str());
    Check(natsOptions_SetServers(opts_, urls.data(), static_cast<int>(urls.size())), "NATS servers");
    Check(natsOptions_SetName(opts_, name.c_str()), "NATS connection name");
    Check(natsOptions_SetTimeout(opts_, kConnectTimeoutMs), "NATS timeout");
    Check(natsOptions_SetMaxReconnect(opts_, -1), "NATS reconnects");
    Check(natsOptions_SetReconnectWait(opts_, kReconnectWaitMs), "NATS reconnect wait");
    Check(natsOptions_SetReconnectBufSize(opts_, kReconnectBufferBytes), "NATS reconnect buffer");
    if (!settings.user.empty()) {
      Check(natsOptions_SetUserInfo(opts_, settings.user.c_str(), secrets.password.c_str()), "NATS user");
    }
    if (!secrets.token.empty()) Check(natsOptions_SetToken(opts_, secrets.token.c_str()), "NATS token");
    if (!settings.credsFile.empty()) {
      // A credentials file can hold both the user's JWT and the seed, so no separate seed file is
      // named.
      Check(natsOptions_SetUserCredentialsFromFiles(opts_, settings.credsFile.c_str(), nullptr),
            "NATS credentials file '" + settings.credsFile + "'");
    }
    if (settings.tls) Check(natsOptions_SetSecure(opts_, true), "NATS TLS");
    if (!settings.tlsCa.empty()) {
      Check(natsOptions_LoadCATrustedCertificates(opts_, settings.tlsCa.c_str()),
            "NATS TLS CA file '" + settings.tlsCa + "'");
    }
    if (!settings.tlsCert.empty()) {
      Check(natsOptions_LoadCertificatesChain(opts_, settings.tlsCert.c_str(), settings.tlsKey.c_str()),
            "NATS TLS certificate '" + settings.tlsCert + "'");
    }
    Check(natsConnection_Connect(&nc_, opts_), "cannot connect to NATS at " + ServerList(settings));
    Check(natsConnection_JetStream(&js_, nc_, jsOpts), "JetStream context");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what exists so far is released
    // here. The JetStream context is the last step and needs no release: if making it failed,
    // there is none.
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (opts_ != nullptr) natsOptions_Destroy(opts_);
    throw;
  }
}

NatsClient::~NatsClient() {
  // Reverse order of creation: the context uses the connection, and the connection uses the
  // options.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  if (opts_ != nullptr) natsOptions_Destroy(opts_);
}

std::string NatsClient::ConnectedUrl() const {
  char buffer[512];
  // An empty name counts like a failure, so log lines have something to show while no server is
  // connected.
  if (natsConnection_GetConnectedUrl(nc_, buffer, sizeof buffer) != NATS_OK || buffer[0] == '\0') return "(none)";
  return buffer;
}

void NatsClient::EnsureStream(const StreamSettings& stream) {
  const std::string subject = AllReportsSubject(stream.subjectPrefix);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus status = js_GetStreamInfo(&info, js_, stream.name.c_str(), nullptr, &code);
  if (status == NATS_OK) {
    bool takes = false;
    // An exact comparison of text: a stream that covers the subject only through a broader
    // wildcard counts as not taking it.
    for (int i = 0; i < info->Config->SubjectsLen; ++i) takes = takes || subject == info->Config->Subjects[i];
    // Frees the subject strings too, so the comparison has to be finished by now.
    jsStreamInfo_Destroy(info);
    if (!takes) {
      // A setting to change, not an outage to wait out.
      throw SettingsError("stream '" + stream.name + "' exists but does not take the subjects '" + subject +
                          "'; choose another --stream or --subject-prefix");
    }
    return;
  }
  // Only a plain "not found" leads on to creation; after another failure the stream may well
  // exist.
  if (status != NATS_NOT_FOUND) {
    throw NatsError(status, JetStreamErrorText(status, code, "cannot look up stream '" + stream.name + "'"));
  }
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = stream.name.c_str();
  // The configuration only points at these strings, so they must live until js_AddStream returns.
  const char* subjects[] = {subject.c_str()};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  // Under this policy the stream drops a message once it is acknowledged, so an acknowledgement
  // must not precede storing.
  config.Retention = js_WorkQueuePolicy;
  config.Replicas = stream.replicas;
  // JetStream takes nanoseconds: a window of 120 seconds becomes 120000000000, which needs 64
  // bits.
  config.Duplicates = static_cast<int64_t>(stream.duplicateWindowSeconds) * 1000000000LL;
  status = js_AddStream(&info, js_, &config, nullptr, &code);
  if (status == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return;
  }
  // Made by another program meanwhile.
  if (code == JSStreamNameExistErr) return;
  throw NatsError(status, JetStreamErrorText(status, code,
                                             "cannot create stream '" + stream.name + "' with " +
                                                 std::to_string(stream.replicas) + " replica(s)"));
}

}  // namespace usagelog
