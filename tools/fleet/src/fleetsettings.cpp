#include <usagelog/fleetsettings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <usagelog/fleetmessage.h>
#include <usagelog/optionchecks.h>


namespace usagelog {
namespace {

// A stream name is one NATS token without '.', '*', '>', spaces or path
// separators (JetStream keeps it as a directory).
bool IsValidStreamName(const std::string& name) { return IsPlainToken(name, 64); }

// Dot-separated tokens of the same characters.
bool IsValidSubjectPrefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 128) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = prefix.find('.', start);
    const std::string token = prefix.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!IsValidStreamName(token)) return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

std::string SecretFromEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

void AddFleetOptions(CLI::App& app, NatsSettings* nats, StreamSettings* stream) {
  app.set_config("--config", "", "Read settings from FILE: KEY = VALUE lines, KEY a long option without its dashes "
                 "(server = [\"nats://…\", \"nats://…\"])")
      ->type_name("FILE");
  // A misspelt key is an error, not a setting silently left at its default.
  app.allow_config_extras(CLI::config_extras_mode::error);
  app.add_option("--server", nats->servers, "NATS server URL, repeat for a cluster (nats://HOST:PORT, tls://…)")
      ->type_name("URL")
      ->capture_default_str();
  app.add_option("--user", nats->user, "NATS user name (its password from --password-file or USAGELOG_NATS_PASSWORD)")
      ->type_name("NAME");
  app.add_option("--password-file", nats->passwordFile, "File holding the NATS password (mode 0600)")
      ->type_name("FILE");
  app.add_option("--token-file", nats->tokenFile, "File holding a NATS token (mode 0600); else USAGELOG_NATS_TOKEN")
      ->type_name("FILE");
  app.add_option("--creds-file", nats->credsFile, "NATS credentials file (JWT and seed, mode 0600)")
      ->type_name("FILE");
  app.add_flag("--tls", nats->tls, "Require TLS to the NATS servers");
  app.add_option("--tls-ca", nats->tlsCa, "CA certificates to verify the NATS servers with (PEM)")->type_name("FILE");
  app.add_option("--tls-cert", nats->tlsCert, "Client certificate for TLS (PEM; needs --tls-key)")->type_name("FILE");
  app.add_option("--tls-key", nats->tlsKey, "Client key for TLS (PEM, mode 0600)")->type_name("FILE");
  app.add_option("--stream", stream->name, "JetStream stream of the reports")->type_name("NAME")->capture_default_str();
  app.add_option("--subject-prefix", stream->subjectPrefix, "Subjects are PREFIX.CONTROLLER.KIND")
      ->type_name("PREFIX")
      ->capture_default_str();
  app.add_option("--replicas", stream->replicas, "Replicas of the stream when it is created (1 for a single server)")
      ->type_name("N")
      ->check(IntegerIn(1, 5))
      ->capture_default_str();
  app.add_option("--duplicate-window", stream->duplicateWindowSeconds,
                 "Seconds the stream remembers message ids to drop a repeated publish, when it is created")
      ->type_name("SECONDS")
      ->check(IntegerIn(1, 86400))
      ->capture_default_str();
}

void CheckFleetSettings(const NatsSettings& nats, const StreamSettings& stream) {
  if (nats.servers.empty()) throw SettingsError("--server: expected at least one NATS server URL");
  for (const std::string& url : nats.servers) {
    const std::size_t scheme = url.find("://");
    const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t hostEnd = url.find('/', hostStart);
    if (url.substr(hostStart, hostEnd - hostStart).find('@') != std::string::npos) {
      throw SettingsError("--server: a URL must not carry a user, password or token (give them with --user and "
                          "--password-file, --token-file or the environment)");
    }
    if (url.empty()) throw SettingsError("--server: expected a URL, got an empty text");
  }
  if (nats.passwordFile.size() > 0 && nats.user.empty()) {
    throw SettingsError("--password-file: needs --user");
  }
  if (!nats.tokenFile.empty() && !nats.user.empty()) {
    throw SettingsError("--token-file: a token replaces --user; give one or the other");
  }
  if (nats.tlsCert.empty() != nats.tlsKey.empty()) throw SettingsError("--tls-cert and --tls-key go together");
  if (!IsValidStreamName(stream.name)) {
    throw SettingsError("--stream: expected 1 to 64 of A-Z, a-z, 0-9, '_', '-', got '" + stream.name + "'");
  }
  if (!IsValidSubjectPrefix(stream.subjectPrefix)) {
    throw SettingsError("--subject-prefix: expected dot-separated tokens of A-Z, a-z, 0-9, '_', '-', got '" +
                        stream.subjectPrefix + "'");
  }
}

std::string ReadSecretFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw SettingsError("cannot read secret file '" + path + "': " + std::strerror(errno));
  struct stat st {};
  std::string content;
  try {
    if (::fstat(fd, &st) != 0) throw SettingsError("cannot read secret file '" + path + "': " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw SettingsError("secret file '" + path + "' is not a regular file");
    if ((st.st_mode & 077) != 0) {
      throw SettingsError("secret file '" + path + "' is open to group or others (mode " +
                          std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                          std::to_string(st.st_mode & 7) + "); make it 0600");
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw SettingsError("cannot read secret file '" + path + "': " + std::strerror(errno));
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
      if (content.size() > 65536) throw SettingsError("secret file '" + path + "' is larger than 64 KiB");
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  if (content.empty()) throw SettingsError("secret file '" + path + "' is empty");
  return content;
}

NatsSecrets ReadNatsSecrets(const NatsSettings& nats) {
  NatsSecrets secrets;
  if (!nats.passwordFile.empty()) {
    secrets.password = ReadSecretFile(nats.passwordFile);
  } else if (!nats.user.empty()) {
    secrets.password = SecretFromEnv("USAGELOG_NATS_PASSWORD");
  }
  if (!nats.tokenFile.empty()) {
    secrets.token = ReadSecretFile(nats.tokenFile);
  } else if (nats.user.empty()) {
    secrets.token = SecretFromEnv("USAGELOG_NATS_TOKEN");
  }
  // Only checked here; the library reads the file itself.
  if (!nats.credsFile.empty()) ReadSecretFile(nats.credsFile);
  if (!nats.tlsKey.empty()) ReadSecretFile(nats.tlsKey);
  return secrets;
}

std::string ServerList(const NatsSettings& nats) {
  std::string list;
  for (const std::string& url : nats.servers) list += (list.empty() ? "" : ",") + url;
  return list;
}

}  // namespace usagelog
