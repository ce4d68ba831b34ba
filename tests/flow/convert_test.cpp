/*
 * Tests ConvertVariable, which walks a JSON value and replaces "${name}" references with values
 * from the document, either in place or into a new array. The fixture's document gives n=7, name
 * "pump" and an object obj. No case here needs the platform, so the fake client must record no
 * calls. Errors carry one fixed prefix, and a failure stops the walk where it happens.
 */
#include "lib/flow/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/flow/fake_api_client.h"
#include "tests/flow/test_util.h"

namespace quillon::flow {
namespace {

using testsupport::Doc;
using testsupport::FakeApiClient;
using testsupport::Json;
using testsupport::Parse;

class ConvertTest : public ::testing::Test {
 protected:
  // obj.s holds an unresolved "${n}", so the list case can show that a substituted value is not
  // walked again.
  const std::string doc_ = Doc(R"({"#project":"p1","n":7,"obj":{"s":"${n}","l":[1]},"name":"pump"})");
  FakeApiClient api_;
  Context ctx_;
};

TEST_F(ConvertTest, ConvertsInPlace) {
  struct Case {
    const char* config;
    const char* want;
  };
  // A string that is only a reference takes on the referenced value's type ("${n}" becomes the
  // number 7), while an embedded reference is spliced in as text ("n=${n}" becomes "n=7").
  const Case cases[] = {
      {R"({"a":"${n}","b":"n=${n}","c":5,"d":[true,null,"x"]})", R"({"a":7,"b":"n=7","c":5,"d":[true,null,"x"]})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("plain")", R"("plain")"},
      {R"("${n}")", "7"},
      {"3.5", "3.5"},
      {"null", "null"},
      {"false", "false"},
      // A substituted object is not walked again: its "${n}" stays.
      {R"({"list":["${obj}","${name}"]})", R"({"list":[{"l":[1],"s":"${n}"},"pump"]})"},
      {R"([[["${n}"]],{"deep":{"x":"${name}!"}}])", R"([[[7]],{"deep":{"x":"pump!"}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    json::Value config = Parse(c.config);
    Error err = ConvertVariable(ctx_, api_, doc_, &config);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(Json(config), c.want);
  }
  EXPECT_THAT(api_.calls(), ::testing::IsEmpty());
}

TEST_F(ConvertTest, FirstErrorHasExactlyOnePrefix) {
  // The failing reference sits at three depths, and the prefix must appear once rather than once
  // for each enclosing level.
  for (const char* config : {R"({"a":{"b":["ok","${missing}"]}})", R"(["${missing}"])", R"("${missing}")"}) {
    SCOPED_TRACE(config);
    json::Value v = Parse(config);
    Error err = ConvertVariable(ctx_, api_, doc_, &v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "替换变量数据错误: 执行运算的变量不存在");
  }
  // Elements before the failing one keep their converted values.
  json::Value list = Parse(R"(["${n}","${missing}","${n}"])");
  ASSERT_TRUE(ConvertVariable(ctx_, api_, doc_, &list));
  // Conversion runs left to right and stops at the first failure, so the first element is already
  // 7 and the failing element and all after it keep their text.
  EXPECT_EQ(Json(list), R"([7,"${missing}","${n}"])");
}

TEST_F(ConvertTest, TypedShapes) {
  json::Object obj;
  obj.emplace("a", json::Value("${n}"));
  ASSERT_FALSE(ConvertVariable(ctx_, api_, doc_, &obj));
  EXPECT_EQ(Json(json::Value(std::move(obj))), R"({"a":7})");

  json::Array arr;
  arr.emplace_back("${name}");
  ASSERT_FALSE(ConvertVariable(ctx_, api_, doc_, &arr));
  EXPECT_EQ(Json(json::Value(std::move(arr))), R"(["pump"])");

  auto make_list = [] {
    std::vector<json::Object> list(2);
    list[0].emplace("a", json::Value("${n}"));
    list[1].emplace("b", json::Value("x${name}"));
    return list;
  };
  // By value: a new list of values holding the converted objects.
  Result<json::Array> moved = ConvertVariable(ctx_, api_, doc_, make_list());
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(Json(json::Value(std::move(moved).value())), R"([{"a":7},{"b":"xpump"}])");

  // Through a pointer: the caller's objects are converted as well.
  std::vector<json::Object> owned = make_list();
  Result<json::Array> copied = ConvertVariable(ctx_, api_, doc_, &owned);
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(Json(json::Value(std::move(copied).value())), R"([{"a":7},{"b":"xpump"}])");
  EXPECT_EQ(Json(owned[0].at("a")), "7");

  // One failing object makes the whole list call return an error instead of a partial array.
  std::vector<json::Object> failing(1);
  failing[0].emplace("a", json::Value("${missing}"));
  Result<json::Array> err = ConvertVariable(ctx_, api_, doc_, &failing);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "替换变量数据错误: 执行运算的变量不存在");
}

}  // namespace
}  // namespace quillon::flow
