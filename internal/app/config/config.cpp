/*
 * Loads the service configuration. Load turns the given paths into a configuration name, a format
 * and a list of search directories, finds the first existing candidate file, reads it under type
 * and size checks, parses it into a Node tree, lets environment variables replace leaf values and
 * decodes the tree into a Config. Each record is described once by a compile-time field table, and
 * both the Decoder and PrintValue walk it, so a field added to a table is both decoded and
 * printed. MustLoad runs Load once per process into the global C and exits on failure; ConfigJSON
 * and PrintWithJSON render a configuration as JSON with secret fields masked.
 */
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
#include <tuple>
#include <type_traits>

#include "internal/app/config/convert.h"
#include "internal/app/config/tree.h"
#include "lib/common/ascii.h"
#include "lib/common/sys.h"
#include "lib/format/format.h"
#include "lib/json/json.h"

namespace quillon::app::config {

// Default-constructed global; in this file, the call_once in MustLoad is its only writer.
Config C;

namespace {

// Extensions tried for the configuration name, in this order, before the
// bare name.
constexpr const char* kSearchExts[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                       "prop", "hcl",  "dotenv", "env", "ini"};

// Lexical clean-up of an absolute path: no ".", "..", or repeated "/".
std::string CleanAbs(std::string_view path) {
  // Splits on '/' and keeps a stack of parts: ".." pops one part but never goes above the root,
  // and "." and the empty parts that come from "//" or a trailing '/' are dropped. Example:
  // "/a/./b//../c/" keeps a and c and returns "/a/c".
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
  // When no parts are left, as for "/" or "/..", the result is the root.
  return out.empty() ? "/" : out;
}

// A relative directory is resolved against the working directory. getcwd(nullptr, 0) allocates the
// buffer, which is freed here. If getcwd fails, cwd stays empty and the directory is taken from
// the root.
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
  // CleanAbs returns the root as "/", so this avoids a doubled slash.
  return dir == "/" ? "/" + file : dir + "/" + file;
}

// The search takes the first name that exists, whatever it is; reading then
// refuses anything but a regular file.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Only reached for non-regular files; it names the kind in the refusal message.
const char* FileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Owns one descriptor and closes it on every return path of ReadFile; copying is deleted so the
// descriptor is closed exactly once.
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
  // Fd skips closing a negative descriptor, so returning here is fine.
  if (fd.get() < 0) return Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error("stat " + path + ": " + ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) {
    return Error(format::Format("read %s: %s, not a regular configuration file", path, FileKind(st.st_mode)));
  }
  // Built once because two checks use it: the size reported by fstat and the bytes actually read.
  const std::string too_large = format::Format("read %s: the file is larger than the %d MiB configuration limit", path,
                                               static_cast<int64_t>(kMaxConfigBytes >> 20));
  // Checked before reserve, so an oversized file is refused without allocating for it.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) return Error(too_large);
  out->reserve(static_cast<size_t>(st.st_size));
  char buf[8192];
  // Reads in 8 KiB chunks until read returns 0. A read interrupted by a signal (EINTR) is retried,
  // and any other failure ends the load.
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
// Each record is declared once, by its field table kFields<R>: the keys in
// field order (a key is also the printed name), each with its member. The
// decoder and the printer both walk these tables. A LogHook member is a text
// to both: it decodes into and prints from its value.

template <class R, class M>
struct FieldOf {
  // The printed name as written; the Decoder lower-cases it for lookup because tree keys are
  // stored lower-case.
  std::string_view key;
  M R::*member;
  bool secret;  // printed as kPasswordMask when not empty
};

// A plain field; the kind of member is deduced from the member pointer.
template <class R, class M>
constexpr FieldOf<R, M> Field(std::string_view key, M R::*member) {
  return {key, member, false};
}
// Only std::string members can be secret, which matches the printer's string-only mask check.
template <class R>
constexpr FieldOf<R, std::string> SecretField(std::string_view key, std::string R::*member) {
  return {key, member, true};
}

// The primary template marks a type as not a record; Record tests for the null pointer type.
template <class R>
constexpr auto kFields = nullptr;  // not a record
// Table order is the order fields are printed in ConfigJSON.
template <>
constexpr auto kFields<Config> = std::make_tuple(Field("RunMode", &Config::RunMode),
                                                 Field("PrintConfig", &Config::PrintConfig),
                                                 Field("FlowTypeName", &Config::FlowTypeName),
                                                 Field("Log", &Config::Log), Field("Zeebe", &Config::Zeebe),
                                                 Field("Redis", &Config::Redis), Field("API", &Config::API));
template <>
constexpr auto kFields<Log> = std::make_tuple(Field("Level", &Log::Level), Field("Format", &Log::Format),
                                              Field("Output", &Log::Output), Field("OutputFile", &Log::OutputFile),
                                              Field("EnableHook", &Log::EnableHook),
                                              Field("HookLevels", &Log::HookLevels), Field("Hook", &Log::Hook),
                                              Field("HookMaxThread", &Log::HookMaxThread),
                                              Field("HookMaxBuffer", &Log::HookMaxBuffer));
template <>
constexpr auto kFields<Zeebe> = std::make_tuple(Field("GatewayAddress", &Zeebe::GatewayAddress),
                                                Field("UsePlaintextConnection", &Zeebe::UsePlaintextConnection));
template <>
constexpr auto kFields<Redis> = std::make_tuple(Field("Type", &Redis::Type), Field("Addrs", &Redis::Addrs),
                                                SecretField("Password", &Redis::Password),
                                                Field("PoolSize", &Redis::PoolSize));
template <>
constexpr auto kFields<API> = std::make_tuple(Field("Schema", &API::Schema), Field("Host", &API::Host),
                                              Field("Timeout", &API::Timeout));

// True only for types with a kFields specialization; this routes a Decode or PrintValue call to
// the record overload.
template <class T>
concept Record = !std::is_null_pointer_v<std::remove_cv_t<decltype(kFields<T>)>>;

// Calls fn(field, member) for each field of the record, in table order.
template <class R, class Fn>
void ForEachField(R& record, Fn fn) {
  // std::apply unpacks the table tuple and a comma fold calls fn once per field in order.
  // remove_const lets a const record use the same table, and the member reference keeps the
  // record's constness.
  std::apply([&](const auto&... f) { (fn(f, record.*(f.member)), ...); }, kFields<std::remove_const_t<R>>);
}

// Decodes the key tree into the records, collecting every failure.
class Decoder {
 public:
  // Leaf conversions record their failure through Keep and return, so one bad field does not stop
  // the others from being decoded.
  void Decode(const Node& n, const std::string& name, std::string* out) { Keep(ToString(n, name, out)); }
  void Decode(const Node& n, const std::string& name, int64_t* out) { Keep(ToInt(n, name, out)); }
  void Decode(const Node& n, const std::string& name, bool* out) { Keep(ToBool(n, name, out)); }
  void Decode(const Node& n, const std::string& name, std::optional<std::vector<std::string>>* out) {
    Keep(ToStringList(n, name, out));
  }
  // A LogHook decodes like a string into its value.
  void Decode(const Node& n, const std::string& name, LogHook* out) { Keep(ToString(n, name, &out->value)); }
  // A record takes a section, in which a missing key leaves its field as it
  // is; null leaves the whole record as it is.
  template <Record R>
  void Decode(const Node& n, const std::string& name, R* out) {
    // A scalar or list where a section is expected is reported, and the record is left untouched.
    if (n.kind != Node::Kind::kMap) {
      if (n.kind != Node::Kind::kNull) {
        errors_.push_back(format::Format("'%s' expected a map, got '%s'", name, KindName(n)));
      }
      return;
    }
    ForEachField(*out, [&](const auto& field, auto& member) {
      // Node::Set stores every key lower-cased, so the table key is lower-cased to match any
      // spelling in the file.
      const Node* v = n.Find(ToLowerAscii(field.key));
      if (v == nullptr) return;
      // The dotted name grows with each level: at the root the name is "", so fields are named
      // "Log", and below that "Log.Level". Overload resolution sends member to a leaf overload or
      // back into this template.
      Decode(*v, name.empty() ? std::string(field.key) : name + "." + std::string(field.key), &member);
    });
  }

