#include "lib/flow/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "lib/flow/convert.h"
#include "tests/flow/fake_api_client.h"
#include "tests/flow/test_util.h"

namespace quillon::flow {
namespace {

using testsupport::Doc;
using testsupport::FakeApiClient;
using testsupport::Json;

TEST(RegTest, MatchesTable) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a${x}b${y}", {"${x}", "${y}"}},
      {"${}", {}},
      {"${}}", {"${}}"}},  // the body may start with '}'
      {"${a${b}}", {"${a${b}"}},
      {"${x", {}},
      {"${a\nb}", {}},
      {"${\n}${ok}", {"${ok}"}},
      {"${a\n${b}", {"${b}"}},
      {"$${a}", {"${a}"}},
      {"${{}", {"${{}"}},
      {"${a}}", {"${a}"}},
      {"${count}${count}", {"${count}", "${count}"}},
      {"${a\\.b}", {"${a\\.b}"}},
      {"", {}},
      {"no reference", {}},
      {"${ }", {"${ }"}},
      {"x${\xe4\xb8\xad}y", {"${\xe4\xb8\xad}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> got;
    for (std::string_view m : Reg.FindAllString(c.in)) got.emplace_back(m);
    EXPECT_EQ(got, c.want);
  }
}

// The expression "\${(.+?)}" by its definition: at the leftmost start, the
// shortest body of one or more characters other than a line feed that is
// followed by "}"; the search resumes after the match.
std::vector<std::string> RegexOracle(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    bool matched = false;
    if (s.compare(i, 2, "${") == 0) {
      for (size_t j = i + 3; j < s.size() && s[j - 1] != '\n'; ++j) {
        if (s[j] == '}') {
          out.push_back(s.substr(i, j + 1 - i));
          i = j + 1;
          matched = true;
          break;
        }
      }
    }
    if (!matched) ++i;
  }
  return out;
}

TEST(RegTest, AgreesWithTheExpressionsDefinition) {
  const char alphabet[] = {'$', '{', '}', '\n', 'a', '\r'};
  std::mt19937 rng(20240305);
  for (int iter = 0; iter < 50000; ++iter) {
    std::string s(rng() % 16, ' ');
    for (char& ch : s) ch = alphabet[rng() % sizeof alphabet];
    std::vector<std::string> got;
    for (std::string_view m : Reg.FindAllString(s)) got.emplace_back(m);
    ASSERT_EQ(got, RegexOracle(s)) << "input: " << ::testing::PrintToString(s);
  }
}

TEST(RegTest, LongUnclosedInputIsLinear) {
  // Many starts without a closing brace; a naive rescan would be quadratic.
  std::string s;
  for (int i = 0; i < 200000; ++i) s += "${";
  EXPECT_TRUE(Reg.FindAll(s).empty());
  s += "}";
  ASSERT_EQ(Reg.FindAll(s).size(), 1u);
  EXPECT_EQ(Reg.FindAll(s)[0].pos, 0u);
}

TEST(TrimSymbolTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"${a.b}", "a.b"}, {"${$x}}", "x"}, {"{$a", "a"}, {"a}b}", "a}b"},
      {"$", ""},         {"}}", ""},      {"", ""},     {"${a${b}", "a${b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSymbol(c.in), c.want);
  }
}

