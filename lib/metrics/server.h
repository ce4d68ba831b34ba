// The monitoring listener: plain HTTP on one address, GET only.
//
//   /metrics  the exposition text (text/plain; version=0.0.4)
//   /healthz  200 "ok" while the server runs
//   /readyz   200 "ok"; 503 with a one-line reason when not_ready gives one;
//             503 "stopping" once SetStopping was called
//   any other path 404; any other method on these paths 405.
//
// Handlers run on a small pool of their own threads, never on the caller's.
// Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/common/error.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace quillon::metrics {

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "host:port", "[v6]:port" or ":port" (all interfaces); the port 0 to 65535.
Result<ListenAddress> ParseListenAddress(std::string_view text);

struct ServerOptions {
  ListenAddress address;
  std::function<std::string()> metrics;    // the exposition text
  std::function<std::string()> not_ready;  // empty text: ready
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
  int port() const { return port_; }
  // /readyz answers 503 "stopping" from now on.
  void SetStopping() { stopping_ = true; }
  // Stops accepting and joins the threads; idempotent.
  void Stop();

 private:
  explicit Server(ServerOptions opts);
  // Listen's steps after the limits: the three GET routes, then the accept
  // thread (returns once it runs).
  void AddRoutes();
  std::string NotReadyReason() const;  // empty when ready
  void StartAccepting();

  const ServerOptions opts_;
  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace quillon::metrics
