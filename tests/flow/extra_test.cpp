/*
 * Tests FindExtra, which resolves a dotted reference body against the document. Objects with
 * _tableName and id, either directly or under a "#$" key, are fetched through the platform client;
 * "#$systemVariable" reads a project variable and "#$time" reads the clock. SetUp scripts the fake
 * client's answers and failures, keyed by operation and argument. Each case checks the value or
 * error and the exact list of calls, and each call carries the document's project as
 * x-request-project. Platform references need a project id, and nothing is cached between lookups.
 */
#include "lib/flow/extra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/flow/fake_api_client.h"
#include "tests/flow/test_util.h"

namespace quillon::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::Doc;
using testsupport::FakeApiClient;
using testsupport::Json;

// Builds the query argument the fake is keyed on for a system variable looked up by uid, so
// responses and recorded calls match the same text.
std::string SysQuery(const std::string& uid) {
  return R"({"filter":{"uid":")" + uid + R"("},"project":{"type":1,"uid":1,"value":1}})";
}

class FindExtraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Respond("FindNodeById", "d17", R"({"id":"d17","name":"Pump 1","tags":["a","b"]})");
    api_.Respond("FindNodeById", "17", R"({"id":"17","name":"Valve"})");
    api_.Respond("FindUserById", "u3", R"({"id":"u3","name":"Ann","uid":"ann-uid"})");
    api_.Respond("FindModelById", "m9", R"({"id":"m9","name":"Pump model"})");
    // The department record carries its own "#$systemVariable" map, and a body that reaches it
    // through "#$a" reads from it instead of querying the project.
    api_.Respond("FindDepartmentById", "dep1", R"({"#$systemVariable":{"maxTemp":"from the department"}})");
    api_.Respond("FindSystemVariableQuery", SysQuery("maxTemp"), R"([{"uid":"maxTemp","type":"n","value":80}])");
    api_.Respond("FindSystemVariableQuery", SysQuery("minTemp"), "[]");
    api_.Respond("FindSystemVariableQuery", SysQuery("limits"),
                 R"([{"uid":"limits","type":"o","value":{"hi":30,"lo":"a<b"}},{"uid":"x","value":1}])");
    // Under "broken", each kind of reference points at "bad", so each operation's own error prefix
    // can be checked.
    api_.Fail("FindNodeById", "bad", "boom");
    api_.Fail("FindModelById", "bad", "boom");
    api_.Fail("FindUserById", "bad", "boom");
    api_.Fail("FindDepartmentById", "bad", "boom");
    api_.Fail("FindSystemVariableQuery", SysQuery("down"), "boom");
  }

  Result<json::LookupResult> Find(std::string_view body, const std::string& doc) {
    return FindExtra(ctx_, api_, body, doc);
  }

  // pump's id is a number, which is sent as "17" yet returned as a number for uid; notable lacks
  // _tableName and noid has an empty id, and each of these produces a different error.
  const std::string doc_ = Doc(R"({
    "#project": "p1",
    "event": {"#$node": {"_tableName": "node", "id": "d17"}},
    "owner": {"_tableName": "user", "id": "u3"},
    "pump": {"#$node": {"_tableName": "node", "id": 17}},
    "m": {"#$model": {"_tableName": "model", "id": "m9"}},
    "#$a": {"_tableName": "department", "id": "dep1"},
    "alarm": {"#$w": {"_tableName": "warning", "id": "w1"}},
    "notable": {"#$n": {"id": "n1"}},
    "noid": {"#$n": {"_tableName": "node", "id": ""}},
    "broken": {"#$node": {"_tableName": "node", "id": "bad"}, "#$model": {"_tableName": "model", "id": "bad"},
               "#$user": {"_tableName": "user", "id": "bad"}, "#$dep": {"_tableName": "department", "id": "bad"}}
  })");
  FakeApiClient api_;
  Context ctx_;
};

