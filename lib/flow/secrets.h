// Secret references and the masking of their values.
//
// A configuration string may name a secret as "${#$secret.NAME}". NAME is
// read from the file NAME in the secrets directory (QUILLON_SECRETS_DIR, or
// else systemd's CREDENTIALS_DIRECTORY; one secret per file, one trailing
// "\n" or "\r\n" dropped: the layout of a mounted Kubernetes secret) or, when that file does not exist, from the
// environment variable QUILLON_SECRET_NAME (the name as written, dots and
// hyphens included). Names are [A-Za-z0-9_.-]+ other than "." and "..", so a
// reference can never leave the directory; symbolic links inside it are
// followed (Kubernetes mounts its files through them).
//
// Every value resolved for a job is remembered in the job's JobSecrets, and
// Mask() replaces each of them by "******" in any text the job lets out (log
// lines, the failure message), in every form the service writes it: as is,
// form-encoded (queries, token requests), backslash-escaped (quoted URLs and
// names in error texts) and JSON-escaped (values quoted as JSON). Flow puts
// one JobSecrets into the context of each job, also as the context's Masker
// (lib/common/mask.h), so that lower layers mask a text before they cut it;
// the task function finds it with SecretsOf(ctx).
//
// Thread-safe: SecretStore is immutable; JobSecrets guards its values.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/common/mask.h"
#include "lib/json/path.h"

namespace quillon::flow {

// The first component of a secret reference's body: "#$secret.NAME".
inline constexpr std::string_view kSecretMarker = "#$secret";
inline constexpr std::string_view kSecretEnvPrefix = "QUILLON_SECRET_";
inline constexpr char kSecretsDirVariable[] = "QUILLON_SECRETS_DIR";
// Where systemd puts a unit's credentials (LoadCredential=, SetCredential=).
inline constexpr char kCredentialsDirVariable[] = "CREDENTIALS_DIRECTORY";
// A secret file larger than this is refused (a secret is a password, a token
// or a key, not a data set).
inline constexpr size_t kMaxSecretBytes = size_t{64} << 10;
// What a secret value becomes in logs and failure messages.
inline constexpr std::string_view kMaskedText = "******";

// [A-Za-z0-9_.-]+, but neither "." nor "..".
bool ValidSecretName(std::string_view name);

// Where secrets come from: a directory (optional) and the environment.
class SecretStore {
 public:
  // The environment only.
  SecretStore() = default;

  // From the value of QUILLON_SECRETS_DIR: unset or empty gives the
  // environment only; anything else must be an existing directory, else the
  // error names the variable.
  static Result<std::shared_ptr<const SecretStore>> FromDirectory(const char* dir);
  // From the values of QUILLON_SECRETS_DIR and CREDENTIALS_DIRECTORY: the
  // first that is set and not empty names the directory, which must exist;
  // the error names the variable. Neither: the environment only.
  static Result<std::shared_ptr<const SecretStore>> FromEnvironment(const char* secrets_dir,
                                                                    const char* credentials_dir);

  // The value of the secret name. Errors name the secret, never a value:
  // an invalid name, a file that is not a regular file, is larger than
  // kMaxSecretBytes or cannot be read, or neither file nor variable exists.
  Result<std::string> Read(std::string_view name) const;

  const std::string& dir() const { return dir_; }
  // The variable that named dir().
  const std::string& source() const { return source_; }

 private:
  static Result<std::shared_ptr<const SecretStore>> FromVariable(const char* variable, const char* dir);

  std::string dir_;     // empty: environment only
  std::string source_;  // the variable dir_ came from
};

// The secret values one job has resolved. Thread-safe.
class JobSecrets : public Masker {
 public:
  // store null: the environment only.
  explicit JobSecrets(std::shared_ptr<const SecretStore> store = nullptr) : store_(std::move(store)) {}

  // Reads the secret (once per job) and remembers its value for Mask.
  Result<std::string> Resolve(std::string_view name);
  // Resolves every secret that text (a configuration, before decoding)
  // references, so that their values are masked from the first log line of
  // the job on; errors are left for the expansion to report.
  void Preload(std::string_view text);
  // Remembers a value that must not be shown either (a fetched token, the
  // base64 of basic credentials).
  void Add(std::string_view value);
  // text with every remembered value, in the forms it takes in error texts
  // (as is, form-encoded, backslash-escaped, JSON-escaped), replaced by
  // kMaskedText. Occurrences that overlap become one kMaskedText, so that no
  // byte of any of them is left. Empty values are not masked.
  std::string Mask(std::string_view text) const override;
  // Mask for the start of a longer text: its last LongestForm() - 1 bytes,
  // where a value may begin that goes on past the end, are left out (unless
  // masked).
  std::string MaskStart(std::string_view text) const override;
  size_t LongestForm() const override;

 private:
  std::string Masked(std::string_view text, bool whole) const;

  std::shared_ptr<const SecretStore> store_;
  mutable std::mutex mu_;
  std::vector<std::string> values_;                           // guarded by mu_; longest first
  std::map<std::string, std::string, std::less<>> resolved_;  // guarded by mu_; name -> value
};

// A child of ctx whose jobs read their secrets from store.
Context WithSecretStore(const Context& ctx, std::shared_ptr<const SecretStore> store);
// The store set by WithSecretStore, or null (the environment only).
std::shared_ptr<const SecretStore> SecretStoreOf(const Context& ctx);

// A child of ctx that carries one job's secrets (also as its Masker).
Context WithSecrets(const Context& ctx, std::shared_ptr<JobSecrets> secrets);
// The job's secrets, or null outside a job.
JobSecrets* SecretsOf(const Context& ctx);
// text masked with the job's secrets (unchanged outside a job).
std::string Mask(const Context& ctx, std::string_view text);

// The NAME of a reference body "#$secret.NAME"; false for any other body.
bool SecretReferenceName(std::string_view body, std::string_view* name);
// Resolves a secret reference body as a string result (the job's secrets
// remember the value). Errors: "密钥名称不合法 [...]", "密钥 [NAME] 未找到 ...",
// "密钥 [NAME] 读取错误: ...".
Result<json::LookupResult> SecretReference(const Context& ctx, std::string_view name);

}  // namespace quillon::flow
