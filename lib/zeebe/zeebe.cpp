#include "lib/zeebe/zeebe.h"

#include <grpc/support/log.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "lib/zeebe/client_options.h"
#include "lib/zeebe/grpc_client.h"
#include "lib/zeebe/internal/backoff.h"

namespace quillon::zeebe {
namespace {

// gRPC repeats some errors on every reconnection attempt (a failed TLS
// handshake about once a second while the gateway is unreachable). Each call
// site's warnings are throttled like the activation failure reports.
class GrpcWarningThrottle {
 public:
  // True when a warning from file:line is due; *suppressed: held back since.
  bool Due(const char* file, int line, int64_t* suppressed) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sites_.try_emplace({file != nullptr ? file : "", line}, internal::kReportInterval).first;
    return it->second.Due(std::chrono::steady_clock::now(), suppressed);
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, int>, internal::ReportThrottle> sites_;  // guarded by mu_
};

// gRPC's own diagnostics (a failed handshake, a refused connection) go
// through the service's logger: its errors as warnings, the rest as debug.
void RouteGrpcLog(gpr_log_func_args* args) {
  const bool warning = args->severity == GPR_LOG_SEVERITY_ERROR;
  const uint32_t level = warning ? logger::kWarnLevel : logger::kDebugLevel;
  if (!logger::Enabled(level)) return;
  std::string msg = CutText(std::string("grpc: ") + (args->message != nullptr ? args->message : ""));
  if (warning) {
    static auto* throttle = new GrpcWarningThrottle();  // gRPC may log while the process exits
    int64_t suppressed = 0;
    if (!throttle->Due(args->file, args->line, &suppressed)) return;
    if (suppressed > 0) msg += " (" + std::to_string(suppressed) + " more since the last report)";
  }
  logger::LogPlain(level, msg);
}

}  // namespace

Error NewZeebe(ClientOptions opts, std::shared_ptr<Client>* client, std::function<void()>* cleanup) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { gpr_set_log_function(RouteGrpcLog); });
  if (Error err = ApplyEnvironment(&opts)) return err;
  auto created = NewClient(std::move(opts));
  if (!created.ok()) return created.error();
  std::shared_ptr<Client> zb = std::move(*created);
  *client = zb;
  *cleanup = [zb] {
    if (Error err = zb->Close()) logger::Errorf("zb close error: %s", err);
  };
  return Error();
}

size_t CompleteJobRequestSize(int64_t job_key, size_t variables_bytes) {
  // Protocol buffers: each field that is set is a one-byte tag, then a
  // varint (jobKey, as its 64-bit two's complement) or a varint length and
  // the bytes (variables).
  auto varint = [](uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  };
  size_t size = 0;
  if (job_key != 0) size += 1 + varint(static_cast<uint64_t>(job_key));
  if (variables_bytes > 0) size += 1 + varint(variables_bytes) + variables_bytes;
  return size;
}

namespace {

// Retries come from the engine and are never this low; still, no overflow.
int32_t RetriesLeft(const ActivatedJob& job) { return job.retries > INT32_MIN ? job.retries - 1 : job.retries; }

// A job command's error with the command and the job in front.
Error CommandError(const char* what, int64_t key, const Error& err) {
  if (!err) return Error();
  return Error(std::string(what) + " " + std::to_string(key) + ": " + err.message());
}

}  // namespace

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message) {
  return FailJob(ctx, client, job, message, std::chrono::milliseconds(0));
}

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
              std::chrono::milliseconds retry_backoff) {
  const int32_t retries = RetriesLeft(job);
  return CommandError("fail job", job.key,
                      retry_backoff.count() > 0
                          ? client.FailJobWithBackoff(ctx, job.key, retries, std::string(message), retry_backoff)
                          : client.FailJob(ctx, job.key, retries, std::string(message)));
}

void FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
             std::chrono::milliseconds retry_backoff, CommandDone done) {
  const int32_t retries = RetriesLeft(job);
  CommandDone wrapped = [key = job.key, done = std::move(done)](Error err) {
    done(CommandError("fail job", key, err));
  };
  if (retry_backoff.count() > 0) {
    client.FailJobWithBackoff(ctx, job.key, retries, std::string(message), retry_backoff, std::move(wrapped));
  } else {
    client.FailJob(ctx, job.key, retries, std::string(message), std::move(wrapped));
  }
}

Error ThrowError(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view code,
                 std::string_view message, std::string variables_json) {
  return CommandError(
      "throw error", job.key,
      client.ThrowError(ctx, job.key, std::string(code), std::string(message), std::move(variables_json)));
}

void ThrowError(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view code,
                std::string_view message, std::string variables_json, CommandDone done) {
  client.ThrowError(
      ctx, job.key, std::string(code), std::string(message), std::move(variables_json),
      [key = job.key, done = std::move(done)](Error err) { done(CommandError("throw error", key, err)); });
}

}  // namespace quillon::zeebe
