// A hand-written api::Client for flow tests: the five lookups that variable
// resolution uses answer from a table and record every call; every other
// operation fails, so an unexpected request shows up as an error.
// Not thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/api/client.h"
#include "lib/json/json.h"

namespace quillon::flow::testing {

class FakeApiClient : public api::Client {
 public:
  struct Call {
    std::string op;        // operation name, e.g. "FindNodeById"
    api::Headers headers;  // as the caller passed them
    std::string arg;       // the id, or the query's JSON text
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

  Error FindDepartmentById(api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_("FindDepartmentById", h, id, r);
  }
  Error FindModelById(api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_("FindModelById", h, id, r);
  }
  Error FindNodeById(api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_("FindNodeById", h, id, r);
  }
  Error FindUserById(api::Headers& h, const std::string& id, json::Value* r) override {
    return Answer_("FindUserById", h, id, r);
  }
  Error FindSystemVariableQuery(api::Headers& h, const api::Query& q, json::Value* r) override {
    if (q.error()) return q.error();
    return Answer_("FindSystemVariableQuery", h, q.text(), r);
  }

  // Everything below is not used by variable resolution.
  Error ChangeCommand(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ChangeCommand");
  }
  Error DelEventById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelEventById"); }
  Error DelExtAll(api::Headers&, const json::Value&, json::Value*) override { return Unused("DelExtAll"); }
  Error DelExtById(api::Headers&, const std::string&, const std::string&, json::Value*) override {
    return Unused("DelExtById");
  }
  Error DelFlowById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelFlowById"); }
  Error DelFlowTaskById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelFlowTaskById"); }
  Error DelGatewayById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelGatewayById"); }
  Error DelHandlerById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelHandlerById"); }
  Error DelLogById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelLogById"); }
  Error DelManyExt(api::Headers&, const std::string&, const api::Query&, json::Value*) override {
    return Unused("DelManyExt");
  }
  Error DelModelById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelModelById"); }
  Error DelNodeById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelNodeById"); }
  Error DelSettingById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelSettingById"); }
  Error DelSystemVariableById(api::Headers&, const std::string&, json::Value*) override {
    return Unused("DelSystemVariableById");
  }
  Error DelTableById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelTableById"); }
  Error DelUserById(api::Headers&, const std::string&, json::Value*) override { return Unused("DelUserById"); }
  Error DelWarnById(api::Headers&, const std::string&, bool, json::Value*) override { return Unused("DelWarnById"); }
  Error Delete(const api::Url&, api::Headers&, json::Value*) override { return Unused("Delete"); }
  Result<http::Response> DeleteResp(const api::Url&, api::Headers&, json::Value*) override {
    return Unused("DeleteResp");
  }
  Result<std::string> DriverConfig(api::Headers&, const std::string&, const std::string&) override {
    return Unused("DriverConfig");
  }
  Error FindEventById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindEventById"); }
  Error FindEventQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindEventQuery"); }
  Error FindExtById(api::Headers&, const std::string&, const std::string&, json::Value*) override {
    return Unused("FindExtById");
  }
  Error FindExtQuery(api::Headers&, const std::string&, const api::Query&, json::Value*) override {
    return Unused("FindExtQuery");
  }
  Error FindFlowById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindFlowById"); }
  Error FindFlowQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindFlowQuery"); }
  api::StatusResult FindFlowTaskById(api::Headers&, const std::string&, json::Value*) override {
    return Unused("FindFlowTaskById");
  }
  Error FindFlowTaskQuery(api::Headers&, const api::Query&, json::Value*) override {
    return Unused("FindFlowTaskQuery");
  }
  Error FindGatewayById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindGatewayById"); }
  Error FindGatewayByType(api::Headers&, const std::string&, json::Value*) override {
    return Unused("FindGatewayByType");
  }
  Error FindGatewayQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindGatewayQuery"); }
  Error FindHandlerById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindHandlerById"); }
  Error FindHandlerQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindHandlerQuery"); }
  Error FindLogById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindLogById"); }
  Error FindLogQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindLogQuery"); }
  Error FindModelQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindModelQuery"); }
  Error FindNodeQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindNodeQuery"); }
  api::StatusResult FindProjectQuery(api::Headers&, std::chrono::nanoseconds, const api::Query&,
                                     json::Value*) override {
    return Unused("FindProjectQuery");
  }
  Error FindSettingById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindSettingById"); }
  Error FindSettingQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindSettingQuery"); }
  Error FindSystemVariableById(api::Headers&, const std::string&, json::Value*) override {
    return Unused("FindSystemVariableById");
  }
  Error FindTableById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindTableById"); }
  Error FindTableQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindTableQuery"); }
  Error FindTagsById(api::Headers&, const std::string&, json::Value*) override { return Unused("FindTagsById"); }
  Result<std::shared_ptr<const api::AuthToken>> FindToken(const std::string&) override { return Unused("FindToken"); }
  Error FindUserQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("FindUserQuery"); }
  Error FindWarnById(api::Headers&, const std::string&, bool, json::Value*) override { return Unused("FindWarnById"); }
  Error FindWarnQuery(api::Headers&, bool, const api::Query&, json::Value*) override { return Unused("FindWarnQuery"); }
  Error Get(const api::Url&, api::Headers&, json::Value*) override { return Unused("Get"); }
  Error GetLatest(api::Headers&, const api::Query&, json::Value*) override { return Unused("GetLatest"); }
  Error GetQuery(api::Headers&, const api::Query&, json::Value*) override { return Unused("GetQuery"); }
  Result<http::Response> GetResp(const api::Url&, api::Headers&, json::Value*) override { return Unused("GetResp"); }
  Error Patch(const api::Url&, api::Headers&, const api::Body&, json::Value*) override { return Unused("Patch"); }
  Result<http::Response> PatchResp(const api::Url&, api::Headers&, const api::Body&, json::Value*) override {
    return Unused("PatchResp");
  }
  Error Post(const api::Url&, api::Headers&, const api::Body&, json::Value*) override { return Unused("Post"); }
  Error PostLatest(api::Headers&, const api::Body&, json::Value*) override { return Unused("PostLatest"); }
  Error PostQuery(api::Headers&, const api::Body&, json::Value*) override { return Unused("PostQuery"); }
  Result<http::Response> PostResp(const api::Url&, api::Headers&, const api::Body&, json::Value*) override {
    return Unused("PostResp");
  }
  Error Put(const api::Url&, api::Headers&, const api::Body&, json::Value*) override { return Unused("Put"); }
  Result<http::Response> PutResp(const api::Url&, api::Headers&, const api::Body&, json::Value*) override {
    return Unused("PutResp");
  }
  Error ReplaceEventById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceEventById");
  }
  Error ReplaceExtById(api::Headers&, const std::string&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceExtById");
  }
  Error ReplaceFlowById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceFlowById");
  }
  Error ReplaceFlowTaskById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceFlowTaskById");
  }
  Error ReplaceGatewayById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceGatewayById");
  }
  Error ReplaceHandlerById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceHandlerById");
  }
  Error ReplaceLogById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceLogById");
  }
  Error ReplaceModelById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceModelById");
  }
  Error ReplaceNodeById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceNodeById");
  }
  Error ReplaceSettingById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceSettingById");
  }
  Error ReplaceSystemVariableById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceSystemVariableById");
  }
  Error ReplaceTableById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceTableById");
  }
  Error ReplaceUserById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("ReplaceUserById");
  }
  Error ReplaceWarnById(api::Headers&, const std::string&, bool, const api::Body&, json::Value*) override {
    return Unused("ReplaceWarnById");
  }
  Error SaveEvent(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveEvent"); }
  Error SaveExt(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("SaveExt");
  }
  Error SaveFlow(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveFlow"); }
  Error SaveFlowTask(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveFlowTask"); }
  Error SaveGateway(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveGateway"); }
  Error SaveHandler(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveHandler"); }
  Error SaveLog(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveLog"); }
  Error SaveManyExt(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("SaveManyExt");
  }
  Error SaveModel(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveModel"); }
  Error SaveNode(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveNode"); }
  Error SaveSetting(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveSetting"); }
  Error SaveSystemVariable(api::Headers&, const api::Body&, json::Value*) override {
    return Unused("SaveSystemVariable");
  }
  Error SaveTable(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveTable"); }
  Error SaveUser(api::Headers&, const api::Body&, json::Value*) override { return Unused("SaveUser"); }
  Error SaveWarn(api::Headers&, const api::Body&, bool, json::Value*) override { return Unused("SaveWarn"); }
  Error UpdateEventById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateEventById");
  }
  Error UpdateExtById(api::Headers&, const std::string&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateExtById");
  }
  Error UpdateFlowById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateFlowById");
  }
  Error UpdateFlowTaskById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateFlowTaskById");
  }
  Error UpdateGatewayById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateGatewayById");
  }
  Error UpdateHandlerById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateHandlerById");
  }
  Error UpdateLogById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateLogById");
  }
  Error UpdateManyExt(api::Headers&, const std::string&, const api::Query&, const api::Body&, json::Value*) override {
    return Unused("UpdateManyExt");
  }
  Error UpdateModelById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateModelById");
  }
  Error UpdateNodeById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateNodeById");
  }
  Error UpdateSettingById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateSettingById");
  }
  Error UpdateSystemVariableById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateSystemVariableById");
  }
  Error UpdateTableById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateTableById");
  }
  Error UpdateUserById(api::Headers&, const std::string&, const api::Body&, json::Value*) override {
    return Unused("UpdateUserById");
  }
  Error UpdateWarnById(api::Headers&, const std::string&, bool, const api::Body&, json::Value*) override {
    return Unused("UpdateWarnById");
  }

 private:
  struct Answer {
    std::string json;
    Error err;
  };
  // Converts to whatever an unused operation returns.
  struct UnusedResult {
    Error err;
    operator Error() const { return err; }                                    // NOLINT
    operator api::StatusResult() const { return api::StatusResult{0, err}; }  // NOLINT
    template <class T>
    operator Result<T>() const {  // NOLINT
      return Result<T>(err);
    }
  };
  UnusedResult Unused(const std::string& op) {
    calls_.push_back(Call{op, {}, {}});
    return UnusedResult{Error("unexpected call of " + op)};
  }

  Error Answer_(const std::string& op, const api::Headers& headers, const std::string& arg, json::Value* result) {
    calls_.push_back(Call{op, headers, arg});
    auto it = answers_.find({op, arg});
    if (it == answers_.end()) return Error("no answer for " + op + " " + arg);
    if (it->second.err) return it->second.err;
    return json::Unmarshal(it->second.json, result);
  }

  std::map<std::pair<std::string, std::string>, Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace quillon::flow::testing