class ExpandTest : public ::testing::Test {
 protected:
  // {#project: p1, count: 5, flags: {on: true}, list: [1, 2.5], name: pump, none: null}
  const std::string doc_ =
      Doc(R"({"#project":"p1","count":5,"flags":{"on":true},"list":[1,2.5],"name":"pump","none":null,)"
          R"("a.b":"dotted","a":{"b":"nested"},"t":"a<b&c","ref":"${count}","#$time":"fixed"})");
  FakeApiClient api_;
  Context ctx_;

  Result<json::Value> Expand(std::string_view s) { return TemplateVariableFlowBytes(ctx_, api_, s, doc_); }
};

TEST_F(ExpandTest, WorkedExamplesAndEdgeCases) {
  struct Case {
    const char* in;
    const char* want_json;  // expected value as compact JSON; empty when an error is expected
    const char* want_error;
  };
  const Case cases[] = {
      {"${count}", "5", ""},
      {"${flags}", R"({"on":true})", ""},
      {"${flags.on}", "true", ""},
      {"${list.1}", "2.5", ""},
      {"${list.#}", "2", ""},
      {"${none}", "null", ""},
      {"Pump ${name}", R"("Pump pump")", ""},
      {"${name}:${count}", R"("pump:5")", ""},
      {"cfg=${flags}", R"("cfg={\"on\":true}")", ""},
      {"no reference", R"("no reference")", ""},
      {"${size}", "", "执行运算的变量不存在"},
      {"${size} ${count}", "", "配置格式不正确"},
      // Edge cases.
      {"${count}${count}", R"("55")", ""},
      {" ${count}", R"(" 5")", ""},
      {"x ${count} and ${count}", R"("x 5 and 5")", ""},  // one reference, two places
      {"${co\nunt}", R"("${co\nunt}")", ""},
      {"${}", R"("${}")", ""},
      {"${a\\.b}", R"("dotted")", ""},
      {"${a.b}", R"("nested")", ""},
      {"x${none}y", R"("xy")", ""},
      {"${t}", R"("a\u003cb\u0026c")", ""},  // the value itself is a<b&c
      {"<${t}>", R"("\u003ca\u003cb\u0026c\u003e")", ""},
      {"${ref}", R"("${count}")", ""},      // inserted literally
      {"${ref}-${count}", R"("5-5")", ""},  // later reference replaces the inserted text too
      {"${flags.on.x}", "", "执行运算的变量不存在"},
      {"${#$time}", R"("fixed")", ""},  // the variables win: no clock
      {"${#$timer}", "", "查询数据库数据错误: 系统时间变量格式不正确"},
      {"at ${#$timer}", "", "查询数据库数据错误: 系统时间变量格式不正确"},  // one reference: still prefixed
      {"${#$timer} ${count}", "", "系统时间变量格式不正确"},
      {"${#$time,date.x}", "null", ""},       // resolver finds nothing: null
      {"[${#$time,date.x}]", R"("[]")", ""},  // ... or the empty text
      {"${#$x}", "", "查询数据库数据错误: 配置格式不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<json::Value> got = Expand(c.in);
    if (*c.want_error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(Json(*got), c.want_json);
    }
  }
  // None of these needed the platform.
  EXPECT_THAT(api_.calls(), ::testing::IsEmpty());
}

TEST_F(ExpandTest, KindSurvivesOnlyForAWholeStringReference) {
  Result<json::Value> whole = Expand("${count}");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->is_number());
  Result<json::Value> spaced = Expand("${count} ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_TRUE(spaced->is_string());
}

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

TEST_F(ExpandTest, TimeReferences) {
  // Against a document without a "#$time" variable, the clock is read.
  const std::string before = Today();
  Result<json::Value> date = TemplateVariableFlowBytes(ctx_, api_, "${#$time,date}", "{}");
  Result<json::Value> stamp = TemplateVariableFlowBytes(ctx_, api_, "at ${#$time}", "{}");
  const std::string after = Today();
  ASSERT_TRUE(date.ok()) << date.error().message();
  ASSERT_TRUE(date->is_string());
  EXPECT_THAT(date->as_string(), ::testing::AnyOf(before, after));
  ASSERT_TRUE(stamp.ok()) << stamp.error().message();
  EXPECT_THAT(stamp->as_string(), ::testing::MatchesRegex("at [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
}

TEST_F(ExpandTest, SeveralReferencesResolveEachTurnAgain) {
  // The second ${#$systemVariable.maxTemp} finds nothing left to replace but
  // is still resolved: nothing is cached.
  api_.Respond("FindSystemVariableQuery", R"({"filter":{"uid":"maxTemp"},"project":{"type":1,"uid":1,"value":1}})",
               R"([{"uid":"maxTemp","type":"number","value":80}])");
  Result<json::Value> got = Expand("${#$systemVariable.maxTemp}/${#$systemVariable.maxTemp}");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Json(*got), R"("80/80")");
  EXPECT_EQ(api_.calls().size(), 2u);
}

TEST_F(ExpandTest, GeometricGrowthIsCapped) {
  // v0 holds two references to v1, v1 two to v2, and so on: replacing each
  // reference in turn doubles the text at every level.
  std::string vars = "{";
  std::string tmpl;
  const int levels = 40;
  for (int i = 0; i < levels; ++i) {
    vars += "\"v" + std::to_string(i) + "\":\"";
    vars += i + 1 < levels ? "${v" + std::to_string(i + 1) + "}${v" + std::to_string(i + 1) + "}" : "leaf";
    vars += "\",";
    tmpl += "${v" + std::to_string(i) + "}";
  }
  vars += "\"#project\":\"p1\"}";
  Result<json::Value> got = TemplateVariableFlowBytes(ctx_, api_, tmpl, Doc(vars));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "变量替换结果过大: 超过 16777216 字节");

  // Below the cap the same shape expands as usual: ${v37} gives three
  // ${v38}, which give seven ${v39} with the one already there.
  Result<json::Value> small = TemplateVariableFlowBytes(ctx_, api_, "${v37}${v38}${v39}", Doc(vars));
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->as_string(), "leafleafleafleafleafleafleaf");
}

// Every lookup result is bounded while it is built, whole-string references
// included, and so is the sum of one job's expansions.
TEST_F(ExpandTest, LookupResultsAndJobTotalsAreCapped) {
  // Each "|[@this,@this]" doubles the value: 30 of them would make 100 GiB.
  std::string doubling = "${name";
  for (int i = 0; i < 30; ++i) doubling += "|[@this,@this]";
  doubling += "}";
  const std::string big(1 << 20, 'x');  // 1 MiB
  const std::string big_doc = Doc(R"({"#project":"p1","big":")" + big + R"("})");
  const std::string cap = "变量替换结果过大: 超过 16777216 字节";
  struct Case {
    const char* name;
    std::string tmpl;
    std::string doc;
    std::string want_error;
  } cases[] = {
      {"doubling, whole string", doubling, doc_, cap},
      {"doubling inside text", "at " + doubling, doc_, cap},
      {"doubling among several", "${count}" + doubling, doc_, cap},
      {"indentation that multiplies a 7 MiB value",
       [] {
         std::string t = "${name";
         for (int i = 0; i < 20; ++i) t += "|[@this,@this]";
         return t + "|@pretty}";
       }(),
       doc_, cap},
      {"one whole-string reference to a large value", "${big}", big_doc, ""},
      {"seventeen references to 1 MiB",
       [] {
         std::string t;
         for (int i = 0; i < 17; ++i) t += "${big}";
         return t;
       }(),
       big_doc, cap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> got = TemplateVariableFlowBytes(ctx_, api_, c.tmpl, c.doc);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().message();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }

  // Across the strings of one job: sixteen 1 MiB values fit, the seventeenth
  // does not, though each string alone is small enough.
  json::Array list;
  for (int i = 0; i < 17; ++i) list.emplace_back("${big}");
  json::Value config(std::move(list));
  Error err = ConvertVariable(ctx_, api_, big_doc, &config);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "替换变量数据错误: 变量替换结果过大: 任务配置共超过 16777216 字节");
  json::Array fits;
  for (int i = 0; i < 15; ++i) fits.emplace_back("${big}");
  json::Value ok_config(std::move(fits));
  EXPECT_FALSE(ConvertVariable(ctx_, api_, big_doc, &ok_config));
}

}  // namespace
}  // namespace quillon::flow
