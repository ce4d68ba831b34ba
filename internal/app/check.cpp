/*
 * Builds the report of --check-config. CheckConfig loads the file, lists the environment, then
 * derives each effective setting with the same parsing functions the start calls. Every failure
 * goes into a single Problems collector, and the line of a setting that failed is left out. Secret
 * values are replaced by kMask before they reach the text. PrintCheck then writes the text, notes
 * and problems and turns their count into an exit status.
 */
#include "internal/app/check.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/assemble.h"
#include "internal/app/bll/b_httpclient.h"
#include "internal/app/config/config.h"
#include "internal/app/observe.h"
#include "lib/flow/secrets.h"
#include "lib/logger/new_logger.h"
#include "lib/redisdb/redisdb.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/worker_options.h"

// environ is declared so the whole environment can be walked; getenv can only look names up.
extern char** environ;

namespace quillon::app {
namespace {

constexpr char kMask[] = "******";

// An empty value is treated like an unset one and returns null, so the parsers fall back to their
// defaults.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Collects the problems in the order they are found.
class Problems {
 public:
  // A no-error Error is ignored, so a check's result can be passed straight in without testing it
  // first.
  void Add(const Error& err) {
    if (err) list_.push_back(err.message());
  }
  template <class T>
  bool Ok(const Result<T>& r) {
    if (!r.ok()) Add(r.error());
    return r.ok();
  }
  // Moves the list out; the collector is not used after this.
  std::vector<std::string> Take() { return std::move(list_); }

