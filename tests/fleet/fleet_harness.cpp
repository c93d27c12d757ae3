#include "fleet_harness.h"

#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <usagelog/bytes.h>
#include <usagelog/jsonform.h>
#include <usagelog/report.h>

#include "reportreader.h"

namespace usagelog::test {
namespace {

constexpr const char* kPgBin = "/usr/lib/postgresql/15/bin/initdb";

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Values of KEY=VALUE lines, the value's quotes removed.
std::string EnvValue(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

class Connection {
 public:
  explicit Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(std::string("psql: ") + PQerrorMessage(conn_));
  }
  ~Connection() { PQfinish(conn_); }
  // Rows of text values of a query, its parameters bound as text.
  std::vector<std::vector<std::string>> Query(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
      const std::string why = PQerrorMessage(conn_);
      PQclear(result);
      throw std::runtime_error("query failed: " + why);
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(result); ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < PQnfields(result); ++c) {
        row.push_back(PQgetisnull(result, r, c) ? std::string("\x01NULL") : PQgetvalue(result, r, c));
      }
      rows.push_back(std::move(row));
    }
    PQclear(result);
    return rows;
  }

 private:
  PGconn* conn_;
};

bool IsNull(const std::string& value) { return value == "\x01NULL"; }

}  // namespace

std::optional<std::string> FleetUnavailable() {
  if (!OnPath("nats-server")) return "nats-server is not installed (Debian: nats-server)";
  if (::access(kPgBin, X_OK) != 0) return "PostgreSQL 15 is not installed (Debian: postgresql)";
  return std::nullopt;
}

FleetBackEnd::FleetBackEnd() {
  char pattern[] = "/tmp/usagelog-fleet-test.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    log_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  // The fleet's PostgreSQL runs as another user, which must reach inside.
  ::chmod(dir_.c_str(), 0711);
  const RunResult run = RunProgram({FLEET_SCRIPT_PATH, "start", dir_, "--watch", std::to_string(::getpid())}, "",
                                   std::chrono::seconds(90));
  log_ = run.out + run.err;
  if (!run.status.exited || run.status.code != 0) return;
  const std::string env = ReadFile(dir_ + "/fleet.env");
  std::istringstream urls(EnvValue(env, "FLEET_NATS_URLS"));
  std::string url;
  while (std::getline(urls, url, ',')) urls_.push_back(url);
  user_ = EnvValue(env, "FLEET_NATS_USER");
  passwordFile_ = EnvValue(env, "FLEET_NATS_PASSWORD_FILE");
  conninfo_ = EnvValue(env, "FLEET_PG");
  started_ = !urls_.empty() && !conninfo_.empty();
}

FleetBackEnd::~FleetBackEnd() {
  if (!dir_.empty()) RunProgram({FLEET_SCRIPT_PATH, "stop", dir_}, "", std::chrono::seconds(60));
}

std::vector<std::string> FleetBackEnd::NatsArgs() const {
  std::vector<std::string> args;
  for (const std::string& url : urls_) {
    args.push_back("--server");
    args.push_back(url);
  }
  args.insert(args.end(), {"--user", user_, "--password-file", passwordFile_});
  return args;
}

bool FleetBackEnd::Script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{FLEET_SCRIPT_PATH};
  argv.push_back(args[0]);
  argv.push_back(dir_);
  argv.insert(argv.end(), args.begin() + 1, args.end());
  const RunResult run = RunProgram(argv, "", std::chrono::seconds(60));
  return run.status.exited && run.status.code == 0;
}

bool FleetBackEnd::KillNats(int node) { return Script({"nats-kill", std::to_string(node)}); }
bool FleetBackEnd::StartNats(int node) { return Script({"nats-start", std::to_string(node)}); }
bool FleetBackEnd::StopPostgres() { return Script({"pg-stop"}); }
bool FleetBackEnd::StartPostgres() { return Script({"pg-start"}); }

Controller::Controller(const ScratchDir& scratch, std::string id, std::vector<std::string> serverArgs)
    : scratch_(scratch), id_(std::move(id)), runtimeDir_(scratch.File(id_ + "-runtime")), db_(scratch.File(id_ + ".db")) {
  ::mkdir(runtimeDir_.c_str(), 0700);
  serverArgs.insert(serverArgs.begin(), {"--runtime-dir", runtimeDir_});
  server_ = std::make_unique<ServerProcess>(scratch, db_, serverArgs);
}

bool Controller::Report(const std::string& lines) {
  const std::string file = scratch_.File(id_ + "-batch-" + std::to_string(++batches_) + ".jsonl");
  WriteFile(file, lines);
  const RunResult run = RunProgram({ReportPath(), "--runtime-dir", runtimeDir_, "--client", id_ + "-panel", "--batch", file},
                                   "", std::chrono::seconds(60));
  return run.status.exited && run.status.code == 0;
}

