/*
 * Runs the monitoring HTTP listener: one event thread multiplexes the listening socket, an eventfd
 * and every connection through epoll, while two Producer threads compute the /metrics and /readyz
 * answers. Each connection cycles from kReading through an optional kProducing wait to kWriting
 * and back, or is closed. Loop's epoll timeout is the nearest per-connection deadline, which
 * Expire enforces. Producers hand answers to Deliver, which queues them in delivered_ under mu_
 * and signals the eventfd, and the event thread applies them in TakeDelivered. conns_ is touched
 * only by the event thread, so Stop joins that thread before stopping the producers and clearing
 * the connections.
 */
#include "lib/metrics/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/common/ascii.h"
#include "lib/common/lines.h"
#include "lib/common/sys.h"
#include "lib/metrics/metrics.h"

namespace quillon::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor, closed with its holder.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  // Moving leaves the source at -1, so exactly one holder closes the descriptor; move assignment
  // closes its own descriptor first.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// epoll tags of the two descriptors that are not connections; connection
// ids start above them and are never reused.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kFirstConnection = 2;
// Connections accepted per wake-up. The requests already there are read
// first, so that a burst of connections cannot displace a probe before its
// request is read.
constexpr int kAcceptBatch = 16;
// Out of descriptors: accepting pauses this long instead of spinning.
constexpr std::chrono::milliseconds kAcceptPause{100};
constexpr char kTextType[] = "text/plain; charset=utf-8";

struct Answer {
  int status = 200;
  std::string content_type = kTextType;
  std::string body;
  bool allow_get = false;  // an Allow: GET header (405)
};

Answer Text(int status, std::string body) { return Answer{status, kTextType, std::move(body), false}; }

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// A HEAD request gets the headers alone.
std::string Render(const Answer& a, bool keep_alive, bool with_body) {
  // Content-Length is the body's size even when the body is left out, so a HEAD reports the length
  // a GET would get; "ok\n" gives Content-Length: 3.
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " ";
  out.append(ReasonPhrase(a.status));
  out += "\r\nContent-Type: " + a.content_type + "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
  if (a.allow_get) out += "Allow: GET\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (with_body) out += a.body;
  return out;
}

bool KnownPath(std::string_view path) { return path == "/metrics" || path == "/healthz" || path == "/readyz"; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The punctuation an HTTP token allows besides letters and digits.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists token (any case).
bool ListsToken(std::string_view value, std::string_view token) {
  // Each comma-separated element is trimmed and compared. Given "Keep-Alive, close" and the token
  // "close", the first element fails and the second matches. An empty element never matches a
  // non-empty token.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualFoldAscii(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Where the head in buffered ends (just past its blank line), or npos.
size_t HeadEnd(std::string_view buffered) {
  // Walks line by line; a line that is empty or holds only '\r' is the blank line. For "GET /
  // HTTP/1.1\r\n\r\n" the first newline is at 15, the next line starts at 16 with '\r' and ends at
  // 17, so 18 is returned.
  size_t from = 0;
  while (true) {
    const size_t nl = buffered.find('\n', from);
    if (nl == std::string_view::npos) return nl;
    const bool blank = nl == from || (nl == from + 1 && buffered[from] == '\r');
    if (blank) return nl + 1;
    from = nl + 1;
  }
}

struct Request {
  std::string method;
  std::string path;  // without the query
  bool keep_alive = true;
};

// Parses a whole head (request line, header lines, the blank line); false
// when it is not an HTTP/1.x request.
bool ParseHead(std::string_view head, Request* req) {
  std::vector<std::string_view> lines = SplitLines(head);
  if (lines.empty()) return false;
  const std::string_view line = lines[0];
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // The request line must hold exactly two spaces: in "GET  / HTTP/1.1", with its doubled space, a
  // third space is found and the line is rejected.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  req->method = std::string(method);
  // "/metrics?x=1" becomes "/metrics"; without a '?' the whole target is kept.
  req->path = std::string(target.substr(0, target.find('?')));

  std::optional<bool> connection_close;
  bool body = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) break;  // the blank line
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || !IsToken(lines[i].substr(0, colon))) return false;
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = Trim(lines[i].substr(colon + 1));
    if (EqualFoldAscii(name, "connection")) {
      // A close from any Connection header wins in either order. keep-alive records false only
      // while nothing is recorded yet, because !connection_close is true only for an empty
      // optional.
      if (ListsToken(value, "close")) connection_close = true;
      if (ListsToken(value, "keep-alive") && !connection_close) connection_close = false;
    } else if (EqualFoldAscii(name, "transfer-encoding") || (EqualFoldAscii(name, "content-length") && value != "0")) {
      body = true;
    }
  }
  // HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only when
  // asked. A body is never read, so its connection cannot carry another request.
  req->keep_alive = version == "HTTP/1.1" ? !connection_close.value_or(false) : !connection_close.value_or(true);
  if (body) req->keep_alive = false;
  return true;
}

