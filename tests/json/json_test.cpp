/*
 * Smoke tests for the JSON entry points. Unmarshal and Marshal are run on a generic Value and on
 * records that describe their fields through a static JsonFields tuple, and CopyByJson and
 * MarshalIndent are run on such a record.
 */
#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace quillon::json {
namespace {

TEST(Marshal, Smoke) {
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"b":1,"a":"x<"})", &v));
  EXPECT_EQ(*Marshal(v), R"({"a":"x\u003c","b":1})");
}

}  // namespace
}  // namespace quillon::json

namespace quillon::json {
namespace {
// JsonFields returns a tuple of Field(name, key, member pointer), which the readers and writers
// use to map JSON keys to members.
struct Inner {
  int32_t Timeout = 0;
  static auto JsonFields() { return std::make_tuple(Field("Timeout", "timeout", &Inner::Timeout)); }
};
struct Outer {
  std::string Url;
  Inner In;
  std::optional<bool> Flag;
  std::vector<Inner> List;
  std::map<std::string, std::string> Headers;
  Value Body;
  // Flag and Headers carry kOmitEmpty, so when unset they are left out of the Marshal output
  // below.
  static auto JsonFields() {
    return std::make_tuple(Field("Url", "url", &Outer::Url), Field("In", "in", &Outer::In),
                           Field("Flag", "flag", &Outer::Flag, kOmitEmpty), Field("List", "list", &Outer::List),
                           Field("Headers", "headers", &Outer::Headers, kOmitEmpty), Field("Body", "body", &Outer::Body));
  }
};
TEST(Record, Smoke) {
  Outer o;
  // "URL" still fills Url, because keys are matched regardless of case.
  ASSERT_FALSE(Unmarshal(R"({"URL":"u","in":{"timeout":5},"list":[{"timeout":1}],"body":{"x":[1]}})", &o));
  EXPECT_EQ(*Marshal(o), R"({"url":"u","in":{"timeout":5},"list":[{"timeout":1}],"body":{"x":[1]}})");
  // The error names the path of fields (In: Timeout:) before the reader's message. Only the first
  // 50 characters are compared, because the rest carries position context.
  Error err = Unmarshal(R"({"in":{"timeout":"5"}})", &o);
  EXPECT_EQ(err.message().substr(0, 50), "In: Timeout: ReadInt32: expect number, but found \"");
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"url":"z"})", &v));
  // CopyByJson overwrites only the keys present in v, here url.
  EXPECT_FALSE(CopyByJson(&o, v));
  // With an empty prefix and a one-space indent, each member goes on its own line indented by one
  // space.
  EXPECT_EQ(MarshalIndent(o, "", " ")->substr(0, 12), "{\n \"url\": \"z");
}
}  // namespace
}  // namespace quillon::json
