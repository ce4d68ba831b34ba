// Recording HTTP server for tests, on a free loopback port.
//
// HttpServer answers every request with a programmable reply and records
// method, raw path, raw query, headers (names as received) and body. Replies
// are chosen, in this order, by the handler (SetHandler), by a reply set for
// the exact method and path (SetReply(method, path, ...)), or by the default
// reply (SetReply(reply); initially 200, empty text body). A reply may be
// delayed; Stop() cuts delays short.
//
// Two engines: cpp-httplib (default), and with Options::raw a minimal
// HTTP/1.1 server of its own that accepts any method token (cpp-httplib
// refuses methods such as "get" or "PURGE") and keeps headers in wire order.
// The raw engine closes the connection after each reply and reads bodies
// given by Content-Length only.
//
// Thread-safe: recording and replies may be used while requests arrive.
//
//   quillon::testsupport::HttpServer server;
//   ASSERT_FALSE(server.Start());
//   server.SetReply({.status = 201, .content_type = "application/json", .body = "{}"});
//   ... request server.url("/x") ...
//   ASSERT_TRUE(server.WaitForRequests(1));
//   EXPECT_EQ(server.LastRequest().method, "POST");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/common/error.h"

namespace quillon::testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as sent (still percent-encoded)
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};

  // First value of the header, name compared without regard to case; "" if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Names exactly as received.
  std::vector<std::string> HeaderNames() const;
};

struct Reply {
  int status = 200;
  std::string content_type = "text/plain";  // empty: no Content-Type header
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // further headers (Location, Set-Cookie, ...)
  std::chrono::milliseconds delay{0};
};

class HttpServer {
 public:
  struct Options {
    bool raw = false;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1 on a free port and waits until the server accepts.
  Error Start();
  // Stops accepting, cuts delays short and joins the server threads.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string host() const;
  // "http://127.0.0.1:<port>" followed by path_and_query.
  std::string url(std::string_view path_and_query = "") const;

  void SetReply(Reply reply);
  void SetReply(std::string method, std::string path, Reply reply);
  void SetHandler(std::function<Reply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request; an empty record when there is none.
  RecordedRequest LastRequest() const;
  void Clear();
  // Waits until at least n requests have been recorded.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Records the request and returns the reply for it (after its delay).
  Reply Handle(RecordedRequest request);

 private:
  struct Impl;
  struct RawImpl;
  void Sleep(std::chrono::milliseconds d);

  Options options_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<RawImpl> raw_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                                         // guarded by mu_
  std::vector<RecordedRequest> requests_;                         // guarded by mu_
  Reply default_reply_;                                           // guarded by mu_
  std::map<std::pair<std::string, std::string>, Reply> replies_;  // guarded by mu_
  std::function<Reply(const RecordedRequest&)> handler_;          // guarded by mu_
};

}  // namespace quillon::testsupport