// Makes one answer at a time on a thread of its own for every request that
// asked since the last one began.
class Producer {
 public:
  using Deliver = std::function<void(std::vector<uint64_t> ids, std::shared_ptr<const Answer> answer)>;

  Producer(std::function<Answer()> make, Deliver deliver)
      : make_(std::move(make)), deliver_(std::move(deliver)), thread_([this] { Run(); }) {}
  ~Producer() { Stop(); }
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Ids that ask while an answer is being made wait in waiting_ and share the next answer.
  void Ask(uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      waiting_.push_back(id);
    }
    cv_.notify_one();
  }

  // Joins the thread once an answer being made is done.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      // stop_ is checked before waiting_, so ids still queued at stop get no answer.
      cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
      if (stop_) return;
      std::vector<uint64_t> ids;
      // Takes every id queued so far and releases the lock while make_ and deliver_ run, so Ask
      // never blocks on a computation.
      ids.swap(waiting_);
      lock.unlock();
      std::shared_ptr<const Answer> answer;
      try {
        answer = std::make_shared<const Answer>(make_());
      } catch (const std::exception&) {
        answer = std::make_shared<const Answer>(Text(500, "internal error\n"));
      }
      // Runs on this thread; the Deliver passed in by Server::Impl takes its own lock.
      deliver_(std::move(ids), std::move(answer));
      lock.lock();
    }
  }

  const std::function<Answer()> make_;
  const Deliver deliver_;
  std::mutex mu_;
  std::condition_variable cv_;     // a request is waiting, or stop
  std::vector<uint64_t> waiting_;  // guarded by mu_
  bool stop_ = false;              // guarded by mu_
  std::thread thread_;             // last: starts once the rest is there
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(ServerOptions opts) : opts_(std::move(opts)) {}
  ~Impl() { Stop(); }

  Error Bind();
  void Start();
  void Stop();
  int port() const { return port_; }
  // Atomic, so any thread may set it while the event thread reads it in Route and NotReadyReason.
  void SetStopping() { stopping_ = true; }

 private:
  // kReading: a head is expected or being served; kProducing: a Producer is making the answer and
  // no events are watched; kWriting: out is being sent.
  enum class State { kReading, kProducing, kWriting };
  struct Conn {
    Fd fd;
    State state = State::kReading;
    uint32_t events = 0;  // the epoll interest set now
    std::string in;       // bytes of the head (or heads) read and not yet served
    std::string out;      // the answer being written
    // Bytes of out already sent; Flush resumes from here.
    size_t written = 0;
    bool close_after = false;                     // after this answer; also once the peer has stopped sending
    bool head_method = false;                     // the request being answered is a HEAD
    Clock::time_point last_read;                  // or accepted, or last answer sent
    std::optional<Clock::time_point> head_since;  // first byte of the head in progress
    // The whole answer must be sent by this time, which Respond sets from read_timeout.
    Clock::time_point write_until;
  };

  void Loop();
  void AcceptSome(Clock::time_point now);
  void Evict();
  void OnEvent(uint64_t id, uint32_t events, Clock::time_point now);
  // The functions below return false once they closed the connection (c is gone then).
  bool OnReadable(uint64_t id, Conn& c, Clock::time_point now);
  bool ServeBuffered(uint64_t id, Conn& c, Clock::time_point now);
  bool Route(uint64_t id, Conn& c, const Request& req, Clock::time_point now);
  bool Respond(uint64_t id, Conn& c, const Answer& answer, Clock::time_point now);
  bool Flush(uint64_t id, Conn& c, Clock::time_point now);
  void Watch(uint64_t id, Conn& c, uint32_t events);
  void Close(uint64_t id) { conns_.erase(id); }  // closing the descriptor leaves epoll too
  void Deliver(std::vector<uint64_t> ids, std::shared_ptr<const Answer> answer);
  void TakeDelivered(Clock::time_point now);
  void Expire(Clock::time_point now);
  std::optional<Clock::time_point> ReadDeadline(const Conn& c) const;
  int WaitMs(Clock::time_point now) const;
  std::string NotReadyReason() const;

  const ServerOptions opts_;
  Fd listen_;
  Fd epoll_;
  Fd wake_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stop_{false};
  std::mutex stop_mu_;  // Stop against Stop
  std::unique_ptr<Producer> metrics_;
  std::unique_ptr<Producer> ready_;
  std::thread thread_;

  // The event thread's alone.
  std::map<uint64_t, Conn> conns_;  // by id: oldest first
  // Ids only grow, so a late delivery for a closed id cannot reach a newer connection. Map order
  // is also accept order, which Evict relies on.
  uint64_t next_id_ = kFirstConnection;
  std::optional<Clock::time_point> accept_paused_until_;

  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::shared_ptr<const Answer>>> delivered_;  // guarded by mu_
};

