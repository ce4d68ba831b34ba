// A hand-written api::Lookups for flow tests: the five lookups that variable
// resolution uses answer from a table and record every call, with the
// context each call was given. Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/api/client.h"
#include "lib/json/json.h"

namespace quillon::flow::testsupport {

class FakeApiClient : public api::Lookups {
 public:
  struct Call {
    std::string op;        // operation name, e.g. "FindNodeById"
    api::Headers headers;  // as the caller passed them
    std::string arg;       // the id, or the query's JSON text
    Context ctx{};         // the context the call was given
  };

  // op(arg) decodes json into the caller's result.
  void Respond(const std::string& op, const std::string& arg, std::string json) {
    answers_[{op, arg}] = Answer{std::move(json), Error()};
  }
  // op(arg) fails with message.
  void Fail(const std::string& op, const std::string& arg, std::string message) {
    answers_[{op, arg}] = Answer{{}, Error(std::move(message))};
  }

  const std::vector<Call>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  Error FindDepartmentById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_(ctx, "FindDepartmentById", h, id, r);
  }
  Error FindModelById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_(ctx, "FindModelById", h, id, r);
  }
  Error FindNodeById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_(ctx, "FindNodeById", h, id, r);
  }
  Error FindUserById(const Context& ctx, api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_(ctx, "FindUserById", h, id, r);
  }
  Error FindSystemVariableQuery(const Context& ctx, api::Headers& h, const api::Query& q, json::Value* r) override {
    if (q.error()) return q.error();
    return Answer_(ctx, "FindSystemVariableQuery", h, q.text(), r);
  }

 private:
  struct Answer {
    std::string json;
    Error err;
  };

  Error Answer_(const Context& ctx, const std::string& op, const api::Headers& headers, const std::string& arg,
                json::Value* result) {
    calls_.push_back(Call{op, headers, arg, ctx});
    auto it = answers_.find({op, arg});
    if (it == answers_.end()) return Error("no answer for " + op + " " + arg);
    if (it->second.err) return it->second.err;
    return json::Unmarshal(it->second.json, result);
  }

  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace quillon::flow::testsupport
