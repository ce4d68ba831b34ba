/*
 * Checks SkipString and SkipContainer against simple byte-by-byte walks. Each quote, '{' or '[' in
 * a text is tried as a start position, and the fast result must equal the reference one. One test
 * uses seeded random text dense in quotes, backslashes and brackets. The other builds nested
 * object text and also checks a random prefix of it.
 */
#include "lib/json/internal/scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace quillon::json::internal {
namespace {

// Byte-by-byte walks the fast routines must agree with.
size_t ReferenceString(std::string_view d, size_t i) {
  // Steps past the opening quote. A backslash also skips the byte after it, so an escaped quote
  // never ends the string. An unterminated string yields d.size().
  ++i;
  while (i < d.size()) {
    char c = d[i];
    if (c == '"') return i + 1;
    i += c == '\\' ? 2 : 1;
  }
  return d.size();
}

// Strings are skipped whole, so brackets inside them leave the depth alone. For example, {"]"}
// ends at 5: depth 1 at 0, the string at 1 returns 4, and the '}' at 4 brings the depth to 0.
// Closer kinds are not matched against openers.
size_t ReferenceContainer(std::string_view d, size_t i) {
  size_t depth = 0;
  while (i < d.size()) {
    char x = d[i];
    if (x == '"') {
      i = ReferenceString(d, i);
      continue;
    }
    if (x == '{' || x == '[') {
      ++depth;
    } else if (x == '}' || x == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  // An unclosed container, like an unclosed string, ends at d.size().
  return d.size();
}

void CheckEveryStart(const std::string& d) {
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '"') {
      ASSERT_EQ(SkipString(d, i), ReferenceString(d, i)) << "string at " << i << " in " << d;
    } else if (d[i] == '{' || d[i] == '[') {
      ASSERT_EQ(SkipContainer(d, i), ReferenceContainer(d, i)) << "container at " << i << " in " << d;
    }
  }
}

TEST(ScanTest, AgreesWithByteWalkOnRandomText) {
  // A fixed seed keeps every failing input reproducible.
  std::mt19937 rng(20261215);
  // Dense in the bytes that matter, with runs of plain text so that strings
  // and containers cross the 64-byte blocks and end in a short last block.
  const std::string alphabet = "\"\"\"\\\\{}[]{}[]abc ,:\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    size_t len = rng() % 300;
    std::string d;
    while (d.size() < len) {
      if (rng() % 8 == 0) {
        d.append(rng() % 90, 'x');
      } else {
        d.push_back(alphabet[rng() % alphabet.size()]);
      }
    }
    // A run of 'x' can overshoot len, so the text is cut back to exactly len bytes.
    d.resize(len);
    CheckEveryStart(d);
    // Stops at the first fatal mismatch instead of repeating it over thousands of rounds.
    if (HasFatalFailure()) return;
  }
}

TEST(ScanTest, AgreesWithByteWalkOnNestedDocuments) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string d = "{";
    for (int k = 0; k < 40; ++k) {
      if (k > 0) d += ",";
      d += "\"k" + std::to_string(k) + "\":";
      switch (rng() % 4) {
        case 0:
          d += "[1,{\"a\":\"]}\\\"\"},[[]]]";
          break;
        case 1:
          d += '"';
          d.append(rng() % 100, 'y');
          d += "\\\\\"";
          break;
        case 2:
          d += "{\"s\":\"";
          d.append(rng() % 70, '{');
          d += "\\\"";
          d.append(rng() % 70, ']');
          d += "\"}";
          break;
        default:
          d += "null";
      }
    }
    d += "}";
    // Whole, and cut short anywhere.
    CheckEveryStart(d);
    // d always holds at least "{}", so the modulus is never zero. The cut may fall inside a string
    // or an escape.
    CheckEveryStart(d.substr(0, rng() % d.size()));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quillon::json::internal