Error Server::Impl::Bind() {
  // Tries each resolved address in turn until one binds and listens; why keeps the errno of the
  // last failure for the message.
  const std::string where = "cannot listen on " + opts_.address.host + ":" + std::to_string(opts_.address.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(opts_.address.port);
  const int rc = ::getaddrinfo(opts_.address.host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return Error(where + ": " + ::gai_strerror(rc));
  // Frees the address list on every return path below.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(found, ::freeaddrinfo);
  int why = 0;
  for (const addrinfo* ai = found; ai != nullptr && !listen_; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      why = errno;
      continue;
    }
    // SO_REUSEADDR only: SO_REUSEPORT would let a second process share a
    // taken address instead of refusing it.
    const int yes = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      why = errno;
      continue;
    }
    listen_ = std::move(fd);
  }
  if (!listen_) return Error(why != 0 ? where + ": " + ErrnoText(why) : where);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Error(where + ": " + ErrnoText(errno));
  }
  // Read back from the socket so that port 0 reports the port the kernel chose.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll_ || !wake_) return Error(where + ": " + ErrnoText(errno));
  // The listener and the eventfd carry fixed tags, so Loop tells them apart from connection ids
  // without a lookup.
  for (const auto& [fd, tag] : {std::pair{listen_.get(), kListenTag}, std::pair{wake_.get(), kWakeTag}}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return Error(where + ": " + ErrnoText(errno));
  }
  return Error();
}

void Server::Impl::Start() {
  // Called on the producer threads; Deliver only queues under mu_ and wakes the event thread.
  auto deliver = [this](std::vector<uint64_t> ids, std::shared_ptr<const Answer> answer) {
    Deliver(std::move(ids), std::move(answer));
  };
  metrics_ = std::make_unique<Producer>(
      [this] {
        // Without a metrics function the body is empty but the status is still 200.
        return Answer{200, std::string(kContentType), opts_.metrics ? opts_.metrics() : std::string(), false};
      },
      deliver);
  ready_ = std::make_unique<Producer>(
      [this] {
        std::string reason = NotReadyReason();
        // A non-empty reason becomes the 503 body: "warming up" gives 503 "warming up\n".
        return reason.empty() ? Text(200, "ok\n") : Text(503, reason + "\n");
      },
      deliver);
  thread_ = std::thread([this] { Loop(); });
}

