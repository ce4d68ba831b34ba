// Settings of the platform API client.
//
// Plain record; no defaults are applied
// here: the client applies them when it is created (empty Schema -> "http",
// Timeout 0 -> 60 seconds). Pure data, no locks.
#pragma once

#include <cstdint>
#include <string>

namespace quillon::api {

struct Config {
  std::string Schema;   // URL scheme of every request
  std::string Host;     // host[:port] through which every platform service is reached
  int64_t Timeout = 0;  // seconds for one whole HTTP exchange
};

}  // namespace quillon::api