  // No errors gives success and one error keeps its text. Several are counted and joined: two
  // errors a and b give "2 error(s) decoding: * a * b". Either way the kind is kDecodeError.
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

// Appends a value as compact JSON; a record's fields in table order.
template <class T>
Error PrintValue(std::string& out, const T& value);

// A LogHook prints as its plain string.
Error PrintValue(std::string& out, const LogHook& hook) { return PrintValue(out, hook.value); }

template <class T>
Error PrintValue(std::string& out, const T& value) {
  // Non-record values are left to json::Marshal.
  if constexpr (!Record<T>) {
    Result<std::string> text = json::Marshal(value);
    if (!text) return text.error();
    out += *text;
    return Error();
  } else {
    Error err;
    bool first = true;
    out.push_back('{');
    ForEachField(value, [&](const auto& field, const auto& member) {
      // After the first error the remaining fields are skipped, but the closing brace is still
      // written.
      if (err) return;
      if (!first) out.push_back(',');
      first = false;
      json::AppendString(out, field.key);
      out.push_back(':');
      // The mask check exists only for string members; an empty secret falls through and prints as
      // "".
      if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
        if (field.secret && !member.empty()) {
          json::AppendString(out, kPasswordMask);
          return;
        }
      }
      err = PrintValue(out, member);
    });
    out.push_back('}');
    return err;
  }
}

// stdout is flushed first so earlier output comes before the error line. std::_Exit then ends the
// process without running atexit handlers or static destructors.
void Fatal(const Error& err) {
  std::fflush(stdout);
  StderrLine(LoadErrorText(err));
  std::_Exit(1);
}

}  // namespace

