// The HTTP task's body members (template, json, form), the stored form of
// response bodies, the result mapping, the errors rules and the warnings
// about unknown members; without network: requests are only built and
// responses made by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/app/bll/b_body.h"
#include "internal/app/bll/b_httprequest.h"
#include "internal/app/bll/b_members.h"
#include "internal/app/bll/b_response.h"
#include "internal/app/bll/b_result.h"
#include "lib/json/json.h"

namespace quillon::bll {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Decodes JSON text into a value; a decode failure is recorded as a non-fatal failure naming the
// text, and the value is still returned so the case goes on.
json::Value Parse(const std::string& text) {
  json::Value v;
  Error err = json::Unmarshal(text, &v);
  EXPECT_FALSE(err) << err.message() << " in " << text;
  return v;
}

std::string Json(const json::Value& v) { return json::Marshal(v).value(); }

// Each case names one body member and the body and Content-Type the built request must carry:
// template renders as "map[a:1]", no body member still sends "<nil>" as text/plain, json gets
// application/json unless the headers member sets one, form is URL-encoded with spaces as + and a
// null value as "<nil>", and GET sends nothing.
TEST(RequestBody, EachBodyMemberWithItsContentType) {
  struct Case {
    const char* name;
    // The members that follow url, without braces; empty means the object holds only url.
    const char* config;  // url added
    // nullopt means the request carries no body at all, which differs from the empty string an
    // empty form gives.
    std::optional<std::string> body;
    // Stays empty when no header canonicalises to Content-Type.
    const char* content_type;  // "" = none sent
  } cases[] = {
      {"template as before", R"("template":{"a":1})", "map[a:1]", "text/plain; charset=utf-8"},
      {"no body member", "", "<nil>", "text/plain; charset=utf-8"},
      {"json object, compact, kinds kept",
       R"("json":{"note":"He said \"hi\"\nnext","none":null,"n":[1,2.5,1e21],"t":"<&>","z":"Zoë"})",
       R"({"n":[1,2.5,1e+21],"none":null,"note":"He said \"hi\"\nnext","t":"\u003c\u0026\u003e","z":"Zoë"})",
       "application/json"},
      {"json scalar", R"("json":"plain")", R"("plain")", "application/json"},
      {"json with a content type of its own",
       R"("json":[true],"headers":[{"name":"content-type","value":"application/vnd.x+json"}])", "[true]",
       "application/vnd.x+json"},
      {"form, order and repeats kept",
       R"("form":[{"name":"name","value":"Zoë & Co"},{"name":"tag","value":"a"},{"name":"tag","value":2},)"
       R"({"name":"x y","value":null},{"name":"q","value":"a=b+c/d"}])",
       "name=Zo%C3%AB+%26+Co&tag=a&tag=2&x+y=%3Cnil%3E&q=a%3Db%2Bc%2Fd", "application/x-www-form-urlencoded"},
      {"empty form", R"("form":[])", "", "application/x-www-form-urlencoded"},
      {"null members are absent", R"("json":null,"form":null,"template":"t")", "t", "text/plain; charset=utf-8"},
      {"GET sends none", R"("method":"GET","json":{"a":1})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value data = Parse(std::string(R"({"url":"http://h/x")") + (*c.config ? "," : "") + c.config + "}");
    Result<http::Request> req = NewHttpRequest(data);
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->body, c.body);
    std::string content_type;
    // Names are compared after canonicalising, so a content-type set in any spelling is found; if
    // several matched, the last would win.
    for (const auto& [name, value] : req->headers) {
      if (http::CanonicalHeaderKey(name) == "Content-Type") content_type = value;
    }
    EXPECT_EQ(content_type, c.content_type);
  }
}

// Member names match whatever their case ("Template", "FORM") and are listed in the fixed order
// template, json, form; a malformed form fails with the decoder's detail after "form: ".
TEST(RequestBody, ConflictsAndBadFormsFailBeforeSending) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("template":"t","json":{})",
       "转换格式错误: give only one of template, json and form as the body, got "
       "template and json"},
      {R"("Template":"t","json":1,"FORM":[])",
       "转换格式错误: give only one of template, json and form as the body, got template, json and form"},
      // Also for a method that sends no body: the model is wrong either way.
      {R"("method":"GET","json":1,"form":[])",
       "转换格式错误: give only one of template, json and form as the body, got json and form"},
      {R"("form":{"name":"a"})", "转换格式错误: form: "},
      {R"("form":[{"name":1,"value":"x"}])", "转换格式错误: form: "},
  };
  // StartsWith lets the form cases ignore the decoder detail that follows the shared prefix.
  for (const auto& [members, message] : cases) {
    SCOPED_TRACE(members);
    json::Value data = Parse(R"({"url":"http://h/x",)" + members + "}");
    Result<http::Request> req = NewHttpRequest(data);
    ASSERT_FALSE(req.ok());
    EXPECT_THAT(req.error().message(), ::testing::StartsWith(message));
  }
}