TEST_F(FindExtraTest, ResolvesReferences) {
  struct Case {
    const char* body;
    const char* want_json;  // value form as compact JSON; empty when an error is expected
    const char* want_error;
    std::vector<std::string> calls;  // "op arg" of every platform request
  };
  // Under a "#$" reference, uid is answered from the reference's own id with no call, while
  // owner's uid comes from the fetched user record; a bare reference or a single segment is a
  // format error.
  const Case cases[] = {
      // Worked examples.
      {"event.#$node.name", R"("Pump 1")", "", {"FindNodeById d17"}},
      {"event.#$node.tags.1", R"("b")", "", {"FindNodeById d17"}},
      {"event.#$node.uid", R"("d17")", "", {}},
      {"event.#$node", "", "配置格式不正确", {}},
      {"#$systemVariable.maxTemp", "80", "", {"FindSystemVariableQuery " + SysQuery("maxTemp")}},
      {"#$systemVariable.minTemp",
       "",
       "项目 [p1] 系统变量 [minTemp] 未找到",
       {"FindSystemVariableQuery " + SysQuery("minTemp")}},
      {"owner.name", R"("Ann")", "", {"FindUserById u3"}},
      {"owner.#$x.name", "", "ID变量为空", {}},
      // Edge cases.
      {"#$systemVariable", "", "配置格式不正确", {}},
      {"#$systemVariable.maxTemp.x", "80", "", {"FindSystemVariableQuery " + SysQuery("maxTemp")}},
      {"a.b.#$systemVariable.maxTemp", "80", "", {"FindSystemVariableQuery " + SysQuery("maxTemp")}},
      {"#$a.#$systemVariable.maxTemp", R"("from the department")", "", {"FindDepartmentById dep1"}},
      {"#$systemVariable.limits",
       R"({"hi":30,"lo":"a\u003cb"})",
       "",
       {"FindSystemVariableQuery " + SysQuery("limits")}},
      {"alarm.#$w.name", "", "变量不存在", {}},
      {"pump.#$node.name", R"("Valve")", "", {"FindNodeById 17"}},
      {"pump.#$node.uid", "17", "", {}},  // the id lookup itself: a number
      {"owner.uid", R"("ann-uid")", "", {"FindUserById u3"}},
      {"m.#$model.name", R"("Pump model")", "", {"FindModelById m9"}},
      {"m.#$model.missing", "", "变量不存在", {"FindModelById m9"}},
      {"notable.#$n.x", "", "表名变量为空", {}},
      {"noid.#$n.x", "", "ID变量为空", {}},
      {"single", "", "配置格式不正确", {}},
      // Platform failures.
      {"#$systemVariable.down", "", "查询资产错误: boom", {"FindSystemVariableQuery " + SysQuery("down")}},
      {"broken.#$node.name", "", "查询资产错误: boom", {"FindNodeById bad"}},
      {"broken.#$model.name", "", "查询模型错误: boom", {"FindModelById bad"}},
      {"broken.#$user.name", "", "查询用户错误: boom", {"FindUserById bad"}},
      {"broken.#$dep.name", "", "查询部门错误: boom", {"FindDepartmentById bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    api_.ClearCalls();
    Result<json::LookupResult> got = Find(c.body, doc_);
    // An empty want_error marks a success case, which is compared as compact JSON through ToValue.
    if (*c.want_error) {
      ASSERT_FALSE(got.ok()) << got->raw;
      EXPECT_EQ(got.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(Json(got->ToValue()), c.want_json);
    }
    std::vector<std::string> calls;
    for (const auto& call : api_.calls()) {
      calls.push_back(call.op + " " + call.arg);
      // Every request, whatever its operation, must carry only the project header taken from
      // "#project".
      EXPECT_EQ(call.headers, (api::Headers{{"x-request-project", "p1"}}));
    }
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(FindExtraTest, KindsOfResults) {
  Result<json::LookupResult> number = Find("#$systemVariable.maxTemp", doc_);
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number->kind, json::Kind::kNumber);
  EXPECT_EQ(number->Text(), "80");
  Result<json::LookupResult> object = Find("#$systemVariable.limits", doc_);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->kind, json::Kind::kJSON);
}

TEST_F(FindExtraTest, TimeReferences) {
  const char* date = "[0-9]{4}-[0-9]{2}-[0-9]{2}";
  const std::string stamp = std::string(date) + " [0-9]{2}:[0-9]{2}:[0-9]{2}";
  struct Case {
    const char* body;
    std::string pattern;
  };
  // After "#$time", a comma selects a format: "date" gives the date alone, "date,x" still gives
  // the date, and an unknown or empty format falls back to the full timestamp.
  const Case cases[] = {
      {"#$time", stamp}, {"#$time,date", date}, {"#$time,date,x", date}, {"#$time,x", stamp}, {"#$time,", stamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // No project is needed for the clock.
    Result<json::LookupResult> got = Find(c.body, "{}");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->kind, json::Kind::kString);
    EXPECT_THAT(got->Text(), ::testing::MatchesRegex(c.pattern));
  }
  // A longer name, or a dot in place of the comma, is a format error rather than a lookup.
  for (const char* bad : {"#$timer", "#$time.x", "#$timex,date"}) {
    SCOPED_TRACE(bad);
    Result<json::LookupResult> got = Find(bad, doc_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "系统时间变量格式不正确");
  }
  // Path syntax after the comma finds nothing, without an error.
  for (const char* unfound : {"#$time,date.x", "#$time,a|b", "#$time,a\\b"}) {
    SCOPED_TRACE(unfound);
    Result<json::LookupResult> got = Find(unfound, doc_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Found() being false means the lookup succeeded with no value, which is different from an
    // error.
    EXPECT_FALSE(got->Found());
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
}

TEST_F(FindExtraTest, ProjectIdIsRequiredForPlatformReferences) {
  // A missing, null or empty "#project" is refused before any call, both for a record reference
  // and for a system variable.
  for (const char* doc :
       {R"({"owner":{"_tableName":"user","id":"u3"}})", R"({"#project":null,"owner":{"_tableName":"user","id":"u3"}})",
        R"({"#project":"","owner":{"_tableName":"user","id":"u3"}})"}) {
    SCOPED_TRACE(doc);
    for (const char* body : {"owner.name", "#$systemVariable.maxTemp"}) {
      Result<json::LookupResult> got = Find(body, Doc(doc));
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "项目ID变量为空");
    }
  }
  EXPECT_THAT(api_.calls(), IsEmpty());
}

// A numeric project id must reach the header as exactly "12345", with no decimal point or
// exponent.
TEST_F(FindExtraTest, NumericProjectIdIsSentAsDecimalText) {
  api_.Respond("FindUserById", "u3", R"({"name":"Ann"})");
  Result<json::LookupResult> got =
      Find("owner.name", Doc(R"({"#project":12345,"owner":{"_tableName":"user","id":"u3"}})"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(api_.calls().size(), 1u);
  EXPECT_EQ(api_.calls()[0].headers, (api::Headers{{"x-request-project", "12345"}}));
}

TEST_F(FindExtraTest, NothingIsCached) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Find("event.#$node.name", doc_).ok());
    ASSERT_TRUE(Find("#$systemVariable.maxTemp", doc_).ok());
  }
  // Three rounds of two lookups make six calls, so identical references are fetched again each
  // time.
  EXPECT_EQ(api_.calls().size(), 6u);
}

}  // namespace
}  // namespace quillon::flow