std::vector<std::string> Controller::StoredJson() const {
  std::vector<std::string> json;
  ReportReader reader(db_);
  reader.ForEachReport([&](const StoredReport& stored) { json.push_back(JsonText(StoredReportToJson(stored))); });
  return json;
}

FleetProcess::FleetProcess(const ScratchDir& scratch, const std::string& name, std::vector<std::string> argv)
    : scratch_(scratch), name_(name), argv_(std::move(argv)) {
  Restart();
}

void FleetProcess::Restart() {
  errPath_ = scratch_.File(name_ + "-" + std::to_string(++runs_) + ".err");
  process_ = std::make_unique<Process>(argv_, "/dev/null", scratch_.File(name_ + ".out"), errPath_);
}

void FleetProcess::Kill() {
  process_->Signal(SIGKILL);
  process_->Wait(std::chrono::seconds(10));
}

ExitStatus FleetProcess::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(std::chrono::seconds(30));
}

std::vector<std::string> ShipArgv(const FleetBackEnd& fleet, const Controller& controller,
                                  std::vector<std::string> extra) {
  std::vector<std::string> argv{ShipPath(), "--db", controller.db(), "--controller", controller.id(),
                                "--poll-interval", "50", "--ack-timeout", "3000"};
  const std::vector<std::string> nats = fleet.NatsArgs();
  argv.insert(argv.end(), nats.begin(), nats.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> CollectArgv(const FleetBackEnd& fleet, std::vector<std::string> extra) {
  std::vector<std::string> argv{CollectPath(), "--pg", fleet.conninfo(), "--ack-wait", "2"};
  const std::vector<std::string> nats = fleet.NatsArgs();
  argv.insert(argv.end(), nats.begin(), nats.end());
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> CentralJson(const FleetBackEnd& fleet, const std::string& controller) {
  Connection db(fleet.conninfo());
  const auto rows = db.Query(
      "SELECT r.id, r.session, encode(s.client, 'hex'), r.kind, r.received, r.value FROM reports r "
      "LEFT JOIN sessions s ON s.controller = r.controller AND s.id = r.session "
      "WHERE r.controller = $1 ORDER BY r.id",
      {controller});
  std::vector<std::string> json;
  for (const auto& row : rows) {
    Json object = Json::object();
    object["id"] = std::stoll(row[0]);
    object["session"] = IsNull(row[1]) ? Json(nullptr) : Json(std::stoll(row[1]));
    std::string client;
    object["client"] = IsNull(row[2]) || !HexDecode(row[2], &client) ? Json(nullptr) : BytesToJson(client);
    object["kind"] = row[3];
    object["received"] = row[4];
    if (!IsNull(row[5])) object["value"] = Json::parse(row[5]);
    json.push_back(JsonText(object));
  }
  return json;
}

std::int64_t CentralCount(const FleetBackEnd& fleet, const std::string& sql, const std::vector<std::string>& params) {
  try {
    Connection db(fleet.conninfo());
    return std::stoll(db.Query(sql, params).at(0).at(0));
  } catch (const std::exception&) {
    return -1;
  }
}

std::vector<std::string> RejectedReasons(const FleetBackEnd& fleet) {
  Connection db(fleet.conninfo());
  std::vector<std::string> reasons;
  for (const auto& row : db.Query("SELECT reason FROM rejected ORDER BY stream_seq")) reasons.push_back(row[0]);
  return reasons;
}

std::string MixedReports(int first, int count) {
  static const char* const kShapes[] = {
      R"({"kind":"ui-action","value":"touch: Copy #N"})",
      R"({"kind":"ui-action","value":{"hex":"c328ff00"}})",
      R"({"kind":"settings","value":["duplex=on","",{"hex":"80"},"n=#N"]})",
      R"({"kind":"product","value":[]})",
      R"({"kind":"licenses","value":["ColorPrinting",77777]})",
      R"({"kind":"accessories","value":["Finisher"]})",
      R"({"kind":"installation","value":""})",
      R"({"kind":"workflow","value":"wf \u0000 #N"})",
      R"({"kind":"message","value":{"time":"2026-12-22T17:32:06.123456Z","severity":"Error","source":{"hex":"fe"},"code":-5,"text":"#N"}})",
      R"({"kind":"notify-first"})",
      R"({"kind":"notify-last"})",
  };
  std::string lines;
  for (int i = first; i < first + count; ++i) {
    std::string line = kShapes[static_cast<std::size_t>(i) % (sizeof kShapes / sizeof kShapes[0])];
    for (std::size_t at = line.find("#N"); at != std::string::npos; at = line.find("#N")) {
      line.replace(at, 2, std::to_string(i));
    }
    lines += line + "\n";
  }
  return lines;
}

std::string ShipPath() { return USAGELOG_SHIP_PATH; }
std::string CollectPath() { return USAGELOG_COLLECT_PATH; }

}  // namespace usagelog::test
