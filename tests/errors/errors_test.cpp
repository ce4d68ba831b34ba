/*
 * Checks the errors library: ResponseError's text and its conversion to quillon::Error, the
 * printf-style constructors and the predefined response errors, and New, which records a stack
 * that "%+v" renders. New is an assignable function, so one test swaps it and must put it back for
 * the tests after it. The stack tests depend on MakeTheError staying a real frame, and on the
 * rendered detail being built lazily and shared by copies.
 */
#include "lib/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/format/format.h"

namespace quillon::errors {
namespace {

// Error() prefers ERR's message over Message once ERR is set, and ToError keeps that text while
// tagging it with kResponseKind.
TEST(ResponseError, TextIsTheUnderlyingErrorWhenSet) {
  ResponseError r;
  r.Message = "y";
  EXPECT_EQ(r.Error(), "y");
  r.ERR = quillon::Error("x");
  EXPECT_EQ(r.Error(), "x");
  quillon::Error as_error = r.ToError();
  EXPECT_EQ(as_error.message(), "x");
  EXPECT_TRUE(as_error.Is(kResponseKind));
}

TEST(ResponseError, Constructors) {
  // The format is filled printf-style: "%d" takes 3 and "%s" takes the second argument, and no
  // underlying error or key is set.
  auto r = NewResponse(1001, 409, "第%d次 %s", 3, "失败");
  EXPECT_EQ(r->Code, 1001);
  EXPECT_EQ(r->StatusCode, 409);
  EXPECT_EQ(r->Message, "第3次 失败");
  EXPECT_FALSE(r->ERR);
  EXPECT_EQ(r->Key, "");

  auto bad = New400Response("缺少 %s", "id");
  EXPECT_EQ(bad->Code, 400);
  EXPECT_EQ(bad->StatusCode, 400);
  EXPECT_EQ(bad->Error(), "缺少 id");
  // An argument is never read as a format.
  EXPECT_EQ(New400Response("%s", "100%d")->Message, "100%d");
}

TEST(ResponseError, Predefined) {
  struct Case {
    const ResponsePtr* err;
    int code;
    const char* message;
  } cases[] = {
      {&ErrBadRequest, 400, "请求发生错误"},
      {&ErrInvalidParent, 400, "无效的父级节点"},
      {&ErrNotAllowDeleteWithChild, 400, "含有子级\xEF\xBC\x8C不能删除"},
      {&ErrNotAllowDelete, 400, "资源不允许删除"},
      {&ErrInvalidUserName, 400, "无效的用户名"},
      {&ErrInvalidPassword, 400, "无效的密码"},
      {&ErrInvalidUser, 400, "无效的用户"},
      {&ErrUserDisable, 400, "用户被禁用\xEF\xBC\x8C请联系管理员"},
      {&ErrNoPerm, 401, "无访问权限"},
      {&ErrInvalidToken, 401, "令牌失效"},
      {&ErrNotToken, 401, "未找到令牌"},
      {&ErrNotFound, 404, "资源不存在"},
      {&ErrMethodNotAllow, 405, "方法不被允许"},
      {&ErrTooManyRequests, 429, "请求过于频繁"},
      {&ErrInternalServer, 500, "服务器发生错误"},
  };
  // Each predefined error must exist, use one number for both Code and StatusCode, and return its
  // message from Error() because ERR is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ResponsePtr& e = *c.err;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->StatusCode, c.code);
    EXPECT_EQ(e->Error(), c.message);
    EXPECT_FALSE(e->ERR);
    EXPECT_EQ(e->Key, "");
  }
}

// noinline keeps this function as its own stack frame, so the recorded trace can name it rather
// than the test body.
[[gnu::noinline]] void MakeTheError(quillon::Error* out) { *out = New("boom"); }

TEST(New, RecordsTheStack) {
  quillon::Error err;
  MakeTheError(&err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "boom");
  EXPECT_TRUE(err.Is(kStackKind));
  EXPECT_EQ(format::Format("%v", err), "boom");
  std::string detailed = format::Format("%+v", err);
  EXPECT_EQ(detailed, err.detail());
  // "%v" gives only the message, while "%+v" equals detail(): "boom" and a newline, then frames,
  // so offset 5 is where the first frame's line begins.
  ASSERT_EQ(detailed.rfind("boom\n", 0), 0u) << detailed;
  // The first frame is the function that called New, with its source line.
  std::string first = detailed.substr(5, detailed.find('\n', 5) - 5);
  EXPECT_NE(first.find("MakeTheError"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("\n\t"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("errors_test.cpp:"), std::string::npos) << detailed;
}

TEST(New, EmptyTextIsStillAnError) {
  quillon::Error err = New("");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), "");
}

TEST(New, IsReplaceable) {
  auto saved = New;
  // While the lambda is assigned, every caller of New gets it, so restoring the saved value is
  // what lets later errors record stacks again.
  New = [](std::string text) { return quillon::Error("wrapped: " + text); };
  EXPECT_EQ(New("x").message(), "wrapped: x");
  New = saved;
  EXPECT_TRUE(New("x").Is(kStackKind));
}

// The stack is rendered on first use; copies share it, and threads asking at
// once all get the same text (meaningful under TSan).
TEST(New, DetailRenderedOnceForAllCopies) {
  quillon::Error err;
  MakeTheError(&err);
  quillon::Error copy = err;
  std::vector<std::string> seen(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Odd threads read the copy and even threads read the original, so the first render happens
    // through both at once.
    threads.emplace_back([&, t] { seen[t] = (t % 2 ? copy : err).detail(); });
  }
  for (std::thread& th : threads) th.join();
  for (const std::string& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_NE(seen[0].find("MakeTheError"), std::string::npos) << seen[0];
  // Equal addresses show that detail() hands back a reference into state the copies share, not a
  // string held by each copy.
  EXPECT_EQ(&err.detail(), &copy.detail());
}

}  // namespace
}  // namespace quillon::errors
