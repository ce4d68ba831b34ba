// retryBackoff: reading the member of the task configuration.
#include "lib/flow/retry.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/json.h"

namespace quillon::flow {
namespace {

// Seconds become milliseconds rounded half up: 0.0004 s is 0.4 ms and gives 0, while 0.0005 s is
// 0.5 ms and gives 1. 4294967296 is accepted and one more is not. An absent or null member gives
// 0, and the name matches without regard to case unless the exact name is also present.
TEST(RetryBackoffTest, ReadsSecondsAsMilliseconds) {
  struct Case {
    const char* config;
    int64_t ms;  // -1: an error
  } cases[] = {
      {R"({"url":"x"})", 0},
      {R"({"retryBackoff":null})", 0},
      {R"({"retryBackoff":0})", 0},
      {R"({"retryBackoff":2})", 2000},
      {R"({"retryBackoff":1.5})", 1500},
      {R"({"retryBackoff":0.0004})", 0},
      {R"({"retryBackoff":0.0005})", 1},
      {R"({"retryBackoff":4294967296})", 4294967296000},
      {R"({"RETRYBACKOFF":3})", 3000},
      {R"({"RetryBackoff":3,"retryBackoff":4})", 4000},  // the exact name wins
      {R"([1])", 0},                                     // not an object: the task's decoder reports it
      {R"({"retryBackoff":-1})", -1},
      {R"({"retryBackoff":4294967297})", -1},
      {R"({"retryBackoff":"5"})", -1},
      {R"({"retryBackoff":true})", -1},
      {R"({"retryBackoff":{}})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    json::Value config;
    ASSERT_FALSE(json::Unmarshal(c.config, &config));
    Result<std::chrono::milliseconds> got = RetryBackoff(config);
    if (c.ms < 0) {
      ASSERT_FALSE(got.ok());
      // rfind at position 0 returning 0 checks that the message starts with the prefix.
      EXPECT_EQ(got.error().message().rfind("retryBackoff must be a number of seconds from 0 to 4294967296, got ", 0),
                0u)
          << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->count(), c.ms);
    }
  }
}

TEST(RetryBackoffTest, ShowsALongValueCut) {
  json::Value config;
  // The quoted value is 5002 bytes. The message keeps its first 100 bytes, the quote and 99 'w',
  // then gives the full length.
  ASSERT_FALSE(json::Unmarshal(R"({"retryBackoff":")" + std::string(5000, 'w') + "\"}", &config));
  Result<std::chrono::milliseconds> got = RetryBackoff(config);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "retryBackoff must be a number of seconds from 0 to 4294967296, got \"" +
                                       std::string(99, 'w') + " ... [cut: 5002 bytes]");
}

}  // namespace
}  // namespace quillon::flow
