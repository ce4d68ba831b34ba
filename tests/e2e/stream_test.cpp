// Job streaming through the built binary: jobs pushed by the gateway double
// and polled, each handled once; a stream the gateway ends is opened again; a
// gateway without the method leaves polling alone; the cap on jobs in flight
// holds while jobs come faster than they finish; a stop with an open stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/http_fixture.h"

namespace quillon {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;
using testsupport::CountOf;
using testsupport::UrlConfig;
using Via = gatewaydouble::Via;

const std::map<std::string, std::string> kStreamOn = {{"QUILLON_WORKER_STREAM", "true"}};

class StreamTest : public testsupport::E2eTest {
 protected:
  void StartServers() override {
    ASSERT_FALSE(endpoint_.Start());
    // The gateway outlives this fixture's members: the observer holds what it writes to.
    gateway().SetJobStreamObserver([events = events_](const gatewaydouble::JobStreamEvent& e) {
      std::lock_guard<std::mutex> lock(events->mu);
      events->list.push_back({e.opened, e.status.error_code(), steady_clock::now()});
    });
  }

  int64_t AddJob() { return E2eTest::AddJob(UrlConfig(endpoint_.url("/job"))); }
  bool WaitStreamOpen(size_t opened) {
    return gateway().WaitUntil(
        [&] { return gateway().StreamRequests().size() >= opened && gateway().JobStreams().size() == 1; }, seconds(15));
  }
  // Each key handed out (a returned push left out) and completed exactly once.
  void ExpectEachOnce(size_t jobs) {
    std::map<int64_t, int> handed;
    for (const auto& h : gateway().HandoutRecords()) {
      if (!h.returned) ++handed[h.key];
    }
    std::map<int64_t, int> completed;
    for (const auto& c : gateway().Completions()) ++completed[c.jobkey()];
    EXPECT_EQ(handed.size(), jobs);
    EXPECT_EQ(completed.size(), jobs);
    for (const auto& [key, n] : handed) EXPECT_EQ(n, 1) << key;
    for (const auto& [key, n] : completed) EXPECT_EQ(n, 1) << key;
    EXPECT_TRUE(gateway().Failures().empty());
  }
  size_t HandedVia(Via via) {
    const auto records = gateway().HandoutRecords();
    return std::count_if(records.begin(), records.end(), [&](const auto& h) { return h.via == via && !h.returned; });
  }

  struct Event {
    bool opened;
    grpc::StatusCode code;
    steady_clock::time_point at;
  };
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(events_->mu);
    return events_->list;
  }

  testsupport::HttpServer endpoint_;
  struct EventLog {
    std::mutex mu;
    std::vector<Event> list;  // guarded by mu
  };
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
};

TEST_F(StreamTest, JobsComeByStreamAndByPollingEachHandledOnce) {
  // Jobs there before the stream opens are the polls' to fetch.
  for (int i = 0; i < 20; ++i) AddJob();
  StartService(kStreamOn);
  ASSERT_TRUE(WaitStreamOpen(1)) << service().Stderr();
  ASSERT_TRUE(gateway().WaitForCompletions(20, seconds(30))) << service().Stderr();
  for (int i = 0; i < 30; ++i) AddJob();
  ASSERT_TRUE(gateway().WaitForCompletions(50, seconds(30))) << service().Stderr();

  ExpectEachOnce(50);
  EXPECT_GE(HandedVia(Via::kPoll), 20u);
  EXPECT_GT(HandedVia(Via::kStream), 0u);
  EXPECT_EQ(endpoint_.RequestCount(), 50u);
  const auto req = gateway().StreamRequests().at(0);
  EXPECT_EQ(req.type(), testsupport::kJobType);
  EXPECT_EQ(req.worker(), "default");
  EXPECT_EQ(req.timeout(), 300000);
  EXPECT_THAT(service().Stderr(), HasSubstr("fetchVariables=(all) stream=true"));
}