Error Load(const std::vector<std::string>& fpaths, Config* out) {
  // The defaults apply when no path gives a base name or extension.
  std::string name = "config";
  std::string format = "env";
  std::vector<std::string> dirs;
  // A later path overrides name and format, and directories are kept in first-seen order without
  // duplicates. Example: "conf/app.yaml" gives the dir "conf/", name "app" and format "yaml".
  // "/etc/svc/.env" has an empty base, so it sets only the format "env". A path without '/' adds
  // no directory to search.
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
    // Within one directory, the first extension in kSearchExts that exists wins; the bare name is
    // tried only after all of them.
    for (const char* ext : kSearchExts) {
      std::string candidate = JoinPath(dir, name + "." + ext);
      if (Exists(candidate)) {
        found = candidate;
        break;
      }
    }
    if (found.empty() && Exists(JoinPath(dir, name))) found = JoinPath(dir, name);
    // The first directory with a hit ends the search.
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string list = "[";
    // Directories are shown space-separated in brackets, e.g. "[/a /b]".
    for (size_t i = 0; i < dirs.size(); ++i) list += (i > 0 ? " " : "") + dirs[i];
    list += "]";
    return Error(format::Format("Config File %q Not Found in %q", name, list), kReadError);
  }
  // The format comes from the path, not from the file that was found, and it is checked only after
  // the search. So a missing file is reported before an unsupported format.
  if (!SupportedFormat(format)) return Error(format::Format("Unsupported Config Type %q", format), kReadError);

  std::string text;
  // Read failures are rewrapped so their kind is kReadError.
  if (Error err = ReadFile(found, &text)) return Error(err.message(), kReadError);
  Node root;
  if (Error err = Parse(format, text, &root)) return Error("While parsing config: " + err.message(), kReadError);

  // Only keys the file holds can be overridden; an empty variable counts as unset.
  ForEachLeaf(&root, [](const std::string& path, Node* value) {
    // The key is the dotted leaf path upper-cased, e.g. "log.level" becomes LOG.LEVEL. The new
    // value is always a string, and the Decoder's lenient conversion turns it into the field type;
    // "a,b" for REDIS.ADDRS becomes a list of two.
    const char* env = std::getenv(ToUpperAscii(path).c_str());
    if (env != nullptr && *env != '\0') *value = Node::String(env);
  });

  Decoder d;
  // An empty name makes top-level fields appear without a prefix in error texts.
  d.Decode(root, "", out);
  return d.Finish();
}

void MustLoad(const std::vector<std::string>& fpaths) {
  static std::once_flag once;
  // Only the first call's fpaths are used; later calls wait for it and then ignore their argument.
  // A failed load never returns, because Fatal exits inside the once block.
  std::call_once(once, [&] {
    Error err = Load(fpaths, &C);
    if (!err) return;
    Fatal(err);
  });
}

std::string LoadErrorText(const Error& err) {
  // Each prefix already ends in a space, and the joining " " adds a second one, which gives the
  // double space the header documents.
  const char* prefix = err.Is(kDecodeError) ? "unable to decode into struct: " : "Fatal error config file: ";
  return std::string(prefix) + " " + err.message();
}

Result<std::string> ConfigJSON(const Config& c) {
  std::string compact;
  if (Error err = PrintValue(compact, c)) return err;
  // Built compact first, then re-indented with one space per level.
  return json::IndentCompact(compact, 1);
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  Result<std::string> text = ConfigJSON(C);
  if (!text) {
    // On failure, a single message goes to stdout in place of the JSON.
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().message()).c_str(), stdout);
  } else {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  }
  std::fflush(stdout);
}

bool IsDebugMode(const Config& c) { return c.RunMode == "debug"; }

}  // namespace quillon::app::config
