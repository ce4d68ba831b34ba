/*
 * Process-wide logging built on one never-destroyed State, which holds the level and format flags
 * as atomics, the writer under out_mu and the version under version_mu. WithContext builds an
 * Entry whose string fields hold the version plus any trace ID, user ID, tag and stack stored in a
 * Context under private key addresses. Log drops disabled levels, then Emit renders a text or JSON
 * line and writes it to the set writer or to stderr.
 */
#include "lib/logger/logger.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "lib/common/utf8.h"
#include "lib/json/codec.h"
#include "lib/logger/writer.h"

namespace quillon::logger {
namespace {

// Private context keys: only their addresses matter.
const char kTraceIDKey = 0;
const char kUserIDKey = 0;
const char kTagKey = 0;
const char kStackKey = 0;

struct State {
  // A message is emitted when its level is at most this value; relaxed loads suffice because only
  // the number itself is shared.
  std::atomic<uint32_t> level{kInfoLevel};
  std::atomic<bool> json{false};
  std::mutex out_mu;
  // Null means Emit falls back to the stderr writer.
  std::shared_ptr<Writer> out;  // guarded by out_mu
  std::mutex version_mu;
  std::string version;  // guarded by version_mu
};

State& state() {
  // Never destroyed: threads may still log while the process exits.
  static State* s = new State();
  return *s;
}

// Empty when the key is absent or holds something other than a std::string; WithContext then
// treats the field as unset.
std::string StringFrom(const Context& ctx, const void* key) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// The time and the line are rendered before out_mu is taken, so the lock covers only the write,
// which keeps lines from concurrent threads whole.
void Emit(uint32_t level, std::string_view msg, const Fields& fields) {
  State& s = state();
  std::string time = render::Time(std::chrono::system_clock::now());
  std::string line = s.json.load(std::memory_order_relaxed) ? render::JSONLine(time, level, msg, fields)
                                                            : render::TextLine(time, level, msg, fields);
  Error err;
  {
    std::lock_guard<std::mutex> lock(s.out_mu);
    Writer* out = s.out ? s.out.get() : StderrWriter().get();
    err = out->Write(line);
  }
  if (err) WriteStderr(format::Format("Failed to write to log, %v\n", err));
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 and 1 for an invalid byte.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  uint32_t cp = 0;
  size_t len = DecodeUtf8(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, &cp);
  // A length of zero from DecodeUtf8 is treated as invalid: the byte is reported as -1 with length
  // 1, so the caller escapes it and resumes at the next byte.
  if (len == 0) return {-1, 1};
  return {static_cast<int32_t>(cp), len};
}

// An empty value has no byte to fail the test, so it is written bare: a field with an empty value
// renders as key= with nothing after the sign.
bool NeedsQuoting(std::string_view v) {
  for (char c : v) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Writes the given number of nibbles, most significant first: v=0x1F with digits=2 uses shift 4
// then 0, giving '1' then 'f'.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// The key under which a field is written: the fixed keys of a line are kept
// for the logger itself.
std::string FieldKey(const std::string& key) {
  // A field named time becomes fields.time, so it can neither replace nor duplicate the logger's
  // own key.
  if (key == "time" || key == "msg" || key == "level") return "fields." + key;
  return key;
}

}  // namespace

// ---- level, format, output, version ----

bool Enabled(uint32_t level) { return level <= state().level.load(std::memory_order_relaxed); }

void SetLevel(int64_t level) { state().level.store(static_cast<uint32_t>(level), std::memory_order_relaxed); }

uint32_t GetLevel() { return state().level.load(std::memory_order_relaxed); }

void SetFormatter(std::string_view format) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.out_mu);
  // Only the exact text json selects JSON lines; any other string selects text. Emit reads the
  // flag without this lock.
  s.json.store(format == "json", std::memory_order_relaxed);
}

void SetOutput(std::shared_ptr<Writer> out) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.out_mu);
  s.out = std::move(out);
}

// The writer is taken under the lock and reopened outside it: the open is
// I/O, and the writer swaps its descriptor under its own lock.
Error ReopenOutput() {
  std::shared_ptr<Writer> out;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.out_mu);
    out = s.out;
  }
  // The copied shared_ptr keeps the writer alive even if SetOutput replaces it during Reopen; with
  // no writer set there is nothing to reopen.
  return out ? out->Reopen() : Error();
}

bool OutputIsFile() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.out_mu);
  return s.out && s.out->IsFile();
}

void SetVersion(std::string v) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.version_mu);
  s.version = std::move(v);
}

void LogPlain(uint32_t level, std::string_view msg) {
  if (!Enabled(level)) return;
  // No fields at all, not even version, unlike an Entry made by WithContext.
  Emit(level, msg, Fields());
}

// ---- contexts ----

Context NewTagContext(const Context& ctx, std::string tag) { return ctx.WithValue(&kTagKey, std::move(tag)); }
Context NewTraceIDContext(const Context& ctx, std::string trace_id) {
  return ctx.WithValue(&kTraceIDKey, std::move(trace_id));
}
Context NewUserIDContext(const Context& ctx, std::string user_id) {
  return ctx.WithValue(&kUserIDKey, std::move(user_id));
}
Context NewStackContext(const Context& ctx, Error stack) { return ctx.WithValue(&kStackKey, std::move(stack)); }

