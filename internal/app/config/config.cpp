#include "internal/app/config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "internal/app/config/convert.h"
#include "internal/app/config/tree.h"
#include "lib/common/ascii.h"
#include "lib/common/sys.h"
#include "lib/format/format.h"
#include "lib/json/json.h"

namespace quillon::app::config {

Config C;

namespace {

// Extensions tried for the configuration name, in this order, before the
// bare name.
constexpr const char* kSearchExts[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                       "prop", "hcl",  "dotenv", "env", "ini"};

// Lexical clean-up of an absolute path: no ".", "..", or repeated "/".
std::string CleanAbs(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (auto p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}

std::string AbsDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '/') return CleanAbs(dir);
  std::string cwd;
  if (char* wd = ::getcwd(nullptr, 0)) {
    cwd = wd;
    std::free(wd);
  }
  return CleanAbs(cwd + "/" + dir);
}

std::string JoinPath(const std::string& dir, const std::string& file) {
  return dir == "/" ? "/" + file : dir + "/" + file;
}

// The search takes the first name that exists, whatever it is; reading then
// refuses anything but a regular file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error ReadFile(const std::string& path, std::string* out) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type is
  // checked on the open descriptor, so nothing can be swapped in between.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) {
    return Error(format::Format("read %s: %s, not a regular configuration file", path, FileKind(st.st_mode)));
  }
  const std::string too_large = format::Format("read %s: the file is larger than the %d MiB configuration limit", path,
                                               static_cast<int64_t>(kMaxConfigBytes >> 20));
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return Error(too_large);
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out->size() + static_cast<size_t>(n) > kMaxConfigBytes) return Error(too_large);
    out->append(buf, static_cast<size_t>(n));
  }
  return Error();
}

// ---- the records ----
//
// Each record is declared once, by the Describe overload below: its keys in
// field order, each with the member it fills and prints. The decoder and the
// printer are visitors that walk these declarations; a visitor is called as
// v(key, member), or v(key, member, Secret{}) for a text printed masked.

// A text printed as kPasswordMask when it is not empty.
struct Secret {};

template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

template <class V, RecordOf<quillon::config::Log> R>
void Describe(V& v, R& r) {
  v("Level", r.Level);
  v("Format", r.Format);
  v("Output", r.Output);
  v("OutputFile", r.OutputFile);
  v("EnableHook", r.EnableHook);
  v("HookLevels", r.HookLevels);
  v("Hook", r.Hook.value);
  v("HookMaxThread", r.HookMaxThread);
  v("HookMaxBuffer", r.HookMaxBuffer);
}

template <class V, RecordOf<quillon::config::Zeebe> R>
void Describe(V& v, R& r) {
  v("GatewayAddress", r.GatewayAddress);
  v("UsePlaintextConnection", r.UsePlaintextConnection);
}

template <class V, RecordOf<quillon::config::Redis> R>
void Describe(V& v, R& r) {
  v("Type", r.Type);
  v("Addrs", r.Addrs);
  v("Password", r.Password, Secret{});
  v("PoolSize", r.PoolSize);
}

template <class V, RecordOf<quillon::api::Config> R>
void Describe(V& v, R& r) {
  v("Schema", r.Schema);
  v("Host", r.Host);
  v("Timeout", r.Timeout);
}

template <class V, RecordOf<Config> R>
void Describe(V& v, R& r) {
  v("RunMode", r.RunMode);
  v("PrintConfig", r.PrintConfig);
  v("FlowTypeName", r.FlowTypeName);
  v("Log", r.Log);
  v("Zeebe", r.Zeebe);
  v("Redis", r.Redis);
  v("API", r.API);
}

// The value types a field may have; everything else is a record.
template <class T>
concept Scalar = std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, std::optional<std::vector<std::string>>>;

// Decodes the key tree into the records, collecting every failure.
class Decoder {
 public:
  void Decode(const Node& n, const std::string& name, std::string* out) { Keep(ToString(n, name, out)); }
  void Decode(const Node& n, const std::string& name, int64_t* out) { Keep(ToInt(n, name, out)); }
  void Decode(const Node& n, const std::string& name, bool* out) { Keep(ToBool(n, name, out)); }
  void Decode(const Node& n, const std::string& name, std::optional<std::vector<std::string>>* out) {
    Keep(ToStringList(n, name, out));
  }
  // A record takes a section, in which a missing key leaves its field as it
  // is; null leaves the whole record as it is.
  template <class R>
  void Decode(const Node& n, const std::string& name, R* out) {
    if (n.kind != Node::Kind::kMap) {
      if (n.kind != Node::Kind::kNull) {
        errors_.push_back(format::Format("'%s' expected a map, got '%s'", name, KindName(n)));
      }
      return;
    }
    auto field = [&](std::string_view key, auto& member, auto... /*print options*/) {
      const Node* v = n.Find(ToLowerAscii(key));
      if (v != nullptr) Decode(*v, name.empty() ? std::string(key) : name + "." + std::string(key), &member);
    };
    Describe(field, *out);
  }