void Server::Impl::Stop() {
  // Serializes concurrent Stop calls; a later call finds the threads no longer joinable and only
  // repeats the cleanup.
  std::lock_guard<std::mutex> lock(stop_mu_);
  stop_ = true;
  if (wake_) {
    const uint64_t one = 1;
    // Wakes epoll_wait so Loop sees stop_ without waiting for its timeout.
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  // After the event thread: a late answer only lands in delivered_.
  if (metrics_) metrics_->Stop();
  if (ready_) ready_->Stop();
  conns_.clear();
  listen_.Reset();
}

std::string Server::Impl::NotReadyReason() const {
  if (stopping_) return "stopping";
  return opts_.not_ready ? opts_.not_ready() : std::string();
}

void Server::Impl::Loop() {
  epoll_event events[64];
  while (!stop_) {
    // WaitMs gives -1 when nothing is due, which blocks until an event arrives.
    const int n = ::epoll_wait(epoll_.get(), events, 64, WaitMs(Clock::now()));
    // On EINTR n is negative, so no event is handled but the deadlines are still checked.
    if (n < 0 && errno != EINTR) break;
    const Clock::time_point now = Clock::now();
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        accept = true;
      } else if (tag == kWakeTag) {
        uint64_t count = 0;
        // Reading resets the eventfd counter, so its level-triggered readiness stops until the
        // next write.
        [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
      } else {
        OnEvent(tag, events[i].events, now);
      }
    }
    TakeDelivered(now);
    if (accept) AcceptSome(now);
    // Takes a fresh clock reading, since handling this round's events may have taken time.
    Expire(Clock::now());
  }
  conns_.clear();
  listen_.Reset();
}

void Server::Impl::AcceptSome(Clock::time_point now) {
  // A max_connections of 0 or below still holds one connection.
  const size_t cap = static_cast<size_t>(std::max(1, opts_.limits.max_connections));
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the listener's interest set is emptied so its pending
      // readiness stops waking the loop, and Expire restores EPOLLIN after kAcceptPause. EAGAIN
      // and the other errors just end this batch.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        epoll_event ev{};
        ev.data.u64 = kListenTag;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
        accept_paused_until_ = now + kAcceptPause;
      }
      return;
    }
    // Evicting before the insert keeps the count at cap: with cap 64 and 64 held, the 65th
    // connection displaces one first.
    if (conns_.size() >= cap) Evict();
    const uint64_t id = next_id_++;
    Conn& c = conns_[id];
    c.fd = Fd(fd);
    c.last_read = now;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    // If epoll refuses the descriptor, closing it drops the connection at once.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      Close(id);
      continue;
    }
    c.events = EPOLLIN;
    // A client sends its request right after connecting; most are there now.
    OnReadable(id, c, now);
  }
}

void Server::Impl::Evict() {
  // conns_ iterates by ascending id, so this picks the oldest connection waiting for a request,
  // else the oldest in any state.
  auto victim = std::find_if(conns_.begin(), conns_.end(),
                             [](const auto& entry) { return entry.second.state == State::kReading; });
  if (victim == conns_.end()) victim = conns_.begin();
  if (victim != conns_.end()) conns_.erase(victim);
}

void Server::Impl::OnEvent(uint64_t id, uint32_t events, Clock::time_point now) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  switch (c.state) {
    case State::kReading:
      if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) OnReadable(id, c, now);
      return;
    case State::kWriting:
      if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && Flush(id, c, now) && c.state == State::kReading) {
        // Once the answer is fully sent, heads already buffered behind it are served without
        // waiting for new bytes.
        ServeBuffered(id, c, now);
      }
      return;
    case State::kProducing:
      // Nothing is read meanwhile; a peer that is gone gets no answer.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) Close(id);
      return;
  }
}

