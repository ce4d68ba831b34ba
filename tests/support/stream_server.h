// HTTP/1.1 server for transfer-limit tests, on a free loopback port.
//
// Every connection reads one request (headers only; a body is not awaited)
// and gets the response the plan describes: a body of body_bytes bytes
// written in pieces of piece_bytes with a pause between pieces, chunked or
// with a Content-Length, after the plan's extra headers. A trickle is
// {piece_bytes = 1, pause = 1s}; a large stream is {body_bytes = 1 << 30}.
// The body is made on the fly, so a stream of any length costs the server
// nothing. Stop() cuts pauses short and closes every connection.
//
// Thread-safe: the counters may be read while connections are served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/common/error.h"

namespace quillon::testsupport {

struct StreamPlan {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  uint64_t body_bytes = 0;
  bool chunked = true;  // else Content-Length
  size_t piece_bytes = 64 * 1024;
  std::chrono::milliseconds pause{0};  // after each piece
};

class StreamServer {
 public:
  StreamServer() = default;
  ~StreamServer();
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts accepting.
  Error Start(StreamPlan plan);
  void Stop();

  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;

  size_t Connections() const { return connections_; }
  // Body bytes written so far, over all connections.
  uint64_t BodyBytesSent() const { return body_sent_; }
  // Connections whose response ended, completely or not.
  size_t Finished() const { return finished_; }
  // Waits until n connections have ended.
  bool WaitFinished(size_t n, std::chrono::milliseconds timeout);

 private:
  void Accept();
  void Serve(int fd);
  bool WriteAll(int fd, std::string_view data);
  // Sleeps d unless stopped first; false once stopped.
  bool Pause(std::chrono::milliseconds d);

  StreamPlan plan_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<size_t> connections_{0};
  std::atomic<uint64_t> body_sent_{0};
  std::atomic<size_t> finished_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;             // guarded by mu_
  std::vector<int> open_fds_;         // guarded by mu_
  std::vector<std::thread> servers_;  // guarded by mu_
};

}  // namespace quillon::testsupport
