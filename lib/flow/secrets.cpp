/*
 * Resolves secret references for jobs and masks their values in text. SecretStore reads a named
 * secret from a file of that name in a directory, else from an environment variable made of
 * kSecretEnvPrefix and the name. JobSecrets caches each resolved value and keeps it in several
 * encoded forms, longest first, and Masked replaces them wherever they appear. The context helpers
 * attach the store and a job's secrets, the latter also as the context's masker, so that
 * SecretReference and Mask find them.
 */
#include "lib/flow/secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "lib/common/text.h"
#include "lib/flow/template.h"
#include "lib/json/json.h"

namespace quillon::flow {
namespace {

// Context keys: addresses private to this file.
const char kStoreKey = 0;
// Each key is a distinct object, so their addresses differ although both hold 0.
const char kSecretsKey = 0;

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// Form encoding as the HTTP task writes query parameters and token requests:
// a secret may reach a URL in an error text in this form.
std::string FormEncoded(std::string_view s) {
  // Unreserved bytes are kept, a space becomes + and any other byte becomes %XX: "a b/" gives
  // "a+b%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The form in which the HTTP client quotes a URL in its error texts.
std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The form in which a value quoted as JSON appears (the shared encoder:
// control bytes, <, > and & as \u escapes), without the quotes.
std::string JsonEscaped(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  // The encoder's surrounding quotes are dropped, so the form also matches inside a longer JSON
  // string.
  return out.substr(1, out.size() - 2);
}

struct FdCloser {
  int fd;
  // Closes on every return path of the reader; a failed open leaves -1 and nothing to close.
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Error ReadError(std::string_view name, std::string_view reason) {
  return Error("密钥 [" + std::string(name) + "] 读取错误: " + std::string(reason));
}

// Reads dir/name. found is false when the file does not exist.
Result<std::string> ReadSecretFile(const std::string& dir, std::string_view name, bool* found) {
  *found = false;
  const std::string path = dir + "/" + std::string(name);
  // Non-blocking so that a FIFO planted in the directory cannot hold the job.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) {
    // A missing file is not an error, which lets the caller fall back to the environment.
    if (errno == ENOENT) return std::string();
    return ReadError(name, std::strerror(errno));
  }
  *found = true;
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return ReadError(name, std::strerror(errno));
  // Directories, devices and FIFOs are refused after the open, before any read.
  if (!S_ISREG(st.st_mode)) return ReadError(name, "not a regular file");
  if (st.st_size > static_cast<off_t>(kMaxSecretBytes)) {
    return ReadError(name, "larger than " + std::to_string(kMaxSecretBytes) + " bytes");
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadError(name, std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow after fstat.
    if (text.size() > kMaxSecretBytes) {
      return ReadError(name, "larger than " + std::to_string(kMaxSecretBytes) + " bytes");
    }
  }
  return text;
}

// One trailing line end, as editors and `kubectl create secret --from-file` leave it.
void DropLineEnd(std::string* s) {
  // Only one line end goes: "abc\r\n" gives "abc", "abc\n\n" gives "abc\n", and a lone "\r" is
  // kept.
  if (!s->empty() && s->back() == '\n') {
    s->pop_back();
    if (!s->empty() && s->back() == '\r') s->pop_back();
  }
}

}  // namespace

bool ValidSecretName(std::string_view name) {
  // Since '/' is not a name character and . and .. are refused, a name joined to the directory
  // names one entry in it, never the directory itself or its parent.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), NameChar);
}

Result<std::shared_ptr<const SecretStore>> SecretStore::FromDirectory(const char* dir) {
  return FromVariable(kSecretsDirVariable, dir);
}

Result<std::shared_ptr<const SecretStore>> SecretStore::FromEnvironment(const char* secrets_dir,
                                                                        const char* credentials_dir) {
  // A non-empty secrets directory wins; otherwise the credentials directory is used, and when
  // neither is set the store is empty.
  if (secrets_dir != nullptr && *secrets_dir != '\0') return FromVariable(kSecretsDirVariable, secrets_dir);
  return FromVariable(kCredentialsDirVariable, credentials_dir);
}

Result<std::shared_ptr<const SecretStore>> SecretStore::FromVariable(const char* variable, const char* dir) {
  auto store = std::make_shared<SecretStore>();
  // A store without a directory reads only the environment.
  if (dir == nullptr || *dir == '\0') return std::shared_ptr<const SecretStore>(std::move(store));
  struct stat st;
  if (::stat(dir, &st) != 0) {
    return Error(std::string(variable) + ": " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Error(std::string(variable) + ": " + dir + ": not a directory");
  store->dir_ = dir;
  store->source_ = variable;
  while (store->dir_.size() > 1 && store->dir_.back() == '/') store->dir_.pop_back();
  return std::shared_ptr<const SecretStore>(std::move(store));
}

Result<std::string> SecretStore::Read(std::string_view name) const {
  if (!ValidSecretName(name)) {
    return Error("密钥名称不合法 [" + CutText(name, 256) + "]: 只允许字母、数字和 _ . -");
  }
  if (!dir_.empty()) {
    bool found = false;
    Result<std::string> text = ReadSecretFile(dir_, name, &found);
    if (!text.ok()) return text.error();
    // Only a file's value loses its line end; an environment value is returned as it stands.
    if (found) {
      std::string value = std::move(text).value();
      DropLineEnd(&value);
      return value;
    }
  }
  const std::string env_name = std::string(kSecretEnvPrefix) + std::string(name);
  if (const char* value = std::getenv(env_name.c_str()); value != nullptr) return std::string(value);
  std::string where = dir_.empty() ? std::string() : source_ + " 中无此文件, ";
  return Error("密钥 [" + std::string(name) + "] 未找到 (" + where + "无环境变量 " + env_name + ")");
}

Result<std::string> JobSecrets::Resolve(std::string_view name) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock is not held during the read, so masking on other threads does not wait on a file; a
    // failed read is not cached and is tried again the next time.
    if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
  }
  Result<std::string> value = store_ ? store_->Read(name) : SecretStore().Read(name);
  if (!value.ok()) return value;
  // The value joins the masked forms before it is cached and returned, so by the time any caller
  // holds it, it is masked.
  Add(*value);
  std::lock_guard<std::mutex> lock(mu_);
  resolved_.emplace(std::string(name), *value);
  return value;
}

void JobSecrets::Preload(std::string_view text) {
  for (const auto& m : Reg.FindAll(text)) {
    std::string_view name;
    // A failed read is dropped here; since nothing is cached, a later Resolve of the name reads
    // again.
    if (SecretReferenceName(TrimSymbol(text.substr(m.pos, m.len)), &name)) (void)Resolve(name);
  }
}

void JobSecrets::Add(std::string_view value) {
  // An empty form would match at every offset and mask the whole text.
  if (value.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The raw value and the forms in which it may appear in form-encoded URLs, in the HTTP client's
  // error texts and in JSON; a form already kept is not added again.
  for (std::string form : {std::string(value), FormEncoded(value), Escaped(value), JsonEscaped(value)}) {
    if (std::find(values_.begin(), values_.end(), form) != values_.end()) continue;
    values_.push_back(std::move(form));
  }
  // Sorted longest first, so values_.front() is the longest form, which Masked and LongestForm
  // rely on; forms of equal length keep their order.
  std::stable_sort(values_.begin(), values_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string JobSecrets::Mask(std::string_view text) const { return Masked(text, true); }

std::string JobSecrets::MaskStart(std::string_view text) const { return Masked(text, false); }

size_t JobSecrets::LongestForm() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.empty() ? 0 : values_.front().size();
}

std::string JobSecrets::Masked(std::string_view text, bool whole) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (values_.empty()) return std::string(text);
  // Where a value may begin that the text cuts off: left out of a text's start.
  size_t shown_end = text.size();
  // For a text's start, the last (longest form - 1) bytes are left out, since a value may begin
  // there and be cut off: with 20 bytes and a longest form of 6, bytes 15 to 19 are dropped. A
  // text shorter than the longest form shows nothing.
  if (!whole) shown_end = text.size() >= values_.front().size() ? text.size() - (values_.front().size() - 1) : 0;
  // Every occurrence of every form, overlapping ones included; one mask per
  // run of overlapping occurrences.
  std::vector<std::pair<size_t, size_t>> spans;  // [begin, end)
  for (const std::string& value : values_) {
    for (size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
      spans.emplace_back(at, at + value.size());
    }
  }
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;  // the first byte not yet written
  // Only spans that start before shown_end are written. Overlapping spans merge, so [2,6) and
  // [4,9) become one mask over [2,9), and a span that runs past shown_end ends the output at its
  // mask.
  for (size_t i = 0; i < spans.size() && spans[i].first < shown_end;) {
    const size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(pos, begin - pos)).append(kMaskedText);
    pos = end;
  }
  if (pos < shown_end) out.append(text.substr(pos, shown_end - pos));
  return out;
}

Context WithSecretStore(const Context& ctx, std::shared_ptr<const SecretStore> store) {
  return ctx.WithValue(&kStoreKey, std::move(store));
}

std::shared_ptr<const SecretStore> SecretStoreOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kStoreKey);
  if (v == nullptr) return nullptr;
  const auto* store = std::any_cast<std::shared_ptr<const SecretStore>>(v);
  return store != nullptr ? *store : nullptr;
}

Context WithSecrets(const Context& ctx, std::shared_ptr<JobSecrets> secrets) {
  // The secrets also become the context's masker, so masking done through the context, such as
  // MaskedCut, hides them too.
  const Context masked = WithMasker(ctx, secrets);
  return masked.WithValue(&kSecretsKey, std::move(secrets));
}

JobSecrets* SecretsOf(const Context& ctx) {
  const std::any* v = ctx.Value(&kSecretsKey);
  if (v == nullptr) return nullptr;
  const auto* secrets = std::any_cast<std::shared_ptr<JobSecrets>>(v);
  return secrets != nullptr ? secrets->get() : nullptr;
}

std::string Mask(const Context& ctx, std::string_view text) {
  const JobSecrets* secrets = SecretsOf(ctx);
  return secrets != nullptr ? secrets->Mask(text) : std::string(text);
}

bool SecretReferenceName(std::string_view body, std::string_view* name) {
  if (body.substr(0, kSecretMarker.size()) != kSecretMarker) return false;
  body.remove_prefix(kSecretMarker.size());
  // "#$secret" alone is a reference without a name (refused by the name rule).
  if (!body.empty() && body.front() != '.') return false;
  *name = body.empty() ? body : body.substr(1);
  return true;
}

Result<json::LookupResult> SecretReference(const Context& ctx, std::string_view name) {
  JobSecrets* secrets = SecretsOf(ctx);
  // Outside a job nothing would mask the value; callers there are tests and tools.
  Result<std::string> value =
      secrets != nullptr ? secrets->Resolve(name) : JobSecrets(SecretStoreOf(ctx)).Resolve(name);
  if (!value.ok()) return value.error();
  json::LookupResult r;
  // raw holds the value JSON-encoded, and str holds the value itself.
  r.kind = json::Kind::kString;
  Result<std::string> raw = json::Marshal(json::Value(*value));
  if (!raw.ok()) return raw.error();
  r.raw = std::move(raw).value();
  r.str = std::move(value).value();
  return r;
}

}  // namespace quillon::flow
