#include "lib/zeebe/zeebe.h"

#include <grpc/support/log.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "lib/common/text.h"
#include "lib/logger/logger.h"
#include "lib/zeebe/client_options.h"
#include "lib/zeebe/grpc_client.h"

namespace quillon::zeebe {
namespace {

// gRPC's own diagnostics (a failed handshake, a refused connection) go
// through the service's logger: its errors as warnings, the rest as debug.
void RouteGrpcLog(gpr_log_func_args* args) {
  const uint32_t level = args->severity == GPR_LOG_SEVERITY_ERROR ? logger::kWarnLevel : logger::kDebugLevel;
  if (!logger::Enabled(level)) return;
  logger::LogPlain(level, CutText(std::string("grpc: ") + (args->message != nullptr ? args->message : "")));
}

}  // namespace

Error NewZeebe(config::Zeebe cfg, std::shared_ptr<Client>* client, std::function<void()>* cleanup) {
  static std::once_flag log_routed;
  std::call_once(log_routed, [] { gpr_set_log_function(RouteGrpcLog); });
  ClientOptions opts;
  opts.gateway_address = std::move(cfg.GatewayAddress);
  opts.use_plaintext = cfg.UsePlaintextConnection;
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

namespace {

// Retries come from the engine and are never this low; still, no overflow.
int32_t RetriesLeft(const ActivatedJob& job) { return job.retries > INT32_MIN ? job.retries - 1 : job.retries; }

Error FailJobError(int64_t key, const Error& err) {
  if (!err) return Error();
  return Error("fail job " + std::to_string(key) + ": " + err.message());
}

}  // namespace

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message) {
  return FailJob(ctx, client, job, message, std::chrono::milliseconds(0));
}

Error FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
              std::chrono::milliseconds retry_backoff) {
  const int32_t retries = RetriesLeft(job);
  return FailJobError(job.key,
                      retry_backoff.count() > 0
                          ? client.FailJobWithBackoff(ctx, job.key, retries, std::string(message), retry_backoff)
                          : client.FailJob(ctx, job.key, retries, std::string(message)));
}

void FailJob(const Context& ctx, JobClient& client, const ActivatedJob& job, std::string_view message,
             std::chrono::milliseconds retry_backoff, CommandDone done) {
  const int32_t retries = RetriesLeft(job);
  CommandDone wrapped = [key = job.key, done = std::move(done)](Error err) { done(FailJobError(key, err)); };
  if (retry_backoff.count() > 0) {
    client.FailJobWithBackoff(ctx, job.key, retries, std::string(message), retry_backoff, std::move(wrapped));
  } else {
    client.FailJob(ctx, job.key, retries, std::string(message), std::move(wrapped));
  }
}

}  // namespace quillon::zeebe
