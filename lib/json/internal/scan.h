// Fast skipping over JSON text: for the path reader the end of a string and
// of a nested object or array, found without decoding anything; for the
// decoder the run of plain bytes in a string, for the encoder the run of
// bytes it copies. Both accept
// any bytes (malformed text ends at the end of the input) and give exactly
// what a byte-by-byte walk gives: inside a string "\" takes the next byte
// whatever it is; outside strings only quotes and brackets count.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::json::internal {

// d[i] is an opening quote; returns the index past the closing one, or
// d.size() when it is missing.
size_t SkipString(std::string_view d, size_t i);

// d[i] is '{' or '['; returns the index past the bracket that brings the
// nesting back to zero (any closing bracket counts for any opening one), or
// d.size() when there is none.
size_t SkipContainer(std::string_view d, size_t i);

// The index of the first byte at or after i that is not plain string text:
// a quote, a backslash, a control character or a byte >= 0x80 (the start of
// a UTF-8 sequence, to be checked by the caller); size when there is none.
inline size_t SkipPlainStringBytes(const char* data, size_t size, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Signed compare: bytes >= 0x80 are negative, so this also catches them.
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < size) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
    ++i;
  }
  return size;
}

// The index of the first byte at or after i that the encoder does not copy
// as it is: a quote, a backslash, a control character, '<', '>', '&' or a
// byte >= 0x80 (valid UTF-8 is copied, but the caller checks it); size when
// there is none.
inline size_t SkipUnescapedBytes(const char* data, size_t size, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Signed compare: bytes >= 0x80 are negative, so this also catches them.
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)), _mm_cmpeq_epi8(v, amp)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&') return i;
    ++i;
  }
  return size;
}

}  // namespace quillon::json::internal
