#include "lib/http/async.h"

#include <curl/curl.h>
#include <sys/epoll.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/http/internal/transfer.h"

namespace quillon::http {
namespace {

using internal::Transfer;

constexpr std::string_view kLoopStopped = "event loop stopped";

class Multi;

// Posts the cancellation of an exchange to its loop, from whichever thread
// stops the exchange's context.
struct CancelPoster {
  Multi* multi;
  uint64_t id;
  void operator()() const;
};

// One exchange on a loop; the transfer points into ctx and holds what it
// needs of the request.
struct Pending {
  Pending(Context c, Done d) : ctx(std::move(c)), done(std::move(d)) {}

  uint64_t id = 0;
  Context ctx;
  Done done;
  std::unique_ptr<Transfer> transfer;
  bool in_multi = false;
  std::optional<std::stop_callback<CancelPoster>> on_stop;
};

// Calls done with result from the loop's queue: done never runs inside
// Start. Inline only when the loop takes no more work.
void PostDone(loop::Loop& loop, Done done, Result<Response> result) {
  auto call = std::make_shared<std::pair<Done, Result<Response>>>(std::move(done), std::move(result));
  if (!loop.Post([call] { call->first(std::move(call->second)); })) call->first(std::move(call->second));
}

// The libcurl multi handle of one loop: its sockets are watched by the
// loop's epoll set and its timer is a loop timer. Loop thread only.
class Multi : public loop::Loop::Service {
 public:
  explicit Multi(loop::Loop& loop) : loop_(loop) {}
  ~Multi() override {
    for (auto& [id, p] : pending_) {
      if (p->in_multi) curl_multi_remove_handle(multi_, p->transfer->easy());
    }
    pending_.clear();
    loop_.CancelTimer(timer_);
    if (multi_ != nullptr) {
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi_);
    }
  }

  // The loop's multi, made on first use; nullptr when libcurl cannot make one.
  static Multi* Of(loop::Loop& loop) {
    static const char kKey = 0;
    if (auto* m = static_cast<Multi*>(loop.FindService(&kKey))) return m;
    auto m = std::make_unique<Multi>(loop);
    m->multi_ = curl_multi_init();
    if (m->multi_ == nullptr) return nullptr;
    // A connection per exchange, as with Do: no HTTP/2 stream joins another's.
    if (curl_multi_setopt(m->multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING) != CURLM_OK ||
        curl_multi_setopt(m->multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket) != CURLM_OK ||
        curl_multi_setopt(m->multi_, CURLMOPT_SOCKETDATA, m.get()) != CURLM_OK ||
        curl_multi_setopt(m->multi_, CURLMOPT_TIMERFUNCTION, &OnTimer) != CURLM_OK ||
        curl_multi_setopt(m->multi_, CURLMOPT_TIMERDATA, m.get()) != CURLM_OK) {
      return nullptr;
    }
    Multi* raw = m.get();
    loop.AddService(&kKey, std::move(m));
    return raw;
  }

  void Start(Context ctx, Request request, Done done) {
    if (shut_down_) {
      PostDone(loop_, std::move(done), internal::RequestError(ctx, request, kLoopStopped, kCanceledKind));
      return;
    }
    auto p = std::make_unique<Pending>(std::move(ctx), std::move(done));
    Result<std::unique_ptr<Transfer>> opened = Transfer::Open(p->ctx, std::move(request));
    if (!opened.ok()) {
      PostDone(loop_, std::move(p->done), opened.error());
      return;
    }
    p->transfer = std::move(*opened);
    p->id = ++next_id_;
    curl_easy_setopt(p->transfer->easy(), CURLOPT_PRIVATE, p.get());
    Pending* raw = p.get();
    pending_.emplace(raw->id, std::move(p));
    std::stop_token token = raw->ctx.StopToken();
    if (token.stop_possible()) raw->on_stop.emplace(token, CancelPoster{this, raw->id});
    starting_ = true;
    Run(raw);
    starting_ = false;
  }

  void PostCancel(uint64_t id) {
    loop_.Post([this, id] { Cancel(id); });
  }

  void Shutdown() override {
    shut_down_ = true;
    FailAll(kLoopStopped, kCanceledKind);
  }

 private:
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* m = static_cast<Multi*>(userp);
    if (what == CURL_POLL_REMOVE) {
      m->loop_.Unwatch(s);
      return 0;
    }
    uint32_t events = 0;
    if (what & CURL_POLL_IN) events |= EPOLLIN;
    if (what & CURL_POLL_OUT) events |= EPOLLOUT;
    Error err = m->loop_.Watch(s, events, [m, s](uint32_t ready) {
      int flags = 0;
      if (ready & (EPOLLIN | EPOLLHUP)) flags |= CURL_CSELECT_IN;
      if (ready & EPOLLOUT) flags |= CURL_CSELECT_OUT;
      if (ready & EPOLLERR) flags |= CURL_CSELECT_ERR;
      m->Action(s, flags);
    });
    return err ? -1 : 0;
  }