TEST_F(StreamTest, AStreamTheGatewayEndsIsOpenedAgainAfterTheBackoff) {
  StartService(kStreamOn);
  ASSERT_TRUE(WaitStreamOpen(1)) << service().Stderr();
  gateway().EndJobStreams(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarting"));
  ASSERT_TRUE(WaitStreamOpen(2)) << service().Stderr();
  ASSERT_TRUE(
      service().WaitStderr("Job stream for worker 'default' ended: rpc error: code = Unavailable desc = "
                           "gateway restarting"))
      << service().Stderr();

  // The double tells of the new stream just after it counts it as open.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Events().size() >= 3; }, seconds(10)));
  const auto events = Events();
  ASSERT_FALSE(events[1].opened);
  ASSERT_TRUE(events[2].opened);
  // The first back-off step: 100 ms less at most half of it as jitter.
  EXPECT_GE(events[2].at - events[1].at, milliseconds(50));

  // The new stream works.
  const int64_t key = AddJob();
  ASSERT_TRUE(gateway().WaitForCompletions(1, seconds(15))) << service().Stderr();
  EXPECT_EQ(gateway().Completions().at(0).jobkey(), key);
  EXPECT_EQ(gateway().HandoutRecords().back().via, Via::kStream);
}

TEST_F(StreamTest, AGatewayWithoutTheMethodMeansOneWarningAndPollingAlone) {
  gateway().SetStreamUnimplemented(true);
  StartService({{"QUILLON_WORKER_STREAM", "true"}, {"QUILLON_WORKER_REQUEST_TIMEOUT", "100"}});
  ASSERT_TRUE(service().WaitStderr("The gateway does not support job streaming")) << service().Stderr();
  for (int i = 0; i < 10; ++i) AddJob();
  ASSERT_TRUE(gateway().WaitForCompletions(10, seconds(30))) << service().Stderr();
  // Many polls later, still no second attempt at a stream.
  const size_t polls = gateway().Activations().size();
  ASSERT_TRUE(gateway().WaitForActivations(polls + 10, seconds(15)));

  ExpectEachOnce(10);
  EXPECT_EQ(HandedVia(Via::kStream), 0u);
  EXPECT_EQ(gateway().StreamRequests().size(), 1u);
  const std::string err = service().Stderr();
  EXPECT_EQ(CountOf(err, "The gateway does not support job streaming"), 1u) << err;
  EXPECT_EQ(CountOf(err, "Job stream for worker"), 0u) << err;
}

TEST_F(StreamTest, TheCapOnJobsInFlightHoldsWhileJobsArePushedFasterThanTheyFinish) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  endpoint_.SetHandler([&](const testsupport::RecordedRequest&) {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(milliseconds(100));  // the slow endpoint itself
    --running;
    return testsupport::Reply{};
  });
  StartService({{"QUILLON_WORKER_STREAM", "true"}, {"QUILLON_WORKER_CONCURRENCY", "3"}});
  ASSERT_TRUE(WaitStreamOpen(1)) << service().Stderr();
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) AddJob();
  ASSERT_TRUE(gateway().WaitForCompletions(kJobs, seconds(60))) << service().Stderr();

  ExpectEachOnce(kJobs);
  EXPECT_EQ(most.load(), 3);
  EXPECT_GT(HandedVia(Via::kStream), 0u);
  EXPECT_EQ(endpoint_.RequestCount(), static_cast<size_t>(kJobs));
}

TEST_F(StreamTest, AStopWithAnOpenStreamClosesItFirstAndDrains) {
  endpoint_.SetReply({.delay = milliseconds(1500)});
  StartService({{"QUILLON_WORKER_STREAM", "true"}, {"QUILLON_SHUTDOWN_TIMEOUT", "10"}});
  ASSERT_TRUE(WaitStreamOpen(1)) << service().Stderr();
  for (int i = 0; i < 4; ++i) AddJob();
  ASSERT_TRUE(endpoint_.WaitForRequests(4, seconds(10)));
  const auto stop = steady_clock::now();
  const testsupport::Exit exit = testsupport::SignalAndWait(service(), SIGTERM, seconds(30));
  EXPECT_EQ(exit.status, 0) << service().Stderr();
  EXPECT_LE(exit.took, seconds(10 + 2));

  // The jobs in hand were finished; the stream was cancelled before they were.
  EXPECT_EQ(gateway().Completions().size(), 4u);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Events().size() >= 2; }, seconds(10)));
  EXPECT_TRUE(gateway().JobStreams().empty());
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].code, grpc::StatusCode::CANCELLED);
  EXPECT_LT(events[1].at - stop, milliseconds(1000));
  EXPECT_THAT(service().Stderr(), testing::Not(HasSubstr("Job stream for worker")));
}

TEST_F(StreamTest, InvalidValuesRefuseToStart) {
  for (const char* value : {"1", "TRUE", "yes", "on", " true", "false "}) {
    SCOPED_TRACE(value);
    auto p = world_.Launch({{"QUILLON_WORKER_STREAM", value}});
    EXPECT_EQ(p->Wait(seconds(15)), 1);
    EXPECT_THAT(p->Stderr(), HasSubstr("QUILLON_WORKER_STREAM must be true or false, got \\\"" + std::string(value)));
  }
  EXPECT_TRUE(gateway().Activations().empty());
  EXPECT_TRUE(gateway().StreamRequests().empty());
}

}  // namespace
}  // namespace quillon
