/*
 * Serves one planned HTTP response to each accepted loopback connection, so tests can drive a
 * client with slow, large or cut-off bodies. Start binds the socket and launches the acceptor
 * thread. Under mu_, the acceptor records each new socket in open_fds_ and starts a Serve thread
 * for it. Serve reads the request head, streams the planned body in pieces with pauses, drains the
 * peer, then closes the socket and bumps finished_, waking WaitFinished through cv_. Stop sets
 * stopping_ under mu_, shuts down open sockets and the listener so blocked calls return, wakes
 * pausing threads through the same cv_, and joins the acceptor before the Serve threads.
 */
#include "tests/support/stream_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quillon::testsupport {

// Joins every thread before the members they use are destroyed; after an earlier Stop this call
// returns at once because stopping_ is already set.
StreamServer::~StreamServer() { Stop(); }

Error StreamServer::Start(StreamPlan plan) {
  plan_ = std::move(plan);
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname then writes the chosen port back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error(std::string("bind: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  // The acceptor starts only after port_ is set, so url() gives the real port as soon as Start
  // returns.
  acceptor_ = std::thread([this] { Accept(); });
  return Error();
}

void StreamServer::Stop() {
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second Stop, such as the destructor's after an explicit one, returns here.
    if (stopping_) return;
    stopping_ = true;
    // Shutting down instead of closing wakes Serve threads blocked in recv or send, while each fd
    // stays owned by its Serve thread, which closes it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes threads sleeping in Pause so they see stopping_ and end their bodies early.
  cv_.notify_all();
  // Makes the blocked accept4 fail, which ends Accept.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor is joined before servers_ is taken, so no thread can be added to servers_ after
  // the swap.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are joined outside mu_ because each Serve thread takes mu_ before it ends.
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

std::string StreamServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns false if the deadline passes with fewer than n connections finished since Start.
bool StreamServer::WaitFinished(size_t n, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, end, [&] { return finished_ >= n; });
}

void StreamServer::Accept() {
  for (;;) {
    // Blocks until a connection arrives or Stop shuts the listener down.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    std::lock_guard<std::mutex> lock(mu_);
    // This is checked under the lock Stop holds for its shutdown pass, so a connection accepted
    // after that pass is closed instead of being served unshut.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool StreamServer::WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written, or any error other than EINTR, ends this connection's response.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool StreamServer::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits on cv_ so Stop's notify_all cuts the pause short; a zero or negative pause skips the
  // wait.
  if (d.count() > 0) cv_.wait_for(lock, d, [this] { return stopping_; });
  return !stopping_;
}

void StreamServer::Serve(int fd) {
  // The request's headers; a body is not awaited.
  std::string request;
  char buf[4096];
  // Stops at the blank line that ends the head, at 1 MiB (1 << 20) received, or when the peer
  // closes or errs.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1 << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  std::string head = "HTTP/1.1 " + std::to_string(plan_.status) + " Plan\r\nConnection: close\r\n";
  head +=
      plan_.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(plan_.body_bytes) + "\r\n";
  for (const auto& [k, v] : plan_.headers) head += k + ": " + v + "\r\n";
  head += "\r\n";
  bool ok = WriteAll(fd, head);
  // A piece_bytes of 0 is raised to 1, so every loop pass sends at least one byte.
  const std::string piece(std::max<size_t>(plan_.piece_bytes, 1), 'x');
  uint64_t left = plan_.body_bytes;
  while (ok && left > 0) {
    // Each piece is a prefix of the same buffer of 'x' bytes; for body_bytes 100000 and
    // piece_bytes 65536, the pieces are 65536 then 34464 bytes.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    std::string_view data(piece.data(), n);
    if (plan_.chunked) {
      char size_line[32];
      // The chunk size line is hex, so a 65536-byte piece is announced as 10000.
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      ok = WriteAll(fd, size_line) && WriteAll(fd, data) && WriteAll(fd, "\r\n");
    } else {
      ok = WriteAll(fd, data);
    }
    if (ok) {
      // A piece is counted only after all of it went out.
      body_sent_ += n;
      left -= n;
      // There is no pause after the last piece; a false return once stopping ends the body early.
      if (left > 0) ok = Pause(plan_.pause);
    }
  }
  // The terminating zero chunk is sent only when the whole body was sent, so a cut stream is never
  // terminated as if complete.
  if (ok && plan_.chunked) WriteAll(fd, "0\r\n\r\n");
  // Read what the client still sends before closing, so that an unread
  // request body does not turn the close into a reset.
  ::shutdown(fd, SHUT_WR);
  // Each drain recv waits at most 2 seconds; the loop ends on that timeout, EOF or an error.
  timeval drain{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The fd is removed before close so Stop never shuts down a descriptor number the kernel has
    // already reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    ++finished_;
  }
  // WaitFinished re-checks finished_ under mu_ when this wakes it.
  cv_.notify_all();
}

}  // namespace quillon::testsupport