TEST(StoredBody, BinaryBodiesAreBase64) {
  const std::string latin1 = "caf\xE9";
  // The length is given because the bytes include a NUL, which would end a C string early.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\xff", 10);
  struct Case {
    const char* content_type;
    std::string body;
    const char* stored;
  } cases[] = {
      {"application/octet-stream", png, R"({"base64":"iVBORw0KGgoA/w=="})"},
      {"", png, R"({"base64":"iVBORw0KGgoA/w=="})"},
      {"image/png", "ab", R"("ab")"},  // valid UTF-8 stays text
      {"application/octet-stream", "", R"("")"},
      {"Text/Plain; charset=iso-8859-1", latin1, R"("caf\ufffd")"},  // text: lossy, as documented
      {"application/problem+json", latin1, R"("caf\ufffd")"},
      {"application/atom+xml", latin1, R"("caf\ufffd")"},
      {"application/x-www-form-urlencoded; charset=latin1", latin1, R"("caf\ufffd")"},
      {"multipart/form-data; boundary=x", latin1, R"({"base64":"Y2Fm6Q=="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(Json(StoredBody(c.content_type, c.body)), c.stored);
  }
}

// Builds a response by hand: no Content-Type when the type is empty, and always an X-Trace of t1
// for header rules and result paths to read. body_size starts equal to the body's length unless a
// test overrides it.
http::Response MakeResponse(int status, std::string content_type, std::string body) {
  http::Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.headers.emplace_back("X-Trace", "t1");
  r.body_size = body.size();
  r.body = std::move(body);
  return r;
}

// Decodes the response members; on failure it records the error and returns default members so the
// test can go on.
ResponseMembers Members(const std::string& config) {
  json::Value data = Parse(config);
  Result<ResponseMembers> m = DecodeResponseMembers(data, nullptr);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? std::move(m).value() : ResponseMembers();
}

// Each invalid config must fail with exactly this message. An empty code counts as missing, and a
// rule with only path or only equals fails; an equals of null counts as given, since it still
// needs a path.
TEST(ResponseMembers, InvalidMembersNameWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"result":["body.id"]})", R"(result must be an object of variable names to response paths such as )"
                                    R"({"state": "body.state"}, got a list)"},
      {R"({"result":{"id":1}})", R"(result.id must be a path text such as "body.id", got a number)"},
      {R"({"errors":{"status":"404"}})", "errors must be a list of rules, got an object"},
      {R"({"errors":["404"]})",
       R"(errors[0] must be an object such as {"status": "404", "code": "NOT_FOUND"}, got a text)"},
      {R"({"errors":[{"code":"X"}]})", R"(errors[0].status is missing (a rule such as "4xx" or "404,409"))"},
      {R"({"errors":[{"status":"4xx","code":"A"},{"status":"6xx","code":"B"}]})",
       R"(errors[1].status "6xx": "6xx" is neither a class (1xx-5xx), a code (100-599) nor a range (200-299))"},
      {R"({"errors":[{"status":404,"code":"X"}]})", "errors[0].status must be a text, got a number"},
      {R"({"errors":[{"status":"404"}]})", "errors[0].code is missing (the BPMN error code to throw)"},
      {R"({"errors":[{"status":"404","code":""}]})", "errors[0].code is missing (the BPMN error code to throw)"},
      {R"({"errors":[{"status":"404","code":"X","message":7}]})", "errors[0].message must be a text, got a number"},
      {R"({"errors":[{"status":"404","code":"X","path":"body.e"}]})",
       "errors[0]: path and equals go together (the value at path must equal equals)"},
      {R"({"errors":[{"status":"404","code":"X","equals":null}]})",
       "errors[0]: path and equals go together (the value at path must equal equals)"},
  };
  for (const auto& [config, message] : cases) {
    SCOPED_TRACE(config);
    json::Value data = Parse(config);
    Result<ResponseMembers> m = DecodeResponseMembers(data, nullptr);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), message);
  }
}

