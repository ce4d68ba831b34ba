// quillon-httpecho: a tiny HTTP endpoint for local runs. It answers every
// request and prints what it received, one line per request, on stdout.
//
//   quillon-httpecho [--port N] [--status CODE] [--delay-ms MS]
//
// The first stdout line is "listening 127.0.0.1:PORT" (useful with --port 0).
#include <httplib.h>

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

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  int status = 200;
  int delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (opt == "--port") {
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
  std::mutex out_mu;
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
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
    res.status = status;
    res.set_content("ok\n", "text/plain");
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Methods the router does not know (for example a lower-case "get") still get an answer.
  server.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404 || res.status == 400) handler(req, res);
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
  std::cout << "listening 127.0.0.1:" << port << std::endl;
  server.listen_after_bind();
  return 0;
}
