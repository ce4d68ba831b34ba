/*
 * Replays, in order, the answers fetched so far for a job's expansion. Each lookup is compared
 * with the next kept answer and a match is handed out; the first mismatch or miss of a pass is
 * remembered and answered with a pending error. Fetch sends that one lookup through the
 * asynchronous source and appends its answer, so the next pass, after Rewind, gets one answer
 * further. With a blocking source every call is passed straight through.
 */
#include "lib/flow/lookups.h"

#include <utility>

#include "lib/loop/await.h"

namespace quillon::flow {

bool JobLookups::Wanted::operator==(const Wanted& other) const {
  if (kind != other.kind || headers != other.headers || id != other.id) return false;
  if (query.has_value() != other.query.has_value()) return false;
  // Two queries count as equal when both their text and their error message match.
  return !query.has_value() ||
         (query->text() == other.query->text() && query->error().message() == other.query->error().message());
}

void JobLookups::Rewind() {
  next_ = 0;
  wanted_.reset();
}

Error JobLookups::Answer(Wanted wanted, api::Headers& headers, json::Value* result) {
  if (next_ < answers_.size()) {
    // With kept answers [A, B] and next_ at 1, asking for B hands out B. Asking for C instead
    // drops B, keeps [A], remembers C and returns the pending error, so after Fetch the kept
    // answers are [A, C].
    if (answers_[next_].wanted == wanted) {
      const api::LookupAnswer& answer = answers_[next_++].answer;
      headers = answer.headers;
      // The caller's headers are replaced by those kept with the answer; result is filled only
      // when the answer carries a decoded value.
      if (result != nullptr && answer.decoded) *result = answer.value.Clone();
      return answer.error;
    }
    // Another expansion than the one the answers were fetched for.
    answers_.resize(next_);
  }
  // Only the first miss of a pass counts: what follows it may depend on it.
  if (wanted_ == nullptr) wanted_ = std::make_unique<Wanted>(std::move(wanted));
  return Error("platform lookup not fetched yet", std::string(kLookupPendingKind));
}

Task<void> JobLookups::Fetch(loop::Loop& loop, const Context& ctx) {
  if (wanted_ == nullptr) co_return;
  // Moving wanted_ out clears Pending() at once; taken keeps the request alive across the await,
  // since the callback reads it by reference.
  const std::unique_ptr<Wanted> taken = std::move(wanted_);
  Wanted& wanted = *taken;
  api::AsyncLookups& source = *source_;
  api::LookupAnswer answer = co_await loop::AwaitCallback<api::LookupAnswer>(loop, [&](api::LookupDone done) {
    switch (wanted.kind) {
      case Kind::kSystemVariableQuery:
        source.FindSystemVariableQuery(loop, ctx, wanted.headers, *wanted.query, std::move(done));
        break;
      case Kind::kNode:
        source.FindNodeById(loop, ctx, wanted.headers, wanted.id, std::move(done));
        break;
      case Kind::kModel:
        source.FindModelById(loop, ctx, wanted.headers, wanted.id, std::move(done));
        break;
      case Kind::kUser:
        source.FindUserById(loop, ctx, wanted.headers, wanted.id, std::move(done));
        break;
      case Kind::kDepartment:
        source.FindDepartmentById(loop, ctx, wanted.headers, wanted.id, std::move(done));
        break;
    }
  });
  answers_.push_back(Answered{std::move(wanted), std::move(answer)});
}

Error JobLookups::FindSystemVariableQuery(const Context& ctx, api::Headers& headers, const api::Query& query,
                                          json::Value* result) {
  if (direct_ != nullptr) return direct_->FindSystemVariableQuery(ctx, headers, query, result);
  // The request copies the headers as passed, before Answer overwrites them.
  return Answer(Wanted{Kind::kSystemVariableQuery, headers, {}, query}, headers, result);
}

Error JobLookups::FindNodeById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) {
  if (direct_ != nullptr) return direct_->FindNodeById(ctx, headers, id, result);
  return Answer(Wanted{Kind::kNode, headers, id, std::nullopt}, headers, result);
}

Error JobLookups::FindModelById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) {
  if (direct_ != nullptr) return direct_->FindModelById(ctx, headers, id, result);
  return Answer(Wanted{Kind::kModel, headers, id, std::nullopt}, headers, result);
}

Error JobLookups::FindUserById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) {
  if (direct_ != nullptr) return direct_->FindUserById(ctx, headers, id, result);
  return Answer(Wanted{Kind::kUser, headers, id, std::nullopt}, headers, result);
}

Error JobLookups::FindDepartmentById(const Context& ctx, api::Headers& headers, const std::string& id,
                                     json::Value* result) {
  if (direct_ != nullptr) return direct_->FindDepartmentById(ctx, headers, id, result);
  return Answer(Wanted{Kind::kDepartment, headers, id, std::nullopt}, headers, result);
}

}  // namespace quillon::flow