// Rules are tried in order and the first match throws. A 404 takes NOT_FOUND though its body also
// matches rule 1. A 422 with error OTHER falls to rule 2, where an absent field equals null. 502
// is inside 500-503 with n equal to 2, and a 500 with n of 3 falls through to the header rule. A
// text body is no object, so body.error is absent.
TEST(ResponseMembers, TheFirstMatchingRuleThrows) {
  const ResponseMembers members = Members(R"({"errors":[
      {"status":"404","code":"NOT_FOUND"},
      {"status":"4xx","path":"body.error","equals":"CARD_DECLINED","code":"CARD_DECLINED","message":"declined"},
      {"status":"4xx","path":"body.missing","equals":null,"code":"NO_FIELD"},
      {"status":"500-503","path":"body.n","equals":2,"code":"TWO"},
      {"status":"5xx","path":"headers.X-Trace","equals":"t1","code":"TRACED"}]})");
  struct Case {
    const char* name;
    int status;
    const char* content_type;
    const char* body;
    // An empty code means the case expects nothing to be thrown.
    const char* code;  // "" = none thrown
  } cases[] = {
      {"status only", 404, "application/json", R"({"error":"CARD_DECLINED"})", "NOT_FOUND"},
      {"body match", 422, "application/json", R"({"error":"CARD_DECLINED"})", "CARD_DECLINED"},
      {"no field equals null", 422, "application/json", R"({"error":"OTHER"})", "NO_FIELD"},
      {"a number", 502, "application/json", R"({"n":2})", "TWO"},
      {"a header", 500, "application/json", R"({"n":3})", "TRACED"},
      {"a text body is no object", 422, "text/plain", "body.error", "NO_FIELD"},
      {"no rule", 200, "application/json", R"({"error":"CARD_DECLINED"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response resp = MakeResponse(c.status, c.content_type, c.body);
    flow::TaskResult out;
    // 1000 is the body limit in bytes; every body here is shorter.
    Result<bool> thrown = ThrowOnError(Context(), members, 1000, resp, &out);
    ASSERT_TRUE(thrown.ok()) << thrown.error().message();
    // Reports true exactly when the case names a code.
    EXPECT_EQ(*thrown, *c.code != '\0');
    if (!*thrown) {
      EXPECT_FALSE(out.thrown.has_value());
      // Nothing thrown leaves the body in place for successStatus.
      EXPECT_EQ(resp.body, c.body);  // still there for successStatus
      continue;
    }
    ASSERT_TRUE(out.thrown.has_value());
    EXPECT_EQ(out.thrown->code, c.code);
    ASSERT_TRUE(out.thrown->stored.has_value());
    // The stored response holds body, headers and status with keys sorted; a JSON body is stored
    // parsed, a text body as a string.
    EXPECT_EQ(Json(json::Value(std::move(*out.thrown->stored))),
              std::string(R"({"body":)") + (std::string(c.content_type) == "text/plain" ? R"("body.error")" : c.body) +
                  R"(,"headers":{"Content-Type":")" + c.content_type + R"(","X-Trace":"t1"},"status":)" +
                  std::to_string(c.status) + "}");
  }
  // The message member is kept on the decoded rule.
  EXPECT_EQ(Members(R"({"errors":[{"status":"4xx","code":"C","message":"m"}]})").errors[0].message, "m");
}

// With an errors rule the body is dropped except a prefix of one byte past the limit (10 gives
// 11). A matching status can then tell that the body went over. The 404 fails with an error rather
// than throwing, while the same long body under 200 matches no rule and is no failure.
TEST(ResponseMembers, AMatchingRuleNeedsTheWholeBody) {
  const ResponseMembers members = Members(R"({"errors":[{"status":"404","code":"NOT_FOUND"}]})");
  http::Request req;
  SetMembersBodyHandling(members, ResponseHandling(), 10, &req);
  EXPECT_TRUE(req.discard_body);  // a long 200 is no failure
  EXPECT_EQ(req.keep_body_prefix, 11u);

  http::Response resp = MakeResponse(404, "text/plain", std::string(11, 'x'));
  // body_size larger than the kept 11 bytes stands for a long body of which only the prefix was
  // read.
  resp.body_size = 5000;
  flow::TaskResult out;
  Result<bool> thrown = ThrowOnError(Context(), members, 10, resp, &out);
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(),
            "发送数据请求错误: status 404 matches errors[0], but the response body exceeds the limit of 10 bytes");
  resp.status = 200;
  EXPECT_FALSE(*ThrowOnError(Context(), members, 10, resp, &out));
}

