/*
 * A loopback HTTP server that records every request and answers with configured replies, for the
 * service to call in tests. It has two engines. The default one uses cpp-httplib. The raw one
 * parses HTTP/1.1 by hand, with one acceptor thread and one thread per connection. Both turn each
 * request into a RecordedRequest and pass it to Handle. Handle appends it to requests_ under mu_,
 * picks the reply, wakes WaitForRequests and applies the reply's delay. Stop sets stopping_ so
 * delayed replies finish early, then shuts down and joins whichever engine Start created.
 */
#include "tests/support/http_fixture.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/common/ascii.h"

namespace quillon::testsupport {
namespace {

// For "/a?b=1", path is "/a" and query is "b=1". Without a '?', the whole target is the path and
// the query is empty.
void SplitTarget(std::string_view target, RecordedRequest* r) {
  size_t q = target.find('?');
  r->path = std::string(target.substr(0, q));
  r->query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// Only the statuses listed get their usual phrase. Any other status still gets a status line, with
// the word "Status".
const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// Names are matched without regard to ASCII case, and the first matching header wins. An absent
// header and an empty value both give an empty string; HasHeader tells the two apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return true;
  }
  return false;
}

// Names keep their received case and order, and repeats stay in the list.
std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.first);
  return out;
}

// cpp-httplib engine.
struct HttpServer::Impl {
  httplib::Server server;
  std::thread thread;
};

// Minimal engine: one thread accepting, one thread per connection.
struct HttpServer::RawImpl {
  // Written by Stop so that every poll on wake[0] in the acceptor and in the workers returns at
  // once.
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex mu;
  std::vector<std::thread> workers;  // guarded by mu
  std::atomic<bool> stop{false};

  void Serve(HttpServer* owner, int fd) {
    std::string in;
    char buf[4096];
    auto read_more = [&]() {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // read_more fails on a 10 s poll timeout, a poll error, a wake-up from Stop, end of stream
      // or a read error. Each caller then closes the connection without replying.
      if (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN) != 0) return false;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
      return true;
    };
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) {
        ::close(fd);
        return;
      }
    }
    RecordedRequest req;
    std::string_view head(in.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    // The method ends at the first space and the target at the last one. In "GET /x HTTP/1.1",
    // this gives GET and "/x". A line with fewer than two spaces is dropped.
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) {
      ::close(fd);
      return;
    }
    req.method = std::string(line.substr(0, s1));
    SplitTarget(line.substr(s1 + 1, s2 - s1 - 1), &req);
    size_t content_length = 0;
    size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string_view::npos) e = head.size();
      std::string_view h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string_view::npos) {
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        // The body length comes only from Content-Length. A request without that header is treated
        // as having no body.
        if (EqualFoldAscii(h.substr(0, colon), "Content-Length")) content_length = std::stoul(std::string(v));
      }
      pos = e + 2;
    }
    size_t body_start = head_end + 4;
    // Bytes that came in with the head already count toward the body, so reading goes on only
    // until content_length bytes follow the blank line.
    while (in.size() - body_start < content_length) {
      if (!read_more()) {
        ::close(fd);
        return;
      }
    }
    req.body = in.substr(body_start, content_length);
    bool head_request = req.method == "HEAD";
    Reply reply = owner->Handle(std::move(req));
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    // Each reply closes the connection. Content-Length states the body size even for HEAD, whose
    // body is then left out.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!head_request) out += reply.body;
    size_t off = 0;
    while (off < out.size()) {
      // send may write only part of the buffer, so the loop continues from the offset.
      // MSG_NOSIGNAL makes a closed peer give an error instead of SIGPIPE.
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  void Accept(HttpServer* owner) {
    while (!stop.load()) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The wait has no timeout; only a new connection or the wake pipe ends it. An interrupted
      // poll is retried.
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((p[1].revents & POLLIN) != 0) return;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      // Workers are added under mu, so Stop can take the list once the acceptor has ended and join
      // each of them.
      workers.emplace_back([this, owner, fd] { Serve(owner, fd); });
    }
  }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}
