// Response errors: an application code, an HTTP status and a message.
//
// A ResponseError is handed out by shared reference (std::shared_ptr to a
// const record); ToError() gives it as a quillon::Error of kind
// kResponseKind whose message is Error(). The fifteen predefined errors are
// made once, at start-up, and are the same objects every time.
// Thread-safe: records never change after construction.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/common/error.h"
#include "lib/format/format.h"

namespace quillon::errors {

inline constexpr std::string_view kResponseKind = "errors.response";

class ResponseError {
 public:
  int Code = 0;
  std::string Message;
  int StatusCode = 0;
  ::quillon::Error ERR;  // when set, its text is the record's text
  std::string Key;

  // The text of ERR when set, else Message.
  std::string Error() const { return ERR ? ERR.message() : Message; }
  ::quillon::Error ToError() const { return ::quillon::Error(Error(), std::string(kResponseKind)); }
};

using ResponsePtr = std::shared_ptr<const ResponseError>;

// Code and StatusCode as given; Message is msg formatted with args in the
// printf manner (format::Format: an argument is never read as a format).
template <class... A>
ResponsePtr NewResponse(int code, int status_code, std::string_view msg, const A&... args) {
  auto r = std::make_shared<ResponseError>();
  r->Code = code;
  r->StatusCode = status_code;
  r->Message = format::Format(msg, args...);
  return r;
}

// NewResponse with Code and StatusCode 400.
template <class... A>
ResponsePtr New400Response(std::string_view msg, const A&... args) {
  return NewResponse(400, 400, msg, args...);
}

extern const ResponsePtr ErrBadRequest;
extern const ResponsePtr ErrInvalidParent;
extern const ResponsePtr ErrNotAllowDeleteWithChild;
extern const ResponsePtr ErrNotAllowDelete;
extern const ResponsePtr ErrInvalidUserName;
extern const ResponsePtr ErrInvalidPassword;
extern const ResponsePtr ErrInvalidUser;
extern const ResponsePtr ErrUserDisable;
extern const ResponsePtr ErrNoPerm;
extern const ResponsePtr ErrInvalidToken;
extern const ResponsePtr ErrNotToken;
extern const ResponsePtr ErrNotFound;
extern const ResponsePtr ErrMethodNotAllow;
extern const ResponsePtr ErrTooManyRequests;
extern const ResponsePtr ErrInternalServer;

}  // namespace quillon::errors