  Error Finish() const {
    if (errors_.empty()) return Error();
    if (errors_.size() == 1) return Error(errors_[0], kDecodeError);
    std::string msg = format::Format("%d error(s) decoding:", static_cast<int64_t>(errors_.size()));
    for (const auto& e : errors_) msg += " * " + e;
    return Error(std::move(msg), kDecodeError);
  }

 private:
  void Keep(const Error& err) {
    if (err) errors_.push_back(err.message());
  }

  std::vector<std::string> errors_;
};

// Appends a record as compact JSON: fields in declaration order, keys as
// declared.
template <class R>
Error PrintRecord(std::string& out, const R& record);

template <class T>
Error PrintValue(std::string& out, const T& value) {
  if constexpr (Scalar<T>) {
    Result<std::string> text = json::Marshal(value);
    if (!text) return text.error();
    out += *text;
    return Error();
  } else {
    return PrintRecord(out, value);
  }
}

Error PrintValue(std::string& out, const std::string& value, Secret) {
  return PrintValue(out, value.empty() ? value : std::string(kPasswordMask));
}

template <class R>
Error PrintRecord(std::string& out, const R& record) {
  Error err;
  bool first = true;
  out.push_back('{');
  auto field = [&](std::string_view key, const auto& member, auto... options) {
    if (err) return;
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, key);
    out.push_back(':');
    err = PrintValue(out, member, options...);
  };
  Describe(field, record);
  out.push_back('}');
  return err;
}

void Fatal(std::string_view prefix, const Error& err) {
  std::fflush(stdout);
  StderrLine(std::string(prefix) + " " + err.message());
  std::_Exit(1);
}

}  // namespace

Error Load(const std::vector<std::string>& fpaths, Config* out) {
  std::string name = "config";
  std::string format = "env";
  std::vector<std::string> dirs;
  for (const std::string& path : fpaths) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    std::string base = dot == std::string::npos ? file : file.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
    if (!base.empty()) name = base;
    if (!ext.empty()) format = ext;
    if (!dir.empty()) {
      std::string abs = AbsDir(dir);
      if (std::find(dirs.begin(), dirs.end(), abs) == dirs.end()) dirs.push_back(abs);
    }
  }

  std::string found;
  for (const std::string& dir : dirs) {
    for (const char* ext : kSearchExts) {
      std::string candidate = JoinPath(dir, name + "." + ext);
      if (Exists(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty() && Exists(JoinPath(dir, name))) found = JoinPath(dir, name);
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    for (size_t i = 0; i < dirs.size(); ++i) list += (i > 0 ? " " : "") + dirs[i];
    list += "]";
    return Error(format::Format("Config File %q Not Found in %q", name, list), kReadError);
  }
  if (!SupportedFormat(format)) return Error(format::Format("Unsupported Config Type %q", format), kReadError);

  std::string text;
  if (Error err = ReadFile(found, &text)) return Error(err.message(), kReadError);
  Node root;
  if (Error err = Parse(format, text, &root)) return Error("While parsing config: " + err.message(), kReadError);

  // Only keys the file holds can be overridden; an empty variable counts as unset.
  ForEachLeaf(&root, [](const std::string& path, Node* value) {
    const char* env = std::getenv(ToUpperAscii(path).c_str());
    if (env != nullptr && *env != '\0') *value = Node::String(env);
  });

  Decoder d;
  d.Decode(root, "", out);
  return d.Finish();
}

void MustLoad(const std::vector<std::string>& fpaths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Error err = Load(fpaths, &C);
    if (!err) return;
    if (err.Is(kDecodeError)) Fatal("unable to decode into struct: ", err);
    Fatal("Fatal error config file: ", err);
  });
}

Result<std::string> ConfigJSON(const Config& c) {
  std::string compact;
  if (Error err = PrintRecord(compact, c)) return err;
  return json::IndentCompact(compact, 1);
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  Result<std::string> text = ConfigJSON(C);
  if (!text) {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  } else {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

bool IsDebugMode(const Config& c) { return c.RunMode == "debug"; }

}  // namespace quillon::app::config
