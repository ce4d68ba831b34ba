/*
 * Checks the format library's Go-style output against fixed tables: PrintedNumber's default float
 * form, then Format's verbs over strings, integers, floats, errors, maps and a local type printed
 * through its own FormatView overload. Each row pairs an already formatted string with the text
 * expected, and SCOPED_TRACE tags any failure with that expected text. Wrong verbs, missing or
 * extra arguments and a trailing percent sign must give the bracketed %! markers in the output
 * instead of failing the call.
 */
#include "lib/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>

namespace quillon::format {
namespace {

// Values up to 123456.7 stay in plain decimal, while 1e6 and 1234567 switch to exponent form with
// at least two exponent digits; NaN and the infinities have fixed spellings, and negative zero
// keeps its sign.
TEST(PrintedNumber, GoDefaultFloatForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1, "1"},
      {0.5, "0.5"},
      {100000, "100000"},
      {123456.7, "123456.7"},
      {0.0001, "0.0001"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {12345678, "1.2345678e+07"},
      {1e-05, "1e-05"},
      {0.00012345, "0.00012345"},
      {2.5e100, "2.5e+100"},
      {1e21, "1e+21"},
      {-1.5, "-1.5"},
      {-1e-7, "-1e-07"},
      {0, "0"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PrintedNumber(c.in), c.want);
  }
}

// A stand-in for a type of another module that prints through FormatView.
struct Gauge {
  // An empty optional models a gauge with nothing to print.
  std::optional<double> value;
};
// Found by Format for Gauge arguments and for pointers to them: an unset value gives the <nil>
// view; otherwise it gives the text, the type name shown inside %!d markers, and the number that
// %f prints.
View FormatView(const Gauge& g) {
  if (!g.value) return View{"<nil>", {}, std::nullopt};
  return View{"g=" + PrintedNumber(*g.value), "gauge", g.value};
}

TEST(Sprintf, Verbs) {
  Error plain("boom %d");
  Error detailed("short", "", "short\nstack");
  Error none;
  Gauge gauge{1.5};
  Gauge unset;
  std::map<std::string, std::string> m{{"b", "x"}, {"a", "1"}};
  const double inf = std::numeric_limits<double>::infinity();
  // Each got string is formatted while the array is built, before any comparison runs.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("%s|%v", "x", std::string("y")), "x|y"},
      {Format("%d %v %d %d", 5, 6, int64_t{-5}, uint64_t{18446744073709551615u}), "5 6 -5 18446744073709551615"},
      {Format("%q", "a\"b\\\n\t\x01\x7f\xff\xc3\xa9"), R"("a\"b\\\n\t\x01\x7f\xffé")"},
      // Separators, format characters and private use are escaped.
      {Format("%q", "\xc2\xa0|\xe2\x80\x8b|\xee\x80\x80|\xf3\xb0\x80\x80"), R"("\u00a0|\u200b|\ue000|\U000f0000")"},
      {Format("%v|%s|%+v|%w|%q", plain, plain, plain, plain, plain), R"(boom %d|boom %d|boom %d|boom %d|"boom %d")"},
      {Format("%v %+v", detailed, detailed), "short short\nstack"},
      {Format("%v", none), "<nil>"},
      {Format("%f %f %f %f", 1.5, std::nan(""), -inf, inf), "1.500000 NaN -Inf +Inf"},
      {Format("%v %+v %v %v", 1e6, 2.5, 0.5, true), "1e+06 2.5 0.5 true"},
      {Format("%v %s %+v", m, m, m), "map[a:1 b:x] map[a:1 b:x] map[a:1 b:x]"},
      {Format("%v %s %+v %q %f", gauge, gauge, gauge, gauge, gauge), R"(g=1.5 g=1.5 g=1.5 "g=1.5" 1.500000)"},
      {Format("%v|%v|%v", &gauge, &unset, static_cast<const Gauge*>(nullptr)), "g=1.5|<nil>|<nil>"},
      {Format("100%%"), "100%"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%w", "x"), "%!w(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%d", 1.5), "%!d(float64=1.5)"},
      {Format("%f", true), "%!f(bool=true)"},
      {Format("%s", none), "%!s(<nil>)"},
      {Format("%d", plain), "%!d(error=boom %d)"},
      {Format("%d %d", gauge, unset), "%!d(gauge=g=1.5) %!d(<nil>)"},
      {Format("%d", m), "%!d(map[string]string=map[a:1 b:x])"},
      {Format("%5s", "x"), "%!5(string=x)s"},
      {Format("%é", 1), "%!é(int=1)"},
      {Format("%s %s", "a"), "a %!s(MISSING)"},
      {Format("a", "x", 2, uint8_t{3}), "a%!(EXTRA string=x, int=2, uint=3)"},
      {Format("end %"), "end %!(NOVERB)"},
      {Format("end %+"), "end %!(NOVERB)"},
      {Format("%s", std::string("%d %s")), "%d %s"},
      {Format("流程 [%s] %s", "k", plain), "流程 [k] boom %d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  // With %w, Errorf inserts the wrapped error's message as text, so the %d inside it is not read
  // as a verb.
  EXPECT_EQ(Errorf("a: %w", plain).message(), "a: boom %d");
  // The largest doubles still print in full.
  EXPECT_EQ(Format("%f", -1.7976931348623157e308).size(), 1 + 309 + 7u);
}

}  // namespace
}  // namespace quillon::format
