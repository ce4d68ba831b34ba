// A job's platform lookups, answered without blocking the job's loop.
//
// Template expansion is synchronous: it calls api::Lookups and wants the
// answer at once. A JobLookups made from an api::AsyncLookups answers from
// what it has fetched for the job so far, in the order asked; a lookup it
// has no answer for is remembered (Pending()) and answered with an error of
// kind kLookupPendingKind, which says nothing about the job. The job's
// coroutine then awaits Fetch(), which runs that lookup asynchronously, and
// runs the whole expansion again from a fresh copy of its input, after
// Rewind(). Since an expansion asks for its lookups in a fixed order, every
// lookup is sent once and in the order the blocking form would send it.
//
// A JobLookups made from a blocking api::Lookups passes each call through
// (the blocking pipeline's form): nothing is ever pending.
//
// One per job (or per expansion phase of a job); not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/api/async.h"
#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/common/task.h"
#include "lib/json/value.h"
#include "lib/loop/loop.h"

namespace quillon::flow {

// The kind of the error a lookup not fetched yet is answered with.
inline constexpr std::string_view kLookupPendingKind = "lookup_pending";

class JobLookups final : public api::Lookups {
 public:
  explicit JobLookups(api::Lookups& direct) : direct_(&direct) {}
  explicit JobLookups(api::AsyncLookups& source) : source_(&source) {}

  // The next expansion starts: answers are handed out from the first again.
  void Rewind();
  // A lookup was asked for that has no answer yet.
  bool Pending() const { return wanted_ != nullptr; }
  // Runs the pending lookup on loop within ctx (which must outlive the
  // wait) and keeps its answer; resumes on loop's thread.
  Task<void> Fetch(loop::Loop& loop, const Context& ctx);
  // Lookups sent so far (the answers kept).
  size_t Fetched() const { return answers_.size(); }

  Error FindSystemVariableQuery(const Context& ctx, api::Headers& headers, const api::Query& query,
                                json::Value* result) override;
  Error FindNodeById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) override;
  Error FindModelById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) override;
  Error FindUserById(const Context& ctx, api::Headers& headers, const std::string& id, json::Value* result) override;
  Error FindDepartmentById(const Context& ctx, api::Headers& headers, const std::string& id,
                           json::Value* result) override;

 private:
  enum class Kind { kSystemVariableQuery, kNode, kModel, kUser, kDepartment };
  struct Wanted {
    Kind kind;
    api::Headers headers;             // as the caller passed them
    std::string id;                   // the record's ID
    std::optional<api::Query> query;  // the system variables' query
    bool operator==(const Wanted& other) const;
  };
  struct Answered {
    Wanted wanted;
    api::LookupAnswer answer;
  };

  Error Answer(Wanted wanted, api::Headers& headers, json::Value* result);

  api::Lookups* direct_ = nullptr;
  api::AsyncLookups* source_ = nullptr;
  std::vector<Answered> answers_;
  size_t next_ = 0;
  // Behind a pointer: most jobs want no lookup, and each job holds two of these.
  std::unique_ptr<Wanted> wanted_;
};

}  // namespace quillon::flow
