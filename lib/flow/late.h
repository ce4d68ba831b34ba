// References that a task resolves later than the rest of its configuration.
//
// Some strings of a task's configuration can only be resolved once the task
// has done its work (an error code that quotes the response). The pipeline
// leaves the strings at the paths a task names (FlowOptions::later) as
// written, and hands the task a LateReferences that holds them and expands
// them later, against the job's variables plus what the task adds.
//
// A path is a list of member names from the top of the configuration,
// separated by ".", where "*" stands for every element of a list:
// "errors.*.code". Names are matched as the task's decoder matches them (the
// exact name first, else the first equal without regard to ASCII case).
// Only strings written in the configuration are held: a value that a
// reference put there is never expanded again.
//
// One per job, used by one thread at a time (the job's). Its platform
// lookups go through a JobLookups of its own (lookups.h): one made from an
// asynchronous source answers a lookup it has not fetched yet with a pending
// error; the task then awaits FetchPending() and expands again after
// Rewind().
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/api/client.h"
#include "lib/common/context.h"
#include "lib/common/error.h"
#include "lib/common/task.h"
#include "lib/flow/lookups.h"
#include "lib/json/document.h"
#include "lib/json/value.h"

namespace quillon::flow {

class LateReferences {
 public:
  LateReferences(std::shared_ptr<const std::string> variables, api::Lookups& apiClient)
      : variables_(std::move(variables)), api_(apiClient) {}
  // The job's variables decoded once (their index serves the lookups).
  LateReferences(std::shared_ptr<const json::Document> variables, api::Lookups& apiClient)
      : variables_(variables, &variables->text()), document_(std::move(variables)), api_(apiClient) {}
  LateReferences(std::shared_ptr<const json::Document> variables, api::AsyncLookups& source)
      : variables_(variables, &variables->text()), document_(std::move(variables)), api_(source) {}

  // The string held for a path whose "*" are filled in with list indexes
  // ("errors.0.code"); null when the configuration had no string there.
  const std::string* Find(std::string_view path) const;

  // Expands text as the configuration's strings are expanded
  // (TemplateVariableFlowBytes), against the job's variables plus the
  // members of extra, which hide variables of the same name.
  Result<json::Value> Expand(const Context& ctx, std::string_view text, const json::Object& extra) const;

  // Takes the strings at paths out of config (leaving null in their place)
  // and remembers them; Restore puts them back. Between the two the
  // pipeline resolves the rest of config.
  // Take again forgets what an earlier Take held.
  void Take(json::Value* config, const std::vector<std::string>& paths);
  void Restore();

  // A new round of expansions starts (see lookups.h).
  void Rewind() const { api_.Rewind(); }
  // An expansion wanted a platform record not fetched yet: its error says
  // nothing; await FetchPending and expand again.
  bool LookupPending() const { return api_.Pending(); }
  Task<void> FetchPending(loop::Loop& loop, const Context& ctx) const { return api_.Fetch(loop, ctx); }

 private:
  struct Held {
    json::Value* slot;  // in the configuration tree, which outlives Restore
    std::string text;
  };
  void TakeAt(json::Value* v, const std::vector<std::string_view>& parts, size_t i, const std::string& key);

  std::shared_ptr<const std::string> variables_;
  std::shared_ptr<const json::Document> document_;  // null when made from text
  mutable JobLookups api_;
  std::map<std::string, Held, std::less<>> held_;
};

// A child of ctx that carries the job's late references.
Context WithLateReferences(const Context& ctx, std::shared_ptr<const LateReferences> late);
// The job's late references, or null outside a job.
const LateReferences* LateReferencesOf(const Context& ctx);

}  // namespace quillon::flow
