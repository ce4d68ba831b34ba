// Masking of secret values in texts that leave a job (log lines, failure
// messages, the error texts they are made of).
//
// A job's context may carry a Masker (the job's secrets). Code that cuts a
// text made from job data masks it first, with MaskedCut: a cut made before
// the mask could leave the start of a secret that the mask no longer
// recognises.
//
// Thread-safe: a Masker may be used from any thread of its job.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/common/context.h"
#include "lib/common/text.h"

namespace quillon {

class Masker {
 public:
  virtual ~Masker() = default;
  // text with every secret value, in each form the service writes it,
  // replaced.
  virtual std::string Mask(std::string_view text) const = 0;
  // Mask for the first bytes of a longer text (a body read in part): the end
  // of text, where a secret may begin that goes on past it, is left out.
  virtual std::string MaskStart(std::string_view text) const = 0;
  // Bytes of the longest form masked (0: none). A text of which this many
  // bytes more than are shown were read gives MaskStart enough to work with.
  virtual size_t LongestForm() const = 0;
};

namespace internal {
// Context key: its address is unique in the program.
inline const char kMaskerKey = 0;
}  // namespace internal

// A child of ctx whose texts are masked with masker.
inline Context WithMasker(const Context& ctx, std::shared_ptr<const Masker> masker) {
  return ctx.WithValue(&internal::kMaskerKey, std::move(masker));
}

// The masker of ctx, or null.
inline const Masker* MaskerOf(const Context& ctx) {
  const std::any* v = ctx.Value(&internal::kMaskerKey);
  if (v == nullptr) return nullptr;
  const auto* masker = std::any_cast<std::shared_ptr<const Masker>>(v);
  return masker != nullptr ? masker->get() : nullptr;
}

// CutTextOf(s, full_size, limit) of s masked with ctx's masker: s holds the
// first bytes of a text of full_size bytes (all of it when s.size() >=
// full_size). The marker gives full_size.
inline std::string MaskedCutOf(const Context& ctx, std::string_view s, size_t full_size, size_t limit = kMaxTextBytes) {
  const Masker* masker = MaskerOf(ctx);
  if (masker == nullptr) return CutTextOf(s, full_size, limit);
  const bool whole = s.size() >= full_size;
  std::string shown = whole ? masker->Mask(s) : masker->MaskStart(s);
  if (whole && shown.size() <= limit) return shown;
  return CutTextOf(shown, full_size, limit);
}

// CutText(s, limit) of s masked with ctx's masker.
inline std::string MaskedCut(const Context& ctx, std::string_view s, size_t limit = kMaxTextBytes) {
  return MaskedCutOf(ctx, s, s.size(), limit);
}

}  // namespace quillon