HttpServer::HttpServer(Options options) : options_(options) {}
HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Start() {
  if (options_.raw) {
    raw_ = std::make_unique<RawImpl>();
    if (::pipe(raw_->wake) != 0) return Error("pipe failed");
    // SOCK_CLOEXEC keeps the listening socket out of processes that the test process starts.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose, and getsockname reads back the port it chose into port_.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      return Error(std::string("bind failed: ") + std::strerror(errno));
    }
    raw_->listen_fd = fd;
    port_ = ntohs(addr.sin_port);
    raw_->acceptor = std::thread([this] { raw_->Accept(this); });
    return {};
  }
  impl_ = std::make_unique<Impl>();
  auto handler = [this](const httplib::Request& in, httplib::Response& out) {
    RecordedRequest req;
    req.method = in.method;
    SplitTarget(in.target, &req);
    for (const auto& [k, v] : in.headers) {
      // These four names never appear among the recorded headers, so both engines record the same
      // kind of header list.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      req.headers.emplace_back(k, v);
    }
    req.body = in.body;
    Reply reply = Handle(std::move(req));
    out.status = reply.status;
    for (const auto& [k, v] : reply.headers) out.set_header(k, v);
    if (!reply.content_type.empty()) out.set_header("Content-Type", reply.content_type);
    out.body = std::move(reply.body);
  };
  auto& s = impl_->server;
  // One handler serves every path for each method registered here.
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  s.Options(".*", handler);
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return Error("cannot bind 127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The socket is bound and listening already; wait for the accept loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Requests could queue already, but Start returns only once the server reports that it runs, or
  // fails after 10 s.
  while (!s.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return Error("server did not start");
    std::this_thread::yield();
  }
  return {};
}

void HttpServer::Stop() {
  {
    // stopping_ is set under mu_ before notifying, so a Sleep in progress sees it and returns
    // instead of holding up the joins below.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (impl_) {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
  }
  if (raw_) {
    raw_->stop = true;
    // The byte wakes the acceptor and every worker blocked in poll.
    if (raw_->wake[1] >= 0) (void)!::write(raw_->wake[1], "x", 1);
    // The acceptor is joined before the worker list is taken, so no worker can be added after the
    // swap.
    if (raw_->acceptor.joinable()) raw_->acceptor.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(raw_->mu);
      workers.swap(raw_->workers);
    }
    for (auto& t : workers) t.join();
    if (raw_->listen_fd >= 0) ::close(raw_->listen_fd);
    for (int fd : raw_->wake) {
      if (fd >= 0) ::close(fd);
    }
    // With both engines reset, a later call, such as the one from the destructor, only sets
    // stopping_ again.
    raw_.reset();
  }
}

std::string HttpServer::host() const { return "127.0.0.1:" + std::to_string(port_); }
std::string HttpServer::url(std::string_view path_and_query) const {
  return "http://" + host() + std::string(path_and_query);
}

void HttpServer::SetReply(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_reply_ = std::move(reply);
}

void HttpServer::SetReply(std::string method, std::string path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  // The key is the exact method and the path without its query. A reply set here takes precedence
  // over the default reply for that pair.
  replies_[{std::move(method), std::move(path)}] = std::move(reply);
}

// A handler's reply replaces the configured reply for every request, and the configured reply is
// still looked up first.
void HttpServer::SetHandler(std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

// A copy is returned, so callers can read it while new requests keep arriving.
std::vector<RecordedRequest> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

RecordedRequest HttpServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void HttpServer::Clear() {
  // Only the recorded requests are dropped; replies and the handler stay set.
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // requests_.size() counts from the last Clear, so n is a total, not a number of new requests.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::Sleep(std::chrono::milliseconds d) {
  // A zero or negative delay returns without taking the lock.
  if (d.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, d, [this] { return stopping_; });
}

Reply HttpServer::Handle(RecordedRequest request) {
  Reply reply;
  std::function<Reply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The request is recorded before the handler runs, so WaitForRequests may return while the
    // reply is still being made.
    requests_.push_back(request);
    handler = handler_;
    auto it = replies_.find({request.method, request.path});
    reply = it != replies_.end() ? it->second : default_reply_;
  }
  cv_.notify_all();
  // The handler is a copy taken under the lock and is called outside it, so it may call SetReply
  // or Requests without deadlocking.
  if (handler) reply = handler(request);
  // The delay of the final reply, including one returned by the handler, is applied here. It ends
  // early once Stop sets stopping_.
  Sleep(reply.delay);
  return reply;
}

}  // namespace quillon::testsupport
