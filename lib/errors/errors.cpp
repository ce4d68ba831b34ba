#include "lib/errors/errors.h"

#include <boost/stacktrace.hpp>

namespace quillon::errors {
namespace {

// The predefined messages hold no placeholders: stored as written, without
// going through the formatter (which may not be initialised yet).
ResponsePtr Predefined(int code, const char* msg) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->StatusCode = code;
  r->Message = msg;
  return r;
}

}  // namespace

// Made in this order, once, before main runs.
const ResponsePtr ErrBadRequest = Predefined(400, "请求发生错误");
const ResponsePtr ErrInvalidParent = Predefined(400, "无效的父级节点");
const ResponsePtr ErrNotAllowDeleteWithChild = Predefined(400, "含有子级，不能删除");
const ResponsePtr ErrNotAllowDelete = Predefined(400, "资源不允许删除");
const ResponsePtr ErrInvalidUserName = Predefined(400, "无效的用户名");
const ResponsePtr ErrInvalidPassword = Predefined(400, "无效的密码");
const ResponsePtr ErrInvalidUser = Predefined(400, "无效的用户");
const ResponsePtr ErrUserDisable = Predefined(400, "用户被禁用，请联系管理员");
const ResponsePtr ErrNoPerm = Predefined(401, "无访问权限");
const ResponsePtr ErrInvalidToken = Predefined(401, "令牌失效");
const ResponsePtr ErrNotToken = Predefined(401, "未找到令牌");
const ResponsePtr ErrNotFound = Predefined(404, "资源不存在");
const ResponsePtr ErrMethodNotAllow = Predefined(405, "方法不被允许");
const ResponsePtr ErrTooManyRequests = Predefined(429, "请求过于频繁");
const ResponsePtr ErrInternalServer = Predefined(500, "服务器发生错误");

namespace {

// Looking up names, files and lines is what costs (a millisecond and more);
// capturing the return addresses does not.
std::string Render(const boost::stacktrace::stacktrace& st) {
  std::string out;
  bool leading = true;
  for (const auto& frame : st) {
    std::string name = frame.name();
    if (name.empty()) continue;
    // The std::function plumbing between New and its caller is noise.
    if (leading && name.rfind("std::", 0) == 0) continue;
    leading = false;
    out += "\n";
    out += name;
    out += "\n\t";
    std::string file = frame.source_file();
    if (file.empty()) {
      out += "??";
    } else {
      out += file;
      out += ":";
      out += std::to_string(frame.source_line());
    }
  }
  return out;
}

}  // namespace

std::string CurrentStack(int skip) {
  // Skip this function (the stacktrace constructor is inlined).
  return Render(boost::stacktrace::stacktrace(static_cast<std::size_t>(skip) + 1, 64));
}

// The frames are kept raw and only rendered when the detailed form is printed.
Error NewWithStack(std::string text) {
  boost::stacktrace::stacktrace frames(1, 64);
  std::string head = text;
  return Error(std::move(text), std::string(kStackKind),
               [head = std::move(head), frames = std::move(frames)] { return head + Render(frames); });
}

std::function<Error(std::string)> New = NewWithStack;

}  // namespace quillon::errors
