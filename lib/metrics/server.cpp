#include "lib/metrics/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "lib/metrics/metrics.h"

namespace quillon::metrics {
namespace {

// Scrapes and probes are few: two threads are plenty, and the job threads
// never wait for them.
constexpr size_t kHandlerThreads = 2;
constexpr time_t kIoTimeoutSeconds = 5;

bool KnownPath(const std::string& path) { return path == "/metrics" || path == "/healthz" || path == "/readyz"; }

void SetLimits(httplib::Server& http) {
  http.new_task_queue = [] { return new httplib::ThreadPool(kHandlerThreads); };
  http.set_read_timeout(kIoTimeoutSeconds, 0);
  http.set_write_timeout(kIoTimeoutSeconds, 0);
  http.set_payload_max_length(64 * 1024);
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // process share a taken address instead of refusing it.
  http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

// Path first, then method: an unknown path is 404 whatever the method.
void RejectUnknownRequests(httplib::Server& http) {
  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!KnownPath(req.path)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET") {
      res.status = 405;
      res.set_header("Allow", "GET");
      res.set_content("method not allowed\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// The bound port.
Result<int> Bind(httplib::Server& http, const ListenAddress& addr) {
  errno = 0;
  int port = addr.port;
  bool bound = false;
  if (addr.port == 0) {
    port = http.bind_to_any_port(addr.host);
    bound = port > 0;
  } else {
    bound = http.bind_to_port(addr.host, addr.port);
  }
  if (!bound) {
    const int why = errno;
    std::string msg = "cannot listen on " + addr.host + ":" + std::to_string(addr.port);
    if (why != 0) msg += ": " + std::string(std::strerror(why));
    return Error(msg);
  }
  return port;
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("want host:port, got \"" + std::string(text) + "\"");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error("an IPv6 host goes in brackets ([::1]:port), got \"" + std::string(text) + "\"");
  }
  int n = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + (c - '0');
  }
  if (!ok || n > 65535) return Error("the port must be a number from 0 to 65535, got \"" + std::string(text) + "\"");
  return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), n};
}

Server::Server(ServerOptions opts) : opts_(std::move(opts)), http_(std::make_unique<httplib::Server>()) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts) {
  std::unique_ptr<Server> s(new Server(std::move(opts)));
  SetLimits(*s->http_);
  RejectUnknownRequests(*s->http_);
  s->AddRoutes();
  Result<int> port = Bind(*s->http_, s->opts_.address);
  if (!port) return port.error();
  s->port_ = *port;
  s->StartAccepting();
  return s;
}

void Server::AddRoutes() {
  http_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(opts_.metrics ? opts_.metrics() : std::string(), std::string(kContentType));
  });
  http_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  http_->Get("/readyz", [this](const httplib::Request&, httplib::Response& res) {
    std::string reason = NotReadyReason();
    if (reason.empty()) {
      res.set_content("ok\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 503;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
  });
}

std::string Server::NotReadyReason() const {
  if (stopping_) return "stopping";
  return opts_.not_ready ? opts_.not_ready() : std::string();
}

void Server::StartAccepting() {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    http_->listen_after_bind();
    *ended = true;
  });
  // A stop before the accept loop runs would be lost; it starts at once.
  while (!http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::Stop() {
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillon::metrics
