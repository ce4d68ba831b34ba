/*
 * Drives a loopback TCP socket in nonblocking mode, with poll and a deadline bounding each
 * connect, send and receive. Received bytes go into buffered_. ReadAnswer cuts one whole answer
 * (head plus Content-Length body) from it, and WaitClosed hands out whatever is left. Close resets
 * both the descriptor and the buffer, and moves carry both along, leaving the source closed.
 */
#include "tests/support/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "lib/common/ascii.h"

namespace quillon::testsupport {
namespace {

int MillisLeft(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  // The value is clamped at 0 so an expired deadline makes poll return at once, because a negative
  // timeout would make poll wait forever.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// The Content-Length of a head, 0 when it has none.
size_t ContentLength(std::string_view head) {
  const std::string lower = ToLowerAscii(head);
  // Lower-casing matches the name in any case; the leading newline anchors it at a line start, so
  // a header such as X-Content-Length: does not match.
  const size_t at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 16 is the length of the searched text; strtoull skips the spaces after the colon and stops at
  // the CR, so "\ncontent-length: 42\r" gives 42.
  return static_cast<size_t>(std::strtoull(lower.c_str() + at + 16, nullptr, 10));
}

}  // namespace

// The moved-from client is left with fd_ -1, so its destructor closes nothing.
TcpClient::TcpClient(TcpClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffered_(std::move(o.buffered_)) {}

TcpClient& TcpClient::operator=(TcpClient&& o) noexcept {
  if (this != &o) {
    // Closes this client's own socket before taking over the other's.
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
  }
  return *this;
}

bool TcpClient::Connect(int port, std::chrono::milliseconds timeout) {
  Close();
  // The socket is nonblocking so that connect can be bounded by poll with the given timeout.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd_, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // EINPROGRESS means the handshake is still pending; poll waits for the socket to become
    // writable, then SO_ERROR tells whether it connected, e.g. ECONNREFUSED when nothing listens.
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      Close();
      return false;
    }
  }
  return true;
}

bool TcpClient::Send(std::string_view data) {
  while (!data.empty() && fd_ >= 0) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 10000) != 1 || (p.revents & (POLLERR | POLLHUP)) != 0) return false;
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return fd_ >= 0;
}

bool TcpClient::ReadSome(std::chrono::steady_clock::time_point until, bool* ended) {
  *ended = false;
  pollfd p{fd_, POLLIN, 0};
  // On a timeout or a poll error this returns false, and ended stays false.
  if (::poll(&p, 1, MillisLeft(until)) != 1) return false;
  char buf[16384];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // A zero read is an orderly close; any error other than EAGAIN or EINTR counts as the end too.
  if (n > 0) {
    buffered_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    *ended = true;
  }
  return true;
}

std::string TcpClient::ReadAnswer(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    const size_t head_end = buffered_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The head is passed up to and including its last CRLF; e.g. head_end 40 and Content-Length
      // 5 need 40 + 4 + 5 = 49 buffered bytes, and with no length the head alone is whole.
      const size_t whole = head_end + 4 + ContentLength(buffered_.substr(0, head_end + 2));
      if (buffered_.size() >= whole) {
        std::string answer = buffered_.substr(0, whole);
        // Bytes beyond this answer stay buffered for the next call.
        buffered_.erase(0, whole);
        return answer;
      }
    }
    bool ended = false;
    // Empty on a timeout or when the peer closed before the answer was whole.
    if (!ReadSome(until, &ended) || ended) return {};
  }
  return {};
}

bool TcpClient::WaitClosed(std::chrono::milliseconds timeout, std::string* text) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool ended = false;
  while (fd_ >= 0 && !ended) {
    if (!ReadSome(until, &ended)) break;
  }
  // The text is handed out whether or not the close came in time.
  if (text != nullptr) text->append(buffered_);
  buffered_.clear();
  return ended;
}

void TcpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffered_.clear();
}

}  // namespace quillon::testsupport