bool Server::Impl::OnReadable(uint64_t id, Conn& c, Clock::time_point now) {
  const size_t limit = opts_.limits.max_head_bytes;
  bool ended = false;
  // Reads until the buffer reaches max_head_bytes, asking recv only for what still fits: with 8192
  // allowed and 8000 buffered, it asks for at most 192 bytes.
  while (c.in.size() < limit) {
    char buf[4096];
    const ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, limit - c.in.size()), 0);
    if (n > 0) {
      // The head timeout counts from the first byte of a new head.
      if (c.in.empty()) c.head_since = now;
      c.in.append(buf, static_cast<size_t>(n));
      c.last_read = now;
      continue;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Close(id);
    return false;
  }
  // After EOF no further request can come, so whatever answer is served next closes the
  // connection.
  if (ended) c.close_after = true;
  if (!ServeBuffered(id, c, now)) return false;
  // EOF with only a partial head or nothing buffered leaves nothing to answer.
  if (ended && c.state == State::kReading) {
    Close(id);
    return false;
  }
  return true;
}

bool Server::Impl::ServeBuffered(uint64_t id, Conn& c, Clock::time_point now) {
  // Serves pipelined heads one after another as long as each answer goes out at once. A kProducing
  // or unfinished kWriting state stops the loop, and the rest stays in in.
  while (c.state == State::kReading) {
    const size_t end = HeadEnd(c.in);
    if (end == std::string::npos) {
      // No blank line inside a full buffer means the head can never fit.
      if (c.in.size() >= opts_.limits.max_head_bytes) {
        c.close_after = true;
        c.head_method = false;
        return Respond(id, c, Text(431, "request head too large\n"), now);
      }
      // Restores read interest, which writing or producing had replaced.
      Watch(id, c, EPOLLIN);
      return true;
    }
    Request req;
    const bool ok = ParseHead(std::string_view(c.in).substr(0, end), &req);
    // Drops the consumed head, even when it did not parse.
    c.in.erase(0, end);
    if (c.in.empty()) {
      c.head_since.reset();
    } else {
      c.head_since = now;  // the next request's bytes came with this one
    }
    if (!ok) {
      c.close_after = true;
      c.head_method = false;
      return Respond(id, c, Text(400, "bad request\n"), now);
    }
    if (!req.keep_alive) c.close_after = true;
    // Route answers HEAD with 404 or 405, and this flag makes that answer carry headers only.
    c.head_method = req.method == "HEAD";
    if (!Route(id, c, req, now)) return false;
  }
  return true;
}

// Path first, then method: an unknown path is 404 whatever the method.
bool Server::Impl::Route(uint64_t id, Conn& c, const Request& req, Clock::time_point now) {
  if (!KnownPath(req.path)) return Respond(id, c, Text(404, "not found\n"), now);
  if (req.method != "GET") {
    Answer answer = Text(405, "method not allowed\n");
    answer.allow_get = true;
    return Respond(id, c, answer, now);
  }
  if (req.path == "/healthz") return Respond(id, c, Text(200, "ok\n"), now);
  // While stopping, /readyz is answered here without the ready Producer.
  if (req.path == "/readyz" && stopping_) return Respond(id, c, Text(503, "stopping\n"), now);
  c.state = State::kProducing;
  // No events are watched while producing, so pipelined bytes stay in the socket until the answer
  // is sent.
  Watch(id, c, 0);
  (req.path == "/metrics" ? metrics_ : ready_)->Ask(id);
  return true;
}

bool Server::Impl::Respond(uint64_t id, Conn& c, const Answer& answer, Clock::time_point now) {
  // The answer says keep-alive unless it ends the connection.
  c.out = Render(answer, !c.close_after, !c.head_method);
  c.written = 0;
  c.state = State::kWriting;
  c.write_until = now + opts_.limits.read_timeout;
  return Flush(id, c, now);
}

bool Server::Impl::Flush(uint64_t id, Conn& c, Clock::time_point now) {
  while (c.written < c.out.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
    if (n > 0) {
      c.written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Watch(id, c, EPOLLOUT);
      return true;
    }
    // A zero return or any other error closes the connection.
    Close(id);
    return false;
  }
  if (c.close_after) {
    Close(id);
    return false;
  }
  c.out.clear();
  c.written = 0;
  c.state = State::kReading;
  // The idle timeout counts from the answer sent, not from the last bytes read.
  c.last_read = now;
  return true;
}