// "status" gives a number and headers.X-Trace a text. body.items.#.sku collects each item's sku
// into a list, a missing path gives null, and "body" gives the whole parsed body.
TEST(ResponseMembers, ResultPathsBecomeVariables) {
  const ResponseMembers members = Members(R"({"result":{"orderState":"body.state","etag":"headers.X-Trace",
      "httpStatus":"status","skus":"body.items.#.sku","missing":"body.nope","whole":"body"}})");
  http::Request req;
  // result needs the whole body, so it is kept and capped at the limit of 1000.
  SetMembersBodyHandling(members, ResponseHandling(), 1000, &req);
  EXPECT_FALSE(req.discard_body);  // read whole, bounded as for storeResponse
  EXPECT_EQ(req.max_body, 1000u);

  http::Response resp =
      MakeResponse(201, "application/json", R"({"state":"accepted","items":[{"sku":"a"},{"sku":"b"}]})");
  flow::TaskResult out;
  // MapResponse returns an Error, and a false one means the mapping succeeded.
  ASSERT_FALSE(MapResponse(Context(), ResponseHandling(), members, resp, &out));
  EXPECT_FALSE(out.stored.has_value());  // storeResponse not asked for
  EXPECT_EQ(Json(json::Value(std::move(out.variables))),
            R"({"etag":"t1","httpStatus":201,"missing":null,"orderState":"accepted","skus":["a","b"],)"
            R"("whole":{"items":[{"sku":"a"},{"sku":"b"}],"state":"accepted"}})");
}

// The same object decodes into both handling and members. A 500 outside "2xx" fails with the
// reason phrase and body in the message and sets no variables; a 200 then fills result and the
// stored response.
TEST(ResponseMembers, ResultIsJudgedAfterSuccessStatus) {
  json::Value data = Parse(R"({"successStatus":"2xx","storeResponse":true,"result":{"s":"status"}})");
  ResponseHandling handling = DecodeResponseHandling(data).value();
  const ResponseMembers members = DecodeResponseMembers(data, nullptr).value();
  http::Response bad = MakeResponse(500, "text/plain", "boom");
  flow::TaskResult out;
  Error err = MapResponse(Context(), handling, members, bad, &out);
  EXPECT_EQ(err.message(),
            R"(发送数据请求错误: status 500 Internal Server Error is outside successStatus "2xx", body: boom)");
  EXPECT_THAT(out.variables, IsEmpty());

  http::Response good = MakeResponse(200, "text/plain", "ok");
  ASSERT_FALSE(MapResponse(Context(), handling, members, good, &out));
  EXPECT_EQ(Json(out.variables.at("s")), "200");
  ASSERT_TRUE(out.stored.has_value());
  EXPECT_EQ(Json(out.stored->at("body")), R"("ok")");
}

// Known names match whatever their case, so URL and StoreResponse pass while the misspelt
// sucessStatus and x are reported. Each process, element and member is warned once: the second
// Check of Task_1 adds nothing, and Task_2 is warned anew.
TEST(UnknownMembers, WarnedOncePerProcessElementAndMember) {
  json::Value config = Parse(R"({"url":"u","URL":"u","sucessStatus":"2xx","StoreResponse":true,"x":1})");
  EXPECT_THAT(UnknownMembers(config), ElementsAre("sucessStatus", "x"));

  MemberWarnings warnings;
  std::vector<std::string> lines;
  auto warn = [&](const std::string& line) { lines.push_back(line); };
  warnings.Check("proc", "Task_1", config, warn);
  warnings.Check("proc", "Task_1", config, warn);
  warnings.Check("proc", "Task_2", config, warn);
  EXPECT_THAT(lines, ElementsAre("流程 [proc] 元素 [Task_1] 的任务配置含未知字段 [sucessStatus], 该字段被忽略",
                                 "流程 [proc] 元素 [Task_1] 的任务配置含未知字段 [x], 该字段被忽略",
                                 "流程 [proc] 元素 [Task_2] 的任务配置含未知字段 [sucessStatus], 该字段被忽略",
                                 "流程 [proc] 元素 [Task_2] 的任务配置含未知字段 [x], 该字段被忽略"));

  // The remembered set is bounded: when full it starts afresh.
  lines.clear();
  json::Value one = Parse(R"({"typo":1})");
  // Each of these kMaxRemembered + 1 distinct process names is new, so each warns once, and the
  // set overflows along the way.
  for (size_t i = 0; i < MemberWarnings::kMaxRemembered + 1; ++i) {
    warnings.Check("p" + std::to_string(i), "e", one, warn);
  }
  EXPECT_EQ(lines.size(), MemberWarnings::kMaxRemembered + 1);
  lines.clear();
  // p0 was remembered before the clear, so it warns again.
  warnings.Check("p0", "e", one, warn);  // forgotten when the set was cleared
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace quillon::bll
