// quillon --check-config: the checks of a start, without starting.
//
// Loads the configuration file as the start does (every environment override
// applied) and runs each check of the start that needs no connection: the
// file itself, FlowTypeName, the log file (without creating it), the Redis
// addresses, every QUILLON_* and ZEEBE_* variable the service reads, and the
// secrets directory (QUILLON_SECRETS_DIR, else CREDENTIALS_DIRECTORY) with
// its files. Connects to nothing, binds nothing, creates nothing. Every
// problem is collected, not only the first.
//
// The report holds the effective configuration with every secret masked:
// Redis.Password, ZEEBE_CLIENT_SECRET and the QUILLON_SECRET_* values (secret
// files are read, never shown). Reads the process environment: call from the
// main thread before any other thread changes it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quillon::app {

// A variable the service reads.
struct KnownVariable {
  const char* name;
  bool secret;  // its value is masked
};
// Every QUILLON_* and ZEEBE_* variable the service reads (besides the
// QUILLON_SECRET_<NAME> family), and CREDENTIALS_DIRECTORY.
const std::vector<KnownVariable>& KnownVariables();

struct CheckReport {
  std::string effective;              // the effective configuration, secrets masked
  std::vector<std::string> problems;  // each refuses the start
  std::vector<std::string> notes;     // worth a look, no refusal (a variable nothing reads)
};

CheckReport CheckConfig(const std::string& config_file);

// Writes the configuration to out and the notes and problems to err; the
// exit status: 0 without problems, else 1.
int PrintCheck(const CheckReport& report, std::ostream& out, std::ostream& err);

}  // namespace quillon::app