void Server::Impl::Watch(uint64_t id, Conn& c, uint32_t events) {
  // Skips the syscall when the interest set is already this one.
  if (c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev);
  c.events = events;
}

void Server::Impl::Deliver(std::vector<uint64_t> ids, std::shared_ptr<const Answer> answer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every id gets the same shared answer, so one computation serves the whole batch.
    for (uint64_t id : ids) delivered_.emplace_back(id, answer);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Server::Impl::TakeDelivered(Clock::time_point now) {
  std::vector<std::pair<uint64_t, std::shared_ptr<const Answer>>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Swapped out under the lock and handled without it, so a producer delivering meanwhile is not
    // held up by Respond.
    taken.swap(delivered_);
  }
  for (const auto& [id, answer] : taken) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.state != State::kProducing) continue;  // closed meanwhile
    Conn& c = it->second;
    // Once the answer is sent, any pipelined heads behind the request are served.
    if (Respond(id, c, *answer, now) && c.state == State::kReading) ServeBuffered(id, c, now);
  }
}

std::optional<Clock::time_point> Server::Impl::ReadDeadline(const Conn& c) const {
  switch (c.state) {
    case State::kReading: {
      Clock::time_point until = c.last_read + opts_.limits.read_timeout;
      // A trickled head cannot outlast head_timeout. With read_timeout 5 s and head_timeout 10 s,
      // a head begun at 0 s whose last byte came at 8 s expires at min(13, 10) = 10 s.
      if (c.head_since) until = std::min(until, *c.head_since + opts_.limits.head_timeout);
      return until;
    }
    case State::kWriting:
      return c.write_until;
    case State::kProducing:
      return std::nullopt;  // the answer is on its way, bounded by its maker
  }
  return std::nullopt;
}

void Server::Impl::Expire(Clock::time_point now) {
  // Ends the accept pause set in AcceptSome.
  if (accept_paused_until_ && now >= *accept_paused_until_) {
    accept_paused_until_.reset();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenTag;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
  }
  // Ids are collected first, because Respond and Close change conns_ and would break the
  // iteration.
  std::vector<uint64_t> due;
  for (const auto& [id, c] : conns_) {
    const std::optional<Clock::time_point> until = ReadDeadline(c);
    if (until && now >= *until) due.push_back(id);
  }
  for (uint64_t id : due) {
    Conn& c = conns_.at(id);
    // A head begun and not finished is told why; a silent connection just closes.
    if (c.state == State::kReading && !c.in.empty()) {
      c.close_after = true;
      c.head_method = false;
      // The connection is now kWriting with its own write_until; if the answer stays unsent past
      // that, a later round closes it.
      Respond(id, c, Text(408, "request timeout\n"), now);
    } else {
      Close(id);
    }
  }
}

int Server::Impl::WaitMs(Clock::time_point now) const {
  // The nearest of the accept pause and every connection's deadline; kProducing connections add
  // none.
  std::optional<Clock::time_point> next = accept_paused_until_;
  for (const auto& [id, c] : conns_) {
    const std::optional<Clock::time_point> until = ReadDeadline(c);
    if (until && (!next || *until < *next)) next = until;
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  // Rounded up: waking a moment early would only spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  // Clamped so a far deadline fits epoll_wait's int.
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  // Splits at the last colon, so "[::1]:9090" splits right before 9090.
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
  // At most five digits, so n stays small before the range check: "65536" parses to 65536 and
  // fails, while "123456" fails on its length.
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) n = n * 10 + (c - '0');
  }
  if (!ok || n > 65535) return Error("the port must be a number from 0 to 65535, got \"" + std::string(text) + "\"");
  // ":9090" gives the IPv4 wildcard host.
  return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host), n};
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions opts) {
  auto impl = std::make_unique<Impl>(std::move(opts));
  // On failure impl is destroyed here, and its Fd members close whatever Bind had opened.
  if (Error err = impl->Bind()) return err;
  impl->Start();
  // Built with new because the constructor is private.
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port(); }

void Server::SetStopping() { impl_->SetStopping(); }

void Server::Stop() { impl_->Stop(); }

}  // namespace quillon::metrics