 private:
  std::vector<std::string> list_;
};

// The QUILLON_* and ZEEBE_* names of the environment (and "NAME=" without a
// value for malformed entries), sorted.
std::vector<std::string> OurVariables() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // rfind with position 0 tests only for the prefix, so names containing QUILLON_ elsewhere are
    // skipped.
    if (entry.rfind("QUILLON_", 0) != 0 && entry.rfind("ZEEBE_", 0) != 0) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  // Sorting makes the notes come out in the same order whatever the environment's order.
  std::sort(names.begin(), names.end());
  return names;
}

// The gateway client's settings as the start makes them.
std::string GatewayLine(const zeebe::ClientOptions& o) {
  // An empty address shows the default host and port the client would use.
  std::string line = o.gateway_address.empty()
                         ? std::string(zeebe::kDefaultAddressHost) + ":" + zeebe::kDefaultAddressPort
                         : o.gateway_address;
  line += o.use_plaintext ? ", plaintext" : ", TLS";
  if (!o.use_plaintext) {
    line += o.ca_certificate_path.empty() ? " (system CA certificates)" : " (CA " + o.ca_certificate_path + ")";
  }
  // A keep-alive or message size of zero or less is shown as the default, i.e. the value that
  // would take effect.
  line += ", keep-alive " + std::to_string(o.keep_alive_ms > 0 ? o.keep_alive_ms : zeebe::kDefaultKeepAliveMs) +
          " ms, max message " +
          std::to_string(o.max_message_size > 0 ? o.max_message_size : zeebe::kDefaultMaxMessageSize) + " bytes";
  line += o.oauth ? ", OAuth client " + o.oauth->client_id : ", no OAuth";
  return line;
}

// Each file of the directory that a reference can name must be readable,
// regular and small enough. Values are read and dropped.
std::string CheckSecretFiles(const flow::SecretStore& store, Problems* problems) {
  DIR* dir = ::opendir(store.dir().c_str());
  // If the directory cannot be opened, its errno text becomes a problem and no file is checked.
  if (dir == nullptr) {
    problems->Add(Error(store.source() + ": " + store.dir() + ": " + std::strerror(errno)));
    return "directory " + store.dir() + " (" + store.source() + "), unreadable";
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    // Kubernetes keeps its own entries (..data) beside the secrets.
    if (flow::ValidSecretName(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // Sorting keeps the problems in name order, whatever order readdir returns.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The value itself is dropped at once; only a failed read matters here.
    if (auto value = store.Read(name); !value.ok()) problems->Add(value.error());
  }
  return "directory " + store.dir() + " (" + store.source() + "), " + std::to_string(names.size()) + " secret(s)";
}

}  // namespace

const std::vector<KnownVariable>& KnownVariables() {
  // The list is built once, on the first call, and shared by every later call.
  static const std::vector<KnownVariable> kVariables = {
      {"ZEEBE_ADDRESS", false},
      {"ZEEBE_HOST", false},
      {"ZEEBE_PORT", false},
      {"ZEEBE_INSECURE_CONNECTION", false},
      {"ZEEBE_CA_CERTIFICATE_PATH", false},
      {"ZEEBE_KEEP_ALIVE", false},
      {"ZEEBE_CLIENT_ID", false},
      {"ZEEBE_CLIENT_SECRET", true},
      {"ZEEBE_TOKEN_AUDIENCE", false},
      {"ZEEBE_AUTHORIZATION_SERVER_URL", false},
      {"ZEEBE_AUTH_REQUEST_TIMEOUT", false},
      {"ZEEBE_CLIENT_CONFIG_PATH", false},
      {"QUILLON_SHUTDOWN_TIMEOUT", false},
      {"QUILLON_GATEWAY_MAX_MESSAGE_SIZE", false},
      {"QUILLON_GATEWAY_MAX_REQUEST_SIZE", false},
      {"QUILLON_HTTP_MAX_RESPONSE_BODY", false},
      {"QUILLON_WORKER_MAX_JOBS_ACTIVE", false},
      {"QUILLON_WORKER_CONCURRENCY", false},
      {"QUILLON_WORKER_POLL_INTERVAL", false},
      {"QUILLON_WORKER_POLL_THRESHOLD", false},
      {"QUILLON_WORKER_TIMEOUT", false},
      {"QUILLON_WORKER_REQUEST_TIMEOUT", false},
      {"QUILLON_WORKER_NAME", false},
      {"QUILLON_WORKER_FETCH_VARIABLES", false},
      {"QUILLON_WORKER_STREAM", false},
      {"QUILLON_WORKER_LOOPS", false},
      {"QUILLON_METRICS_ADDR", false},
      {"QUILLON_METRICS_MAX_CONNECTIONS", false},
      {"QUILLON_METRICS_READ_TIMEOUT", false},
      {"QUILLON_METRICS_HEAD_TIMEOUT", false},
      {"QUILLON_JOB_LOG", false},
      {"QUILLON_SECRETS_DIR", false},
      {"QUILLON_API_CORE_HOST", false},
      {"QUILLON_API_EVENT_HOST", false},
      {"QUILLON_API_WARNING_HOST", false},
      {"QUILLON_API_DRIVER_HOST", false},
      {"QUILLON_API_GATEWAY_HOST", false},
      {"QUILLON_API_FLOW_HOST", false},
      {"QUILLON_API_PROJECT_HOST", false},
      {flow::kCredentialsDirVariable, false},
  };
  return kVariables;
}

CheckReport CheckConfig(const std::string& config_file) {
  Problems problems;
  CheckReport report;
  // out is a reference into the report, so every append below lands in report.effective.
  std::string& out = report.effective;

  config::Config c;
  out += "configuration file " + config_file + ", with the environment's overrides:\n";
  // A failed load still lets the environment and effective-settings sections run, so their
  // problems are reported too.
  if (Error err = config::Load({config_file}, &c)) {
    problems.Add(Error(config::LoadErrorText(err)));
    out += "(not loaded)\n";
  } else {
    auto json = config::ConfigJSON(c);  // Redis.Password masked
    out += json.ok() ? *json + "\n" : "(not printable: " + json.error().message() + ")\n";
    // A missing FlowTypeName is recorded even though the file loaded.
    if (c.FlowTypeName.empty()) problems.Add(Error(kNoJobTypeError));
    problems.Add(logger::CheckLogFile(LoggerOptions(c.Log)));
    problems.Add(redisdb::CheckAddresses(RedisConfig(c.Redis, 1)));
  }

  out += "\nenvironment:\n";
  std::set<std::string> known;
  for (const KnownVariable& v : KnownVariables()) {
    known.insert(v.name);
    // Only variables that are set and non-empty are listed; a secret one shows kMask instead of
    // its value.
    if (const char* value = Env(v.name)) out += std::string("  ") + v.name + "=" + (v.secret ? kMask : value) + "\n";
  }
  for (const std::string& name : OurVariables()) {
    // Every QUILLON_SECRET_ variable is masked. A name no reference can use is only a note,
    // because it does not stop the start.
    if (name.rfind(flow::kSecretEnvPrefix, 0) == 0) {
      const std::string secret = name.substr(flow::kSecretEnvPrefix.size());
      out += "  " + name + "=" + kMask + "\n";
      if (!flow::ValidSecretName(secret)) {
        report.notes.push_back(name + ": no reference can name the secret \"" + secret +
                               "\" (letters, digits, _ . - only)");
      }
    } else if (known.count(name) == 0) {
      report.notes.push_back(name + ": not a variable the service reads");
    }
  }

  out += "\neffective settings:\n";
  zeebe::ClientOptions gateway;
  gateway.gateway_address = c.Zeebe.GatewayAddress;
  gateway.use_plaintext = c.Zeebe.UsePlaintextConnection;
  // If the environment cannot be applied to the gateway options, the options are not checked
  // further and no gateway line is printed.
  if (Error err = zeebe::ApplyEnvironment(&gateway)) {
    problems.Add(err);
  } else {
    problems.Add(zeebe::CheckClientOptions(gateway));
    out += "  gateway: " + GatewayLine(gateway) + "\n";
  }
  zeebe::JobWorkerConfig worker;
  bool worker_set = false;
  if (Error err = zeebe::ApplyWorkerEnvironment(&worker, &worker_set)) {
    problems.Add(err);
  } else {
    out += "  worker: " + zeebe::DescribeWorkerSettings(worker) + "\n";
  }
  // Each following block parses one variable; on error problems.Ok records it and the line is
  // skipped.
  if (auto loops = JobLoopsFromEnv(Env("QUILLON_WORKER_LOOPS")); problems.Ok(loops)) {
    out += "  job loops: " + std::to_string(*loops) + "\n";
  }
  if (auto grace = ShutdownTimeout(Env("QUILLON_SHUTDOWN_TIMEOUT")); problems.Ok(grace)) {
    out += "  shutdown grace period: " + std::to_string(grace->count()) + " s\n";
  }
  if (auto body = bll::MaxResponseBodyFromEnv(Env("QUILLON_HTTP_MAX_RESPONSE_BODY")); problems.Ok(body)) {
    out += "  stored response body: at most " + std::to_string(*body) + " bytes\n";
  }
  if (auto observe = ObserveSettingsFromEnv(Env("QUILLON_METRICS_ADDR"), Env("QUILLON_JOB_LOG"));
      problems.Ok(observe)) {
    out += std::string("  monitoring listener: ") +
           (observe->address ? observe->address->host + ":" + std::to_string(observe->address->port) : "off") +
           ", job log: " + (observe->job_log ? "on" : "off") + "\n";
  }
  // The store comes from QUILLON_SECRETS_DIR, else from the credentials directory variable.
  // Without a directory only environment secrets are used.
  auto store = flow::SecretStore::FromEnvironment(Env(flow::kSecretsDirVariable), Env(flow::kCredentialsDirVariable));
  if (problems.Ok(store)) {
    out += "  secrets: " + ((*store)->dir().empty() ? "environment only" : CheckSecretFiles(**store, &problems)) + "\n";
  }
  // The problems are moved out last so that the ones found by CheckSecretFiles are included.
  report.problems = problems.Take();
  return report;
}

int PrintCheck(const CheckReport& report, std::ostream& out, std::ostream& err) {
  out << report.effective;
  // Notes come before problems on err, and neither affects the exit status except through the
  // problem count.
  for (const std::string& note : report.notes) err << "note: " << note << "\n";
  for (const std::string& problem : report.problems) err << "problem: " << problem << "\n";
  if (report.problems.empty()) {
    out << "configuration OK\n";
    // Both streams are flushed before returning so the report is written out before the caller
    // exits.
    out.flush();
    err.flush();
    return 0;
  }
  // One problem reads "1 problem"; three read "3 problems".
  err << report.problems.size() << (report.problems.size() == 1 ? " problem" : " problems")
      << " found: the service would not start\n";
  out.flush();
  err.flush();
  return 1;
}

}  // namespace quillon::app
