// The gateway double's StreamActivatedJobs through a plain gRPC client:
// which jobs are pushed, flow control, ends on command, the UNIMPLEMENTED
// switch, and one activation per job across streams and polls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/gateway/stream_client.h"
#include "tools/gateway/gateway_double.h"

namespace quillon::gatewaydouble {
namespace {

using namespace std::chrono_literals;
using testing::EpochMs;
using testing::GatewayClient;
using testing::Keys;

gateway_protocol::ActivatedJob Job(const std::string& type, size_t variable_bytes = 0) {
  gateway_protocol::ActivatedJob job;
  job.set_type(type);
  job.set_bpmnprocessid("proc");
  job.set_elementid("Task_1");
  job.set_retries(3);
  job.set_variables(R"({"#project":"p1","blob":")" + std::string(variable_bytes, 'x') + "\"}");
  return job;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(gateway_.Start()); }
  bool WaitForStreams(size_t n) {
    return gateway_.WaitUntil([&] { return gateway_.JobStreams().size() == n; }, 10s);
  }
  // How each job left, returned pushes left out: key -> (via, stream id).
  std::map<int64_t, std::pair<Via, uint64_t>> Routes() {
    std::map<int64_t, std::pair<Via, uint64_t>> out;
    for (const Handout& h : gateway_.HandoutRecords()) {
      if (!h.returned) {
        EXPECT_TRUE(out.emplace(h.key, std::make_pair(h.via, h.stream)).second) << h.key;
      }
    }
    return out;
  }

  GatewayDouble gateway_;
};

TEST_F(StreamTest, PushesOnlyJobsAddedWhileOpenAndActivatesThemAsPollsDo) {
  GatewayClient client(gateway_.address());
  const int64_t before = gateway_.AddJob(Job("http"));

  gateway_protocol::StreamActivatedJobsRequest req;
  req.set_type("http");
  req.set_worker("w1");
  req.set_timeout(5000);
  req.add_fetchvariable("a");
  req.add_fetchvariable("b");
  req.add_tenantids("t1");
  auto stream = client.Open(req);
  ASSERT_TRUE(WaitForStreams(1));
  const auto requests = gateway_.StreamRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].SerializeAsString(), req.SerializeAsString());
  EXPECT_EQ(gateway_.Calls().back().method, "StreamActivatedJobs");

  const int64_t t0 = EpochMs();
  const int64_t pushed = gateway_.AddJob(Job("http"));
  const int64_t other = gateway_.AddJob(Job("other"));
  gateway_protocol::ActivatedJob got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), pushed);
  EXPECT_EQ(got.worker(), "w1");
  EXPECT_GE(got.deadline(), t0 + 5000);
  EXPECT_LE(got.deadline(), EpochMs() + 5000);
  EXPECT_EQ(gateway_.ActivatedJobs(), 1u);

  // The job from before the stream, and the one of another type, wait for polls.
  EXPECT_EQ(Keys(client.Poll("http")), std::vector<int64_t>{before});
  EXPECT_EQ(Keys(client.Poll("other")), std::vector<int64_t>{other});
  const auto routes = Routes();
  EXPECT_EQ(routes.at(before).first, Via::kPoll);
  EXPECT_EQ(routes.at(pushed), std::make_pair(Via::kStream, gateway_.JobStreams().at(0).id));
  EXPECT_EQ(routes.at(other).first, Via::kPoll);
  EXPECT_EQ(gateway_.Handouts().size(), 3u);
}

// A client that does not read: gRPC's flow control holds the pushed job's
// write, and jobs added meanwhile wait: a poll takes them, or the stream once
// the client reads again. An end asked for meanwhile comes after the job.
TEST_F(StreamTest, ClientThatDoesNotReadHoldsJobsBack) {
  // A fixed window far below one job's size, so that the write cannot complete unread.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  GatewayClient client(gateway_.address(), args);
  auto stream = client.Open("http");
  ASSERT_TRUE(WaitForStreams(1));
  constexpr size_t kBig = 1 << 20;
  auto write_done = [&] { return gateway_.WaitUntil([&] { return !gateway_.JobStreams().at(0).writing; }, 10s); };

  const int64_t held = gateway_.AddJob(Job("http", kBig));
  ASSERT_TRUE(gateway_.JobStreams().at(0).writing);
  const int64_t polled = gateway_.AddJob(Job("http"));
  EXPECT_EQ(Keys(client.Poll("http")), std::vector<int64_t>{polled});
  const int64_t waiting = gateway_.AddJob(Job("http"));
  EXPECT_EQ(gateway_.ActivatedJobs(), 2u);

  gateway_protocol::ActivatedJob got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), held);
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), waiting);
  ASSERT_TRUE(write_done());
  const int64_t later = gateway_.AddJob(Job("http"));
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), later);

  ASSERT_TRUE(write_done());
  const int64_t last = gateway_.AddJob(Job("http", kBig));
  ASSERT_TRUE(gateway_.JobStreams().at(0).writing);
  gateway_.EndJobStreams(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"));
  EXPECT_EQ(gateway_.JobStreams().size(), 1u);  // ends once the job is out
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), last);
  const grpc::Status st = stream->End();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "busy");

  const auto routes = Routes();
  EXPECT_EQ(routes.at(held).first, Via::kStream);
  EXPECT_EQ(routes.at(polled).first, Via::kPoll);
  EXPECT_EQ(routes.at(waiting).first, Via::kStream);
  EXPECT_EQ(routes.at(later).first, Via::kStream);
  EXPECT_EQ(routes.at(last).first, Via::kStream);
}

