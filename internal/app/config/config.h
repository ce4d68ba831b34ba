// The service's configuration: the record C and its loader.
//
// MustLoad reads one configuration file once per process into C and ends
// the process (status 1, one line on standard error) when the file cannot be
// found, read, parsed or decoded. The path names the directory to search, the
// configuration name and the format; the directory is searched for
// name.json, name.toml, name.yaml, ... and the bare name, and the file found
// is parsed in the format of the path. Environment variables named after the
// full upper-case dotted key (LOG.LEVEL) override keys the file holds, when
// set and not empty. The file found must be a regular file (a symbolic link
// to one is fine) of at most kMaxConfigBytes; a directory, a FIFO or a device
// is refused without being read. Nesting and YAML alias expansion are
// limited too (see tree.h).
// C is written only by MustLoad, then read without locks.
// MustLoad is safe to call from several threads: the first call loads, later
// calls return at once (after the first has finished).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/config/sections.h"
#include "lib/common/error.h"

namespace quillon::app::config {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  config::Log Log;
  config::Zeebe Zeebe;
  config::Redis Redis;
  config::API API;
};

// The process-wide configuration, empty until MustLoad.
extern Config C;

void MustLoad(const std::vector<std::string>& fpaths);

// Prints C as indented JSON (one space per level, record field order, the
// Redis password masked) on standard output when C.PrintConfig is on.
void PrintWithJSON();

// True exactly when RunMode is "debug".
bool IsDebugMode(const Config& c);

// Largest configuration file read.
inline constexpr size_t kMaxConfigBytes = 16u << 20;

// ---- the steps of MustLoad, for tests ----

// Error kinds of Load.
inline constexpr char kReadError[] = "config_read";
inline constexpr char kDecodeError[] = "config_decode";

// Loads fpaths into *out without ending the process. The error's kind is
// kReadError (lookup, read, parse) or kDecodeError (conversion).
Error Load(const std::vector<std::string>& fpaths, Config* out);

// The line MustLoad writes for a Load error (without the time stamp):
// "Fatal error config file:  <reason>" or "unable to decode into struct:  <reason>".
std::string LoadErrorText(const Error& err);

// The JSON text PrintWithJSON writes (without the line feed).
Result<std::string> ConfigJSON(const Config& c);

// The mask that stands for a non-empty password in printed configurations.
inline constexpr char kPasswordMask[] = "******";

}  // namespace quillon::app::config
