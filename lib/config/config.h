// Configuration sections shared with the platform's other services.
//
// Plain records, filled by the configuration loader; keys are the field
// names, matched without regard to case. No defaults are set here: a missing
// key leaves the zero value. Pure data, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::config {

// Name of the log hook back end; no hook is installed by this service.
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  std::optional<std::vector<std::string>> HookLevels;  // unset: the file gave none (printed as null)
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};

struct Redis {
  std::string Type;
  std::optional<std::vector<std::string>> Addrs;  // unset: the file gave none (printed as null)
  std::string Password;
  int64_t PoolSize = 0;
};

}  // namespace quillon::config
