// quillon-delayserver: the slow endpoint of the worker benchmark. Answers
// every HTTP request with 200 and a small JSON body, MS milliseconds after
// the request arrived, then closes the connection:
//
//   quillon-delayserver [--port N] [--delay-ms MS] [--arrivals FILE]
//   listening 127.0.0.1:PORT
//
// --arrivals FILE appends a line per request whose path holds "/c/DIGITS"
// (a job's creation time, in microseconds since the Unix epoch): "DIGITS
// ARRIVAL", ARRIVAL being when the request's first bytes were read, on the
// same clock (CLOCK_REALTIME), for the stream latency bench.
//
// One thread and one epoll set for every connection, so that the endpoint
// takes little of the CPU it shares with the service under test (a thread
// per waiting request costs a wake-up and a stack each).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeader = 64 << 10;
constexpr char kResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "{\"ok\":true}";

struct Conn {
  bool open = false;
  std::string in;
  size_t body_left = 0;  // request body bytes still to read once the header is complete
  bool header_done = false;
  bool answered = false;  // queued for an answer: what arrives after is ignored
  size_t sent = 0;
  int64_t arrived_us = 0;  // when its first bytes were read
};

std::vector<Conn> conns;
FILE* arrivals = nullptr;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The "/c/DIGITS" of the request line, logged with the arrival time.
void LogArrival(std::string_view header, int64_t arrived_us) {
  const std::string_view line = header.substr(0, header.find("\r\n"));
  const size_t at = line.find("/c/");
  if (at == std::string_view::npos) return;
  const std::string_view rest = line.substr(at + 3);
  const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
  if (digits.empty()) return;
  std::fprintf(arrivals, "%.*s %lld\n", static_cast<int>(digits.size()), digits.data(),
               static_cast<long long>(arrived_us));
}
std::deque<std::pair<Clock::time_point, int>> due;  // in arrival order, so in deadline order
int ep = -1;

void Close(int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  conns[static_cast<size_t>(fd)] = Conn{};
}

// Content-Length of a complete header block, 0 when absent.
size_t ContentLength(std::string_view header) {
  size_t pos = 0;
  while ((pos = header.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = header.substr(pos, header.find("\r\n", pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() <= kName.size()) continue;
    bool match = true;  // ASCII case folded: '-' and ':' stay as they are
    for (size_t i = 0; i < kName.size() && match; ++i) match = (line[i] | 0x20) == kName[i];
    if (match) return std::strtoull(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return 0;
}

// Reads what arrived; queues the answer once the whole request is in.
void Read(int fd, std::chrono::milliseconds delay) {
  Conn& c = conns[static_cast<size_t>(fd)];
  char buf[16 << 10];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      if (!c.answered) {
        Close(fd);
        return;
      }
      // The answer is queued and closes it when due; stop hearing of the end.
      epoll_event ev{};
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (c.answered) continue;
    size_t used = 0;
    if (!c.header_done) {
      if (c.in.empty() && arrivals != nullptr) c.arrived_us = NowUs();
      c.in.append(buf, static_cast<size_t>(n));
      const size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() > kMaxHeader) Close(fd);
        continue;
      }
      c.header_done = true;
      if (arrivals != nullptr) LogArrival(c.in, c.arrived_us);
      c.body_left = ContentLength(std::string_view(c.in).substr(0, end + 2));
      used = c.in.size() - (end + 4);
      c.in.clear();
    } else {
      used = static_cast<size_t>(n);
    }
    c.body_left -= std::min(c.body_left, used);
    if (c.body_left == 0) {
      c.answered = true;
      due.emplace_back(Clock::now() + delay, fd);
    }
  }
}

// Sends the answer (the rest of it after a short write) and closes.
void Answer(int fd) {
  Conn& c = conns[static_cast<size_t>(fd)];
  constexpr size_t kLen = sizeof kResponse - 1;
  while (c.sent < kLen) {
    const ssize_t n = write(fd, kResponse + c.sent, kLen - c.sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
      return;
    }
    if (n < 0) break;
    c.sent += static_cast<size_t>(n);
  }
  Close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  long delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (opt == "--delay-ms") {
      delay_ms = std::atol(argv[i + 1]);
    } else if (opt == "--arrivals") {
      arrivals = std::fopen(argv[i + 1], "a");
      if (arrivals == nullptr) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[i + 1], std::strerror(errno));
        return 1;
      }
      // A line at a time: the bench stops the server with a signal.
      setvbuf(arrivals, nullptr, _IOLBF, 0);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (port < 0 || port > 65535 || delay_ms < 0) {
    std::fprintf(stderr, "usage: quillon-delayserver [--port N] [--delay-ms MS] [--arrivals FILE]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 4096) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  std::printf("listening 127.0.0.1:%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  const std::chrono::milliseconds delay(delay_ms);
  epoll_event events[256];
  while (true) {
    // A timeout to the nanosecond: whole milliseconds would add up to 1 ms to every answer.
    timespec wait{};
    timespec* timeout = nullptr;
    if (!due.empty()) {
      const auto left = std::max<Clock::duration>(Clock::duration::zero(), due.front().first - Clock::now());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      wait.tv_sec = static_cast<time_t>(ns / 1000000000);
      wait.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &wait;
    }
    const int n = epoll_pwait2(ep, events, 256, timeout, nullptr);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == lfd) {
        int cfd;
        while ((cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (static_cast<size_t>(cfd) >= conns.size()) conns.resize(static_cast<size_t>(cfd) + 1024);
          conns[static_cast<size_t>(cfd)].open = true;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = cfd;
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &ev);
        }
        continue;
      }
      if (!conns[static_cast<size_t>(fd)].open) continue;
      if (events[i].events & EPOLLOUT) {
        Answer(fd);
      } else {
        Read(fd, delay);
      }
    }
    const auto now = Clock::now();
    while (!due.empty() && due.front().first <= now) {
      const int fd = due.front().second;
      due.pop_front();
      if (conns[static_cast<size_t>(fd)].open) Answer(fd);
    }
  }
}