std::string FromTraceIDContext(const Context& ctx) { return StringFrom(ctx, &kTraceIDKey); }
std::string FromUserIDContext(const Context& ctx) { return StringFrom(ctx, &kUserIDKey); }
std::string FromTagContext(const Context& ctx) { return StringFrom(ctx, &kTagKey); }

Error FromStackContext(const Context& ctx) {
  const std::any* v = ctx.Value(&kStackKey);
  if (v == nullptr) return Error();
  if (const auto* e = std::any_cast<quillon::Error>(v)) return *e;
  return Error();
}

// ---- entries ----

Entry WithContext(const Context& ctx) {
  // The version field is always present, possibly empty; trace ID, user ID and tag are added only
  // when non-empty, and the stack only when it holds an error.
  Fields fields;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.version_mu);
    fields["version"] = s.version;
  }
  if (std::string v = FromTraceIDContext(ctx); !v.empty()) fields["trace_id"] = std::move(v);
  if (std::string v = FromUserIDContext(ctx); !v.empty()) fields["user_id"] = std::move(v);
  if (std::string v = FromTagContext(ctx); !v.empty()) fields["tag"] = std::move(v);
  if (quillon::Error e = FromStackContext(ctx); e) fields["stack"] = format::Format("%+v", e);
  return Entry(std::move(fields));
}

Entry Entry::WithField(std::string key, std::string value) const {
  // Copied so this entry keeps its own fields; a repeated key replaces the earlier value.
  Fields fields = fields_;
  fields[std::move(key)] = std::move(value);
  return Entry(std::move(fields));
}

void Entry::Log(uint32_t level, std::string_view msg) const {
  if (!Enabled(level)) return;
  Emit(level, msg, fields_);
}

// ---- rendering ----

namespace render {

std::string_view LevelName(uint32_t level) {
  switch (level) {
    case kPanicLevel:
      return "panic";
    case kFatalLevel:
      return "fatal";
    case kErrorLevel:
      return "error";
    case kWarnLevel:
      return "warning";
    case kInfoLevel:
      return "info";
    case kDebugLevel:
      return "debug";
    case kTraceLevel:
      return "trace";
    default:
      return "unknown";
  }
}

// Local time to the second, with a Z suffix when the offset is zero.
std::string Time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  // tm_gmtoff is seconds east of UTC: -18000 gives -05:00, and 19800 gives 5 h 30 min, so +05:30.
  long hh = off / 3600, mm = (off % 3600) / 60;
  out.push_back(static_cast<char>('0' + hh / 10));
  out.push_back(static_cast<char>('0' + hh % 10));
  out.push_back(':');
  out.push_back(static_cast<char>('0' + mm / 10));
  out.push_back(static_cast<char>('0' + mm % 10));
  return out;
}

void AppendTextValue(std::string& out, std::string_view v) {
  if (!NeedsQuoting(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (size_t i = 0; i < v.size();) {
    auto [cp, len] = DecodeRune(v, i);
    if (cp < 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(v[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out.append("\\n");
    } else if (cp == '\t') {
      out.append("\\t");
    } else if (cp == '\r') {
      out.append("\\r");
    } else if (cp < 0x20 || cp == 0x7F) {
      out.append("\\x");
      AppendHex(out, static_cast<uint32_t>(cp), 2);
    } else if (IsPrintRune(static_cast<uint32_t>(cp))) {
      out.append(v.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out.append("\\u");
      AppendHex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out.append("\\U");
      AppendHex(out, static_cast<uint32_t>(cp), 8);
    }
    i += len;
  }
  out.push_back('"');
}

std::string TextLine(std::string_view time, uint32_t level, std::string_view msg, const Fields& fields) {
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  out.append("time=");
  AppendTextValue(out, time);
  out.append(" level=");
  AppendTextValue(out, LevelName(level));
  if (!msg.empty()) {
    out.append(" msg=");
    AppendTextValue(out, msg);
  }
  // Renamed keys ("fields.time") sort among the others.
  std::map<std::string, const std::string*> sorted;
  // The map orders keys by bytes and points at the values instead of copying them; fields outlives
  // the loop.
  for (const auto& [k, v] : fields) sorted[FieldKey(k)] = &v;
  for (const auto& [k, v] : sorted) {
    out.push_back(' ');
    out.append(k);
    out.push_back('=');
    AppendTextValue(out, *v);
  }
  out.push_back('\n');
  return out;
}

std::string JSONLine(std::string_view time, uint32_t level, std::string_view msg, const Fields& fields) {
  std::map<std::string, std::string_view> all;
  for (const auto& [k, v] : fields) all[FieldKey(k)] = v;
  // The fixed keys are set after the fields, and FieldKey has already renamed clashing fields, so
  // none is overwritten. All keys then sort together, so a field named a precedes level.
  all["time"] = time;
  all["level"] = LevelName(level);
  all["msg"] = msg;
  std::string out;
  out.reserve(64 + msg.size() + fields.size() * 24);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : all) {
    if (!first) out.push_back(',');
    first = false;
    json::AppendString(out, k);
    out.push_back(':');
    json::AppendString(out, v);
  }
  out.append("}\n");
  return out;
}

}  // namespace render
}  // namespace quillon::logger
