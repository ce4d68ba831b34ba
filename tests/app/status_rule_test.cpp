// The successStatus rule: parsing and which statuses it allows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/app/bll/b_status.h"

namespace quillon::bll {
namespace {

// A rule is a comma list of classes (Nxx, x in either case), single codes and inclusive ranges.
// Whitespace around items is trimmed, and repeats or overlaps are allowed. 100-599 takes both ends
// but refuses 99 and 600.
TEST(StatusRuleTest, AllowsWhatTheRuleLists) {
  struct Case {
    const char* rule;
    std::vector<int> allowed;
    std::vector<int> refused;
  } cases[] = {
      {"2xx", {200, 250, 299}, {199, 300, 404}},
      {"2XX", {204}, {304}},
      {"1xx,5xx", {100, 199, 500, 599}, {200, 499}},
      {"200-299,304", {200, 299, 304}, {300, 303, 305}},
      {"2xx,404", {201, 404}, {403, 405, 500}},
      {"404", {404}, {400, 405}},
      {"100-599", {100, 599}, {99, 600}},
      {"  201 ,\t3xx , 500-500 ", {201, 302, 500}, {200, 501}},
      {"404,404,400-410", {404, 400, 410}, {411}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<StatusRule> rule = StatusRule::Parse(c.rule);
    ASSERT_TRUE(rule.ok()) << rule.error().message();
    for (int s : c.allowed) EXPECT_TRUE(rule->Allows(s)) << s;
    for (int s : c.refused) EXPECT_FALSE(rule->Allows(s)) << s;
  }
}

// Each bad rule fails with the whole rule quoted, then the faulty item. A leading comma, a double
// comma or a blank rule is an empty item. Spaces inside an item ("2 xx", "200 - 299"), signs,
// other separators and codes outside 100-599 are refused.
TEST(StatusRuleTest, RefusesAnythingElse) {
  // The shared tail for an item that fits no form; it starts with the quote that closes the quoted
  // item.
  const char* kind = R"(" is neither a class (1xx-5xx), a code (100-599) nor a range (200-299))";
  struct Case {
    const char* rule;
    std::string message;
  } cases[] = {
      {"", R"(successStatus "": empty item (write e.g. "2xx", "200-299,304"))"},
      {" ", R"(successStatus " ": empty item (write e.g. "2xx", "200-299,304"))"},
      {",2xx", R"(successStatus ",2xx": empty item (write e.g. "2xx", "200-299,304"))"},
      {"2xx,,404", R"(successStatus "2xx,,404": empty item (write e.g. "2xx", "200-299,304"))"},
      {"0xx", std::string(R"(successStatus "0xx": "0xx)") + kind},
      {"6xx", std::string(R"(successStatus "6xx": "6xx)") + kind},
      {"2x", std::string(R"(successStatus "2x": "2x)") + kind},
      {"20x", std::string(R"(successStatus "20x": "20x)") + kind},
      {"099", std::string(R"(successStatus "099": "099)") + kind},
      {"600", std::string(R"(successStatus "600": "600)") + kind},
      {"2000", std::string(R"(successStatus "2000": "2000)") + kind},
      {"+200", std::string(R"(successStatus "+200": "+200)") + kind},
      {"200;404", std::string(R"(successStatus "200;404": "200;404)") + kind},
      {"2 xx", std::string(R"(successStatus "2 xx": "2 xx)") + kind},
      {"299-200", R"(successStatus "299-200": range "299-200" ends before it starts)"},
      {"200-", R"(successStatus "200-": "200-" is not a range of codes from 100 to 599)"},
      {"200-299-300", R"(successStatus "200-299-300": "200-299-300" is not a range of codes from 100 to 599)"},
      {"200 - 299", R"(successStatus "200 - 299": "200 - 299" is not a range of codes from 100 to 599)"},
      {"2xx-3xx", R"(successStatus "2xx-3xx": "2xx-3xx" is not a range of codes from 100 to 599)"},
      {"100-600", R"(successStatus "100-600": "100-600" is not a range of codes from 100 to 599)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Result<StatusRule> rule = StatusRule::Parse(c.rule);
    ASSERT_FALSE(rule.ok());
    EXPECT_EQ(rule.error().message(), c.message);
  }
  // A long rule is quoted cut, so the message stays short.
  const std::string junk(5000, 'a');
  Result<StatusRule> rule = StatusRule::Parse("2xx," + junk);
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().message(), "successStatus \"2xx," + junk.substr(0, 252) + " ... [cut: 5004 bytes]\": \"" +
                                        junk.substr(0, 256) + " ... [cut: 5000 bytes]" + kind);
}

}  // namespace
}  // namespace quillon::bll
