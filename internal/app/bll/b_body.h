// The HTTP task's request body and the stored form of response bodies.
//
// The request body comes from one of three members of the task
// configuration: `template` (sent in its printed form, as it always was),
// `json` (sent as compact JSON) or `form` (a list of {name, value} sent
// form-encoded). A response body is stored as text unless it is binary.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/app/model/entity/e_config.h"
#include "lib/common/error.h"
#include "lib/json/value.h"

namespace quillon::bll {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kJSONContentType = "application/json";
inline constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";

struct RequestBody {
  std::string text;
  // The Content-Type sent when the headers give none.
  std::string_view content_type = kTextContentType;
};

// The body that data (a resolved task configuration) describes: `json` as
// compact JSON, `form` encoded, else the printed `template` ("<nil>" when
// absent). A member holding null counts as absent. Two or more of the three
// are an error that names them; so is a `form` that is not a list of
// {name, value}.
Result<RequestBody> DecodeRequestBody(const json::Value& data);

// "a=1&b=x+y": each name and printed value form-encoded, in order, repeated
// names kept.
std::string EncodeForm(const std::vector<entity::NameValue>& items);

// True for a media type whose body is text: text/*, a JSON or XML type, or
// application/x-www-form-urlencoded (parameters ignored, any case).
bool IsTextContentType(std::string_view content_type);

// A response body as it is stored: the text, unless the Content-Type is not
// a text type and the body is not valid UTF-8; then {"base64": "<data>"}.
json::Value StoredBody(std::string_view content_type, std::string body);

}  // namespace quillon::bll
