// quillon-loadclient: a plain HTTP load client, the yardstick of the worker
// benchmark. N threads send GET requests to one URL until M have been sent,
// each over a new connection, and print the rate:
//
//   quillon-loadclient --url URL [--concurrency N] [--requests M]
//   requests=M seconds=S rate=R/s errors=E
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request on a fresh handle and connection, as the worker sends them.
bool Get(const std::string& url) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return false;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 60L);
  long code = 0;
  if (curl_easy_perform(easy.get()) != CURLE_OK) return false;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
  return code > 0 && code < 500;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  int concurrency = 4;
  long requests = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--url") {
      url = argv[i + 1];
    } else if (opt == "--concurrency") {
      concurrency = std::atoi(argv[i + 1]);
    } else if (opt == "--requests") {
      requests = std::atol(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (url.empty() || concurrency < 1 || requests < 1) {
    std::fprintf(stderr, "usage: quillon-loadclient --url URL [--concurrency N] [--requests M]\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<long> next{0};
  std::atomic<long> errors{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < requests) {
        if (!Get(url)) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("requests=%ld seconds=%.3f rate=%.1f/s errors=%ld\n", requests, secs, requests / secs, errors.load());
  curl_global_cleanup();
  return errors.load() == 0 ? 0 : 1;
}
