/*
 * Table test for ParseWholeNumber. Only plain decimal digits parse: leading zeros are allowed, and
 * the bound max is inclusive. A sign, a space, a point, an exponent, empty text, a value above
 * max, or digits too long for uint64 all give nullopt.
 */
#include "lib/common/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillon {
namespace {

TEST(ParseWholeNumberTest, DigitsOnlyUpToTheLimit) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  // The 2^40 row sets text equal to max, which checks that the upper bound is accepted rather than
  // excluded.
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"007", 10, 7},
      {"1099511627776", uint64_t{1} << 40, uint64_t{1} << 40},
      {"11", 10, std::nullopt},
      {"", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"1e3", 5000, std::nullopt},
      {"99999999999999999999999999", uint64_t{1} << 40, std::nullopt},  // would overflow unchecked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseWholeNumber(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace quillon
