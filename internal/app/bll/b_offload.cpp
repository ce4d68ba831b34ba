/*
 * Runs blocking work on a fixed pool of detached threads and routes the results back to event
 * loops. Offload queues a function on one process-wide Pool, made on first use. OffloadedLookups
 * wraps each lookup of a blocking api::Lookups in a Call that Run sends to the pool, and PostTo
 * hands the answer to the asking loop; TokenOffloaded does the same for the OAuth cache. The loop,
 * the cache and the OffloadedLookups object are captured by reference, so they must outlive every
 * pending call.
 */
#include "internal/app/bll/b_offload.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quillon::bll {
namespace {

class Pool {
 public:
  // The threads are detached and loop forever in Work; nothing stops them, which is why the Pool
  // in Offload is never destroyed.
  explicit Pool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      std::thread([this] { Work(); }).detach();
    }
  }

  void Run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The queue is first in, first out; with several threads, functions start in that order but
      // may finish in another.
      queue_.push_back(std::move(fn));
    }
    // One waiter is woken, since each queued function needs just one thread.
    cv_.notify_one();
  }

 private:
  void Work() {
    pthread_setname_np(pthread_self(), "quillon-offload");
    // The lock is held only while waiting and taking a function; it is released around fn, so
    // other threads can take work and Run can queue meanwhile.
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // The predicate covers spurious wake-ups and a notify that came before this thread began
      // waiting.
      cv_.wait(lock, [&] { return !queue_.empty(); });
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

// Hands value to done on loop's thread (at once when the loop has finished).
template <class T>
void PostTo(loop::Loop& loop, std::function<void(T)> done, T value) {
  // done and value share one heap pair, so that the posted closure holds only a shared pointer and
  // the same pair serves the fallback call.
  auto call = std::make_shared<std::pair<std::function<void(T)>, T>>(std::move(done), std::move(value));
  // When Post fails because the loop has finished, done runs at once on this pool thread, so the
  // answer still reaches it.
  if (!loop.Post([call] { call->first(std::move(call->second)); })) call->first(std::move(call->second));
}

}  // namespace

void Offload(std::function<void()> fn) {
  // Never destroyed: its threads live as long as the process.
  static Pool* pool = new Pool(kOffloadThreads);
  pool->Run(std::move(fn));
}

void OffloadedLookups::Run(loop::Loop& loop, const Context& ctx, api::Headers headers, Call call,
                           api::LookupDone done) {
  // ctx, headers, call and done are copied or moved into the closure because the pool may run it
  // after the caller has returned.
  Offload([this, &loop, ctx, headers = std::move(headers), call = std::move(call), done = std::move(done)]() mutable {
    api::LookupAnswer answer;
    // The headers go to the blocking call by reference, so whatever it changes in them returns to
    // the loop with the value and the error.
    answer.error = call(blocking_, ctx, headers, &answer.value);
    answer.headers = std::move(headers);
    PostTo<api::LookupAnswer>(loop, std::move(done), std::move(answer));
  });
}

void OffloadedLookups::FindSystemVariableQuery(loop::Loop& loop, const Context& ctx, api::Headers headers,
                                               api::Query query, api::LookupDone done) {
  // Each lookup only binds its own argument (here the query) into a Call; Run does the offloading
  // for all five.
  Run(
      loop, ctx, std::move(headers),
      [query = std::move(query)](api::Lookups& api, const Context& c, api::Headers& h, json::Value* result) {
        return api.FindSystemVariableQuery(c, h, query, result);
      },
      std::move(done));
}

void OffloadedLookups::FindNodeById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                                    api::LookupDone done) {
  Run(
      loop, ctx, std::move(headers),
      [id = std::move(id)](api::Lookups& api, const Context& c, api::Headers& h, json::Value* result) {
        return api.FindNodeById(c, h, id, result);
      },
      std::move(done));
}

void OffloadedLookups::FindModelById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                                     api::LookupDone done) {
  Run(
      loop, ctx, std::move(headers),
      [id = std::move(id)](api::Lookups& api, const Context& c, api::Headers& h, json::Value* result) {
        return api.FindModelById(c, h, id, result);
      },
      std::move(done));
}

void OffloadedLookups::FindUserById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                                    api::LookupDone done) {
  Run(
      loop, ctx, std::move(headers),
      [id = std::move(id)](api::Lookups& api, const Context& c, api::Headers& h, json::Value* result) {
        return api.FindUserById(c, h, id, result);
      },
      std::move(done));
}

void OffloadedLookups::FindDepartmentById(loop::Loop& loop, const Context& ctx, api::Headers headers, std::string id,
                                          api::LookupDone done) {
  Run(
      loop, ctx, std::move(headers),
      [id = std::move(id)](api::Lookups& api, const Context& c, api::Headers& h, json::Value* result) {
        return api.FindDepartmentById(c, h, id, result);
      },
      std::move(done));
}

void TokenOffloaded(OAuthTokenCache& cache, loop::Loop& loop, const Context& ctx, const Auth& auth,
                    std::function<void(Result<OAuthToken>)> done) {
  Offload([&cache, &loop, ctx, auth, done = std::move(done)]() mutable {
    // cache.Token blocks this pool thread, not the loop, while a token is fetched or awaited;
    // success or error alike is posted back.
    PostTo<Result<OAuthToken>>(loop, std::move(done), cache.Token(ctx, auth));
  });
}

}  // namespace quillon::bll
