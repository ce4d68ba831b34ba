/*
 * Checks how the worker-loop count is read from its environment text. Null or empty falls back to
 * the loop group's default size. Whole numbers from 1 to 64 are taken, leading zeros included. Any
 * other text is an error that names the variable.
 */
#include "internal/app/assemble.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/loop/loop.h"

namespace quillon::app {
namespace {

TEST(JobLoopsFromEnvTest, AcceptsOneToTheMaximumAndDefaultsToTheCpus) {
  EXPECT_EQ(*JobLoopsFromEnv(nullptr), loop::LoopGroup::DefaultSize());
  EXPECT_EQ(*JobLoopsFromEnv(""), loop::LoopGroup::DefaultSize());
  EXPECT_EQ(*JobLoopsFromEnv("1"), 1u);
  EXPECT_EQ(*JobLoopsFromEnv("007"), 7u);
  EXPECT_EQ(*JobLoopsFromEnv("64"), kMaxJobLoops);
}

TEST(JobLoopsFromEnvTest, AnythingElseNamesTheVariable) {
  // Zero, 65, signs, surrounding spaces, decimals, words and a value too large for any integer
  // type all take the same error path, with the text quoted back as given.
  for (const char* bad : {"0", "65", "-1", "+2", " 2", "2 ", "2.0", "two", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    Result<size_t> got = JobLoopsFromEnv(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "QUILLON_WORKER_LOOPS must be a whole number from 1 to 64, got \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace quillon::app
