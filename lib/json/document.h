// A JSON object decoded once: its compact text, with an index of its members.
//
// Document::Parse reads a JSON object text in one pass, without building its
// tree, into the text Marshal writes for it (members in byte order of their
// names, strings and numbers as the encoder writes them) and notes where
// each member lies. Lookups in it (Lookup(const Document&, ...) in path.h)
// find their first member through that index instead of scanning, and the
// text goes out again without a second encoding: With() gives the text of the
// object with some members set, splicing them in at their places, byte for
// byte what Marshal writes for the object after Object::insert_or_assign of
// each of them.
//
// DocumentView is what a lookup reads: JSON text, a Document, or a decoded
// tree (with its text when it is known). It refers to them without owning
// anything.
//
// Thread-safe for reading: a Document does not change once made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/common/error.h"
#include "lib/json/internal/compact.h"
#include "lib/json/value.h"

namespace quillon::json {

class Document {
 public:
  // The document of a JSON object text as Unmarshal into an Object reads it
  // ("null" gives the empty object); Unmarshal's error when it fails.
  static Result<Document> Parse(std::string_view text);
  // The document of an object: Marshal's error when it cannot be encoded.
  static Result<Document> Make(const Object& members);

  const std::string& text() const { return text_; }
  // Where the value of the member of that name starts in text(); npos when
  // there is no such member.
  size_t ValueAt(std::string_view name) const;

  // The text of the object with each member of set put in, replacing a member
  // of the same name. Marshal's error when a member of set cannot be encoded.
  Result<std::string> With(const Object& set) const;
  // The size of With(set), found without making it.
  Result<size_t> SizeWith(const Object& set) const;

 private:
  Document() = default;
  template <class Out>
  Error Merge(const Object& set, Out& out) const;

  std::string text_;
  std::vector<internal::CompactMember> members_;  // in the order of their names
};

class DocumentView {
 public:
  DocumentView(std::string_view text) noexcept : text_(text) {}                       // NOLINT
  DocumentView(const std::string& text) noexcept : text_(text) {}                     // NOLINT
  DocumentView(const char* text) : text_(text) {}                                     // NOLINT
  DocumentView(const Document& doc) noexcept : text_(doc.text()), document_(&doc) {}  // NOLINT
  // A decoded tree; text is its compact text, or empty when it is not made
  // (a lookup that needs it makes it).
  explicit DocumentView(const Value& tree, std::string_view text = {}) noexcept : text_(text), tree_(&tree) {}

  std::string_view text() const { return text_; }
  const Document* document() const { return document_; }
  const Value* tree() const { return tree_; }

 private:
  std::string_view text_;
  const Document* document_ = nullptr;
  const Value* tree_ = nullptr;
};

}  // namespace quillon::json
