// The service's configuration sections: plain records filled by the
// configuration loader; keys are the field names, matched without regard to
// case. No defaults are set here: a missing key leaves the zero value. The
// assembly maps them to the libraries' own options. Pure data, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::app::config {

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

// The platform API client: URL scheme and host[:port] of every request,
// seconds for one whole HTTP exchange.
struct API {
  std::string Schema;
  std::string Host;
  int64_t Timeout = 0;
};

}  // namespace quillon::app::config
