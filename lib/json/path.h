// Path lookup on raw JSON text.
//
// Lookup(document, path) scans the document text (it never decodes the whole
// document) and returns what the path selects. The cost is proportional to
// the bytes scanned. Any input, valid or not, gives a defined result: at worst
// "not found". Malformed text is read leniently as far as it goes.
//
// Path syntax:
//  1. Components are separated by "."; "\" makes the next character literal
//     (a\.b is the one component "a.b").
//  2. On an object a component selects the first member, in document order,
//     whose name (escapes resolved) equals it. A component holding an
//     unescaped "*" (any run) or "?" (one character) is a wildcard pattern
//     matched against the whole name; the first match wins.
//  3. On an array a component of decimal digits selects that element
//     (zero-based). "#" as the last component gives the element count;
//     "#.rest" applies rest to every element and gathers the found results
//     into an array.
//  4. A component selects nothing on a string, number, boolean or null, when
//     no member matches or past the end of an array: the lookup is then not
//     found.
//  5. Further forms:
//     - "#(cond)" / "#[cond]" on an array selects the first element matching
//       cond; "#(cond)#" selects all of them as an array. cond is
//       "path op value" or "op value" (the element itself) or "path" (the
//       path exists). op is one of == = != < <= > >= % !% (% and !% match a
//       string against a * ? pattern). value is a JSON string, number, true,
//       false or null, or bare text taken as a string. Conditions nest:
//       #(a.#(=="x")).
//     - "|" separates components like ".", and also starts a fresh path
//       (so "[" or "{" may follow it). It differs after gathering: in
//       "#.a|0" and "#(cond)#.a|0" the part before "|" applies to each
//       element and the part after it to the gathered array; "#(cond)#|rest"
//       applies rest to the array of matches, "#(cond)#.rest" to each match.
//       "#|rest" applies rest to the count.
//     - "==" matches values of the same kind that are equal; "!=" matches
//       every found value that "==" does not; the orderings compare two
//       strings (by bytes) or two numbers; a path that finds nothing never
//       matches.
//     - A component "@name" or "@name:arg" applies a transformation to the
//       value at hand: @this (unchanged), @reverse (array elements or object
//       members in reverse order), @ugly (white space removed), @pretty
//       (indented; arg {"indent":"  ","prefix":"","sortKeys":false}),
//       @valid (not found unless the value is valid JSON), @flatten (nested
//       arrays lifted one level; arg {"deep":true} for all levels), @join
//       (an array of objects merged into one object, later members win; arg
//       {"preserve":true} keeps every member). An unknown name is matched as
//       a plain member name.
//     - A path starting with "[" or "{" builds an array or object from
//       comma-separated paths: [a,b.c] or {a,"n":b.c}; object keys default to
//       the last component. Paths that find nothing are left out. A following
//       ".rest" or "|rest" applies to the built value.
//     - A path starting with ".." reads the document as JSON values one per
//       line (white space separated) and applies the rest to the array of
//       them: ..#, ..0.name, ..#.name.
//  An empty path finds nothing.
//
// Thread-safe: pure functions (their bound and context are per thread).
#pragma once

#include <string>
#include <string_view>

#include "lib/common/context.h"
#include "lib/json/document.h"
#include "lib/json/value.h"

namespace quillon::json {

enum class Kind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

struct LookupResult {
  Kind kind = Kind::kNull;
  // JSON text as written in the document (strings keep quotes and escapes);
  // for computed results (a count, a gathered array) their JSON text.
  std::string raw;
  std::string str;  // kString: the text, escapes resolved
  double num = 0;   // kNumber
  // The lookup stopped because its result would exceed the caller's bound.
  bool too_large = false;
  // The lookup was given up because its context was stopped or its deadline
  // passed.
  bool stopped = false;

  // A member holding null is found (raw "null"); a missing one is not.
  bool Found() const { return kind != Kind::kNull || !raw.empty(); }
  // Text form: the text of a string; the raw text of an integer written as
  // -?digits, else the double in plain notation; "true"/"false"; the raw text
  // of an object or array; empty for null and not found.
  std::string Text() const;
  // Value form: string, double, bool, object or list (members converted
  // recursively); null for null and not found.
  Value ToValue() const;
};

LookupResult Lookup(std::string_view document, std::string_view path);
// The same with a bound: a result (or a value built on the way to it) larger
// than max_bytes stops the lookup; it then returns a not-found result with
// too_large set.
LookupResult Lookup(std::string_view document, std::string_view path, size_t max_bytes);
// The same within ctx as well: a lookup whose ctx is stopped or past its
// deadline (before or during the lookup) returns a not-found result with
// stopped set. Long lookups look at ctx every 64 Ki steps (bytes scanned,
// pattern steps), so they end within about a millisecond of it.
LookupResult Lookup(std::string_view document, std::string_view path, size_t max_bytes, const Context& ctx);

// The same lookup in a document (document.h): the path's first member is
// found through the document's index, the rest as Lookup(doc.text(), ...)
// finds it; the result is always the one that gives.
LookupResult Lookup(const Document& doc, std::string_view path, size_t max_bytes, const Context& ctx);

// The same lookup in a value decoded once: tree, and text, the compact text
// Marshal writes for it (empty: not made yet; made here when the path needs
// it). A path of plain member names and array indexes (components without an
// escape, a wildcard, a "|", a leading "@", none starting with "#" where it
// meets an array, the path not starting with "[", "{" or "..") walks the tree
// and encodes only the value it selects; any other path scans text. The
// result is always the one Lookup(text, ...) gives. Every member name in tree
// must be valid UTF-8, as in any tree the decoder made.
LookupResult LookupDecoded(const Value& tree, std::string_view text, std::string_view path, size_t max_bytes,
                           const Context& ctx);

}  // namespace quillon::json