  static int OnTimer(CURLM*, long timeout_ms, void* userp) {
    auto* m = static_cast<Multi*>(userp);
    m->loop_.CancelTimer(m->timer_);
    m->timer_ = {};
    if (timeout_ms >= 0) {
      // Not from inside this callback: libcurl wants the action afterwards.
      m->timer_ = m->loop_.AddTimer(SteadyClock::now() + std::chrono::milliseconds(timeout_ms), [m] {
        m->timer_ = {};
        m->Action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }

  void Action(curl_socket_t s, int flags) {
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(multi_, s, flags, &running);
    // A socket libcurl has just let go of: a late event, nothing to do.
    if (mc != CURLM_OK && mc != CURLM_BAD_SOCKET) {
      FailAll(curl_multi_strerror(mc), {});
      return;
    }
    CheckDone();
  }

  void CheckDone() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      char* user = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      auto* p = reinterpret_cast<Pending*>(user);
      curl_multi_remove_handle(multi_, easy);
      p->in_multi = false;
      HopEnded(p, code, {});
    }
  }

  // Starts p's next hop.
  void Run(Pending* p) {
    if (Error err = p->transfer->PrepareHop()) {
      Finish(p, err);
      return;
    }
    if (CURLMcode mc = curl_multi_add_handle(multi_, p->transfer->easy()); mc != CURLM_OK) {
      HopEnded(p, CURLE_FAILED_INIT, curl_multi_strerror(mc));
      return;
    }
    p->in_multi = true;
  }

  void HopEnded(Pending* p, CURLcode code, const std::string& multi_error) {
    if (std::optional<Result<Response>> result = p->transfer->FinishHop(code, multi_error)) {
      Finish(p, std::move(*result));
    } else {
      Run(p);
    }
  }

  void Cancel(uint64_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending* p = it->second.get();
    p->transfer->MarkCancelled();
    Finish(p, *p->transfer->FinishHop(CURLE_ABORTED_BY_CALLBACK, {}));
  }

  // Ends every exchange running now with reason.
  void FailAll(std::string_view reason, std::string_view kind) {
    std::vector<uint64_t> ids;
    ids.reserve(pending_.size());
    for (const auto& [id, p] : pending_) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;  // ended by an earlier one's done
      Pending* p = it->second.get();
      Finish(p, p->transfer->Fail(reason, kind));
    }
  }

  // Frees p (its connection closes) and hands result to its done.
  void Finish(Pending* p, Result<Response> result) {
    if (p->in_multi) curl_multi_remove_handle(multi_, p->transfer->easy());
    std::unique_ptr<Pending> owned = std::move(pending_.extract(p->id).mapped());
    // Waits for a stop callback that runs on another thread right now.
    owned->on_stop.reset();
    Done done = std::move(owned->done);
    owned.reset();
    if (starting_) {
      PostDone(loop_, std::move(done), std::move(result));
    } else {
      done(std::move(result));
    }
  }

  loop::Loop& loop_;
  CURLM* multi_ = nullptr;
  loop::TimerId timer_;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_;
  uint64_t next_id_ = 0;
  bool shut_down_ = false;
  bool starting_ = false;  // inside Start: done is posted, not called
};

void CancelPoster::operator()() const { multi->PostCancel(id); }

void StartOnLoop(loop::Loop& loop, Context ctx, Request request, Done done) {
  Multi* multi = Multi::Of(loop);
  if (multi == nullptr) {
    PostDone(loop, std::move(done), internal::RequestError(ctx, request, "cannot create a transfer handle"));
    return;
  }
  multi->Start(std::move(ctx), std::move(request), std::move(done));
}

}  // namespace

void Start(loop::Loop& loop, const Context& ctx, Request request, Done done) {
  if (loop.InLoop()) {
    StartOnLoop(loop, ctx, std::move(request), std::move(done));
    return;
  }
  struct Args {
    Context ctx;
    Request request;
    Done done;
  };
  auto args = std::make_shared<Args>(Args{ctx, std::move(request), std::move(done)});
  if (!loop.Post([&loop, args] {
        StartOnLoop(loop, std::move(args->ctx), std::move(args->request), std::move(args->done));
      })) {
    args->done(internal::RequestError(args->ctx, args->request, kLoopStopped, kCanceledKind));
  }
}

loop::CallbackAwaiter<Result<Response>> DoAsync(loop::Loop& loop, const Context& ctx, Request request) {
  auto [child, cancel] = WithCancel(ctx);
  auto start = [&loop, child = child, request = std::move(request)](Done resolve) mutable {
    Start(loop, child, std::move(request), std::move(resolve));
  };
  return loop::CallbackAwaiter<Result<Response>>(loop, std::move(start), std::move(cancel));
}

}  // namespace quillon::http