TEST_F(StreamTest, EndsOneOrAllStreamsOnCommand) {
  const grpc::Status cases[] = {grpc::Status::OK, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway restarting"),
                                grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams")};
  GatewayClient client(gateway_.address());
  for (const grpc::Status& status : cases) {
    SCOPED_TRACE(status.error_code());
    auto first = client.Open("http", "first");
    ASSERT_TRUE(WaitForStreams(1));
    auto second = client.Open("http", "second");
    ASSERT_TRUE(WaitForStreams(2));
    const auto streams = gateway_.JobStreams();

    ASSERT_TRUE(gateway_.EndJobStream(streams[0].id, status));
    grpc::Status st = first->End();
    EXPECT_EQ(st.error_code(), status.error_code());
    EXPECT_EQ(st.error_message(), status.error_message());
    EXPECT_FALSE(gateway_.EndJobStream(streams[0].id, status));
    ASSERT_TRUE(WaitForStreams(1));
    EXPECT_EQ(gateway_.JobStreams()[0].id, streams[1].id);
    const int64_t key = gateway_.AddJob(Job("http"));
    gateway_protocol::ActivatedJob got;
    ASSERT_TRUE(second->Read(&got));
    EXPECT_EQ(got.key(), key);

    gateway_.EndJobStreams(status);
    st = second->End();
    EXPECT_EQ(st.error_code(), status.error_code());
    EXPECT_EQ(st.error_message(), status.error_message());
    ASSERT_TRUE(WaitForStreams(0));
  }
}

TEST_F(StreamTest, StopEndsOpenStreamsWithUnavailable) {
  GatewayClient client(gateway_.address());
  auto stream = client.Open("http");
  ASSERT_TRUE(WaitForStreams(1));
  gateway_.AddJob(Job("http"));
  gateway_protocol::ActivatedJob got;
  ASSERT_TRUE(stream->Read(&got));
  gateway_.AddJob(Job("other"));
  client.Poll("other", 32, "poller", 100);
  gateway_.Stop();
  EXPECT_EQ(stream->End().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(StreamTest, AnswersUnimplementedLikeAnOlderGateway) {
  GatewayClient client(gateway_.address());
  gateway_.SetStreamUnimplemented(true);
  auto refused = client.Open("http");
  const grpc::Status st = refused->End();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Method not found: gateway_protocol.Gateway/StreamActivatedJobs");
  EXPECT_EQ(gateway_.StreamRequests().size(), 1u);
  EXPECT_TRUE(gateway_.JobStreams().empty());
  const int64_t polled = gateway_.AddJob(Job("http"));
  EXPECT_EQ(Keys(client.Poll("http")), std::vector<int64_t>{polled});

  gateway_.SetStreamUnimplemented(false);
  auto stream = client.Open("http");
  ASSERT_TRUE(WaitForStreams(1));
  const int64_t pushed = gateway_.AddJob(Job("http"));
  gateway_protocol::ActivatedJob got;
  ASSERT_TRUE(stream->Read(&got));
  EXPECT_EQ(got.key(), pushed);
}

// Two streams and two pollers of one type while jobs are added: every job
// reaches exactly one of them, the gateway's records say which, and the
// streams take turns.
TEST_F(StreamTest, EachJobIsActivatedOnceAcrossStreamsAndPolls) {
  constexpr int kJobs = 400;
  GatewayClient client(gateway_.address());
  std::mutex mu;
  std::map<int64_t, std::string> received;  // key -> who got it
  std::atomic<bool> all_in(false);
  auto record = [&](int64_t key, const std::string& who) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(received.emplace(key, who).second) << key << " twice, again by " << who;
    if (received.size() == kJobs) all_in = true;
  };

  std::vector<std::unique_ptr<testing::JobStreamCall>> streams;
  std::vector<std::thread> threads;
  for (const char* name : {"s1", "s2"}) {
    streams.push_back(client.Open("http", name));
    ASSERT_TRUE(WaitForStreams(streams.size()));
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    threads.emplace_back([&, i] {
      gateway_protocol::ActivatedJob job;
      while (streams[i]->Read(&job)) record(job.key(), "stream " + std::to_string(i + 1));
    });
  }
  for (const char* name : {"p1", "p2"}) {
    threads.emplace_back([&, name] {
      while (!all_in) {
        for (const auto& job : client.Poll("http", 5, name, 50)) record(job.key(), name);
      }
    });
  }
  std::set<int64_t> added;
  for (int i = 0; i < kJobs; ++i) added.insert(gateway_.AddJob(Job("http")));
  ASSERT_TRUE(gateway_.WaitUntil([&] { return all_in.load(); }, 30s));
  gateway_.EndJobStreams(grpc::Status::OK);
  for (auto& t : threads) t.join();

  const auto ids = [&] {
    std::map<uint64_t, std::string> out;
    for (const Handout& h : gateway_.HandoutRecords()) {
      if (h.via == Via::kStream) out.emplace(h.stream, h.worker == "s1" ? "stream 1" : "stream 2");
    }
    return out;
  }();
  const auto routes = Routes();
  ASSERT_EQ(routes.size(), added.size());
  std::map<std::string, int> per_receiver;
  for (const auto& [key, who] : received) {
    ASSERT_TRUE(added.count(key)) << key;
    const auto& [via, stream] = routes.at(key);
    if (via == Via::kStream) {
      EXPECT_EQ(ids.at(stream), who) << key;
    } else {
      EXPECT_EQ(who[0], 'p') << key;
    }
    ++per_receiver[who];
  }
  EXPECT_GT(per_receiver["stream 1"], 0);
  EXPECT_GT(per_receiver["stream 2"], 0);
}

}  // namespace
}  // namespace quillon::gatewaydouble
