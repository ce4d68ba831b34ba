#include "lib/common/text.h"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(CutTextTest, Cases) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::string five_mb(5 * 1024 * 1024, 'x');
  const Case cases[] = {
      {"short stays whole", "abc", 3, "abc"},
      {"empty", "", 0, ""},
      {"cut with length", "abcdef", 3, "abc ... [cut: 6 bytes]"},
      // "é" is two bytes: a cut inside it keeps neither half.
      {"utf-8 boundary", "a\xC3\xA9z", 2, "a ... [cut: 4 bytes]"},
      {"invalid run cut anywhere", std::string(10, '\x80'), 5, std::string(2, '\x80') + " ... [cut: 10 bytes]"},
      {"default limit", five_mb, kMaxTextBytes, std::string(4096, 'x') + " ... [cut: 5242880 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CutText(c.in, c.limit), c.want);
  }
}

// Only the start of a longer text is at hand: the marker gives the whole size.
TEST(CutTextTest, OfAStart) {
  EXPECT_EQ(CutTextOf("abc", 3, 3), "abc");
  EXPECT_EQ(CutTextOf("abcd", 1000, 3), "abc ... [cut: 1000 bytes]");
  EXPECT_EQ(CutTextOf("ab", 1000, 3), "ab ... [cut: 1000 bytes]");
  EXPECT_EQ(CutTextOf("a\xC3\xA9z", 9, 2), "a ... [cut: 9 bytes]");
}

}  // namespace
}  // namespace quillon
