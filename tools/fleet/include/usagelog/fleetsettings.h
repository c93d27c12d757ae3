// Settings that usagelog-ship and usagelog-collect share: where the NATS
// servers are, how to authenticate, TLS, and the stream the reports travel
// on. Both programs take them as options and from a config file, and read
// secrets only from files or the environment, never from their command line.
//
// Secret files (--password-file, --token-file, --creds-file) must not be
// readable or writable by group or others; a server URL must not carry a
// user or password (nats://user:pass@host would put them on the command
// line and in every log).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace usagelog {

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct NatsSettings {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string user;
  std::string passwordFile;  // else USAGELOG_NATS_PASSWORD
  std::string tokenFile;     // else USAGELOG_NATS_TOKEN
  std::string credsFile;     // a NATS credentials file (JWT and seed)
  bool tls = false;          // require TLS (also implied by tls:// URLs)
  std::string tlsCa;
  std::string tlsCert;
  std::string tlsKey;
};

struct StreamSettings {
  std::string name = "USAGELOG";
  std::string subjectPrefix = "usagelog";
  // Used when the stream is created; an existing stream keeps its own.
  int replicas = 3;
  int duplicateWindowSeconds = 120;
};

// The secrets, read from the files or the environment at connect time.
struct NatsSecrets {
  std::string password;
  std::string token;
};

// Adds --server, --user, --password-file, --token-file, --creds-file,
// --tls, --tls-ca, --tls-cert, --tls-key, --stream, --subject-prefix,
// --replicas, --duplicate-window, and --config FILE (KEY = VALUE lines
// naming the long options, as CLI11 reads them).
void AddFleetOptions(CLI::App& app, NatsSettings* nats, StreamSettings* stream);

// Checks what the options could not; throws SettingsError.
void CheckFleetSettings(const NatsSettings& nats, const StreamSettings& stream);

// Reads the secrets the settings name; throws SettingsError for a file that
// is missing, empty or open to others.
NatsSecrets ReadNatsSecrets(const NatsSettings& nats);

// The content of a secret file without its trailing newline; throws
// SettingsError naming the file when it cannot be read, is empty, or is
// readable or writable by group or others.
std::string ReadSecretFile(const std::string& path);

// The servers, comma-separated, for log lines.
std::string ServerList(const NatsSettings& nats);

}  // namespace usagelog
