// The process-wide logger.
//
// One logger per process: an atomically read level (0 panic .. 6 trace), a
// text or JSON line format and an output stream under a lock, so that lines
// from several threads never interleave. Two ways to log:
//  - WithContext(ctx) gives an entry carrying the context fields (version,
//    trace_id, user_id, tag, stack) for the service shell;
//  - Debugf / Errorf write plain lines without any field, for the library.
// Every entry becomes exactly one line; logging never fails to its caller: a
// line that cannot be written is reported on standard error and dropped.
// Initial state: level info, text format, standard error.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/format/format.h"
#include "lib/json/printed.h"

namespace quillon::logger {

enum Level : uint32_t {
  kPanicLevel = 0,
  kFatalLevel = 1,
  kErrorLevel = 2,
  kWarnLevel = 3,
  kInfoLevel = 4,
  kDebugLevel = 5,
  kTraceLevel = 6,
};

// True when an entry of this level would be written.
bool Enabled(uint32_t level);

// Writes one plain line (no fields) at level; msg is used as it is.
void LogPlain(uint32_t level, std::string_view msg);

// Plain debug and error lines with printf-style formatting.
template <class... A>
void Debugf(std::string_view format, const A&... args) {
  if (Enabled(kDebugLevel)) LogPlain(kDebugLevel, ::quillon::format::Format(format, args...));
}
template <class... A>
void Errorf(std::string_view format, const A&... args) {
  if (Enabled(kErrorLevel)) LogPlain(kErrorLevel, ::quillon::format::Format(format, args...));
}

// A byte sink for log lines. Write gets one whole line per call, already
// serialised by the logger's output lock.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
  // Opens the sink's file again by its path (after a rotation moved it
  // away); nothing for sinks that are not files.
  virtual Error Reopen() { return Error(); }
  // True for a log file opened by the service (not a standard stream).
  virtual bool IsFile() const { return false; }
};

// The process's standard streams (written unbuffered, straight to fd 1 / 2).
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();

// Stores the low 32 bits of level as the level number; entries with a level
// number up to it are written (so a negative level writes everything).
void SetLevel(int64_t level);
uint32_t GetLevel();
// "json" selects JSON lines; any other text (also "JSON") the text format.
void SetFormatter(std::string_view format);
// Replaces the output under the output lock; nullptr means standard error.
void SetOutput(std::shared_ptr<Writer> out);
// Reopens the output's file by its path, for log rotation: lines logged
// before the switch end in the old file, later ones in the new, none lost or
// split. Nothing to do for standard streams. On error the old file stays.
Error ReopenOutput();
// True when the output is a log file (Log.Output "file"), so that reports
// written to standard error also need a copy in the log.
bool OutputIsFile();
// The version text written into every context entry; empty until set.
void SetVersion(std::string v);

// Context fields, stored under keys private to this module.
Context NewTagContext(const Context& ctx, std::string tag);
Context NewTraceIDContext(const Context& ctx, std::string trace_id);
Context NewUserIDContext(const Context& ctx, std::string user_id);
Context NewStackContext(const Context& ctx, Error stack);
// Empty when the context holds nothing (or something else) under the key.
std::string FromTraceIDContext(const Context& ctx);
std::string FromUserIDContext(const Context& ctx);
std::string FromTagContext(const Context& ctx);
Error FromStackContext(const Context& ctx);

using Fields = std::map<std::string, std::string>;

// A set of fields bound to the process-wide logger. Cheap to copy; building
// and logging an entry takes no lock except the output lock for the write.
class Entry {
 public:
  Entry() = default;
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}

  Entry WithField(std::string key, std::string value) const;
  const Fields& fields() const { return fields_; }

  // msg is used as it is, never read as a format.
  void Log(uint32_t level, std::string_view msg) const;
  void Info(std::string_view msg) const { Log(kInfoLevel, msg); }
  void Error(std::string_view msg) const { Log(kErrorLevel, msg); }

  template <class... A>
  void Logf(uint32_t level, std::string_view format, const A&... args) const {
    if (Enabled(level)) Log(level, ::quillon::format::Format(format, args...));
  }
  template <class... A>
  void Panicf(std::string_view format, const A&... args) const {
    Logf(kPanicLevel, format, args...);
  }
  template <class... A>
  void Fatalf(std::string_view format, const A&... args) const {
    Logf(kFatalLevel, format, args...);
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) const {
    Logf(kErrorLevel, format, args...);
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) const {
    Logf(kWarnLevel, format, args...);
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) const {
    Logf(kInfoLevel, format, args...);
  }
  template <class... A>
  void Debugf(std::string_view format, const A&... args) const {
    Logf(kDebugLevel, format, args...);
  }
  template <class... A>
  void Tracef(std::string_view format, const A&... args) const {
    Logf(kTraceLevel, format, args...);
  }

 private:
  Fields fields_;
};

// An entry with "version" (always, also when empty) and the non-empty context
// fields "trace_id", "user_id", "tag" and "stack" (the error's detailed form).
Entry WithContext(const Context& ctx = Context());

// Line rendering, exposed for tests and benchmarks.
namespace render {

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown"
// for any other number.
std::string_view LevelName(uint32_t level);
// Local time, RFC 3339 to the second: 2021-11-17T18:29:20+08:00, Z for UTC.
std::string Time(std::chrono::system_clock::time_point t);
// A text-format value: bare when empty or made only of ASCII letters, digits
// and - . / @ ^ _ +; otherwise double-quoted with escapes.
void AppendTextValue(std::string& out, std::string_view value);
// One whole line including the trailing line feed. Fields named time, msg or
// level are written as fields.time, fields.msg, fields.level.
std::string TextLine(std::string_view time, uint32_t level, std::string_view msg, const Fields& fields);
std::string JSONLine(std::string_view time, uint32_t level, std::string_view msg, const Fields& fields);

}  // namespace render

}  // namespace quillon::logger
