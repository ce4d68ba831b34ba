// The monitoring listener: plain HTTP/1.1 on one address, GET only.
//
//   /metrics  the exposition text (text/plain; version=0.0.4)
//   /healthz  200 "ok" while the server runs
//   /readyz   200 "ok"; 503 with a one-line reason when not_ready gives one;
//             503 "stopping" once SetStopping was called
//   any other path 404; any other method on these paths 405.
//
// The listener is meant to face a cluster network, so it is bounded:
//  - one event thread accepts and reads every connection, answers /healthz
//    and the errors itself, and never waits on a client, so a slow or idle
//    connection cannot delay another's answer;
//  - /metrics and /readyz are made on a thread each; the requests that arrive
//    while one is being made share the next one, so a flood of them costs one
//    computation at a time;
//  - at most ServerLimits::max_connections connections are held: a new one
//    beyond that displaces the oldest connection still waiting for a request
//    (else the oldest of all), so fresh probes always get in and the
//    listener's descriptors stay bounded;
//  - a request head must arrive within head_timeout of its first byte and
//    fit in max_head_bytes (else 408 or 431, and the connection is closed);
//    a connection silent for read_timeout while a request is due is closed,
//    and so is one whose answer is not taken within read_timeout;
//  - request bodies are never read: a request that announces one gets its
//    answer and the connection is closed.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/common/error.h"

namespace quillon::metrics {

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "host:port", "[v6]:port" or ":port" (all interfaces); the port 0 to 65535.
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServerLimits {
  int max_connections = 64;
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds head_timeout{10000};
  size_t max_head_bytes = 8192;  // request line and header lines together
};

struct ServerOptions {
  ListenAddress address;
  std::function<std::string()> metrics;    // the exposition text
  std::function<std::string()> not_ready;  // empty text: ready
  ServerLimits limits{};
};

class Server {
 public:
  // Binds and starts serving; fails (nothing left open) when the address
  // cannot be bound.
  static Result<std::unique_ptr<Server>> Listen(ServerOptions opts);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when 0 was asked).
  int port() const;
  // /readyz answers 503 "stopping" from now on.
  void SetStopping();
  // Closes the listener and every connection and joins the threads; idempotent.
  void Stop();

 private:
  class Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::metrics
