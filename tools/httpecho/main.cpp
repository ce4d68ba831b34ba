// quillon-httpecho: a tiny HTTP endpoint for local runs. It answers every
// request and prints what it received, one line per request, on stdout.
//
//   quillon-httpecho [--port N] [--status CODE] [--delay-ms MS] [--threads N] [--quiet]
//                    [--token-path PATH]
//
// The first stdout line is "listening 127.0.0.1:PORT" (useful with --port 0).
// --delay-ms holds each answer (a slow endpoint for benchmarks); --threads
// sets how many requests are served at once (default: cpp-httplib's pool);
// --quiet prints nothing per request. --token-path makes POST PATH an OAuth
// token endpoint that answers every request with a new token
// ({"access_token":"local-token-N","token_type":"Bearer","expires_in":3600}).
//
// Two paths answer differently, for the sample jobs: /status/CODE... with
// that status (and the body "status CODE"), /json/... with a JSON body.
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

httplib::Server* g_server = nullptr;

void Stop(int) {
  if (g_server != nullptr) g_server->stop();
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// cpp-httplib listens with a backlog of 5: a burst of clients connecting at
// once loses SYNs and waits a whole retransmission (1 s). Listening again on
// the bound socket raises the backlog.
void RaiseBacklog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (fd <= 2 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int status = 200;
  int delay_ms = 0;
  int threads = 0;
  bool quiet = false;
  std::string token_path;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--quiet") {
      quiet = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << opt << " needs a value\n";
      return 2;
    }
    if (opt == "--token-path") {
      token_path = argv[++i];
      continue;
    }
    int value = std::atoi(argv[++i]);
    if (opt == "--threads") {
      threads = value;
    } else if (opt == "--port") {
      port = value;
    } else if (opt == "--status") {
      status = value;
    } else if (opt == "--delay-ms") {
      delay_ms = value;
    } else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }

  httplib::Server server;
  if (threads > 0) {
    server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  }
  std::mutex out_mu;
  // Set when a route answered, so that a 404 it chose is not answered twice
  // by the error handler. A request is served on one thread from start to end.
  static thread_local bool answered = false;
  server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    answered = false;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  int tokens = 0;  // guarded by out_mu
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    answered = true;
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    res.status = status;
    res.set_content("ok\n", "text/plain");
    if (!token_path.empty() && req.method == "POST" && req.path == token_path) {
      std::lock_guard<std::mutex> lock(out_mu);
      res.status = 200;
      res.set_content(R"({"access_token":"local-token-)" + std::to_string(++tokens) +
                          R"(","token_type":"Bearer","expires_in":3600})",
                      "application/json");
    } else if (req.path.rfind("/status/", 0) == 0) {
      const int code = std::atoi(req.path.c_str() + 8);
      if (code >= 100 && code <= 599) {
        res.status = code;
        res.set_content("status " + std::to_string(code) + "\n", "text/plain");
      }
    } else if (req.path.rfind("/json/", 0) == 0) {
      res.set_content(R"({"order":7,"state":"accepted","items":[{"sku":"A-1","qty":2}]})", "application/json");
    }
    if (quiet) return;
    std::string line = req.method + " " + req.target;
    for (const auto& [name, value] : req.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      line += " | " + name + ": " + Escaped(value);
    }
    line += " | body: " + Escaped(req.body);
    {
      std::lock_guard<std::mutex> lock(out_mu);
      std::cout << line << std::endl;
    }
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Methods the router does not know (for example a lower-case "get") still get an answer.
  server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (!answered && (res.status == 404 || res.status == 400)) handler(req, res);
  });

  g_server = &server;
  std::signal(SIGINT, Stop);
  std::signal(SIGTERM, Stop);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (port <= 0) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  RaiseBacklog(port);
  std::cout << "listening 127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
