#include "lib/json/internal/scan.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon::json::internal {
namespace {

constexpr size_t kBlock = 64;

struct Masks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t open = 0;   // { and [
  uint64_t close = 0;  // } and ]
};

// The classes of the 64 bytes at p, one bit per byte.
inline Masks ClassMasks(const char* p) {
  Masks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i curly_open = _mm_set1_epi8('{');
  const __m128i curly_close = _mm_set1_epi8('}');
  const __m128i fold = _mm_set1_epi8(0x20);
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    __m128i f = _mm_or_si128(v, fold);
    auto bits = [k](__m128i hit) {
      return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
    };
    m.quote |= bits(_mm_cmpeq_epi8(v, quote));
    m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
    m.open |= bits(_mm_cmpeq_epi8(f, curly_open));
    m.close |= bits(_mm_cmpeq_epi8(f, curly_close));
  }
#else
  for (int k = 0; k < 64; ++k) {
    uint64_t bit = uint64_t{1} << k;
    switch (p[k]) {
      case '"':
        m.quote |= bit;
        break;
      case '\\':
        m.backslash |= bit;
        break;
      case '{':
      case '[':
        m.open |= bit;
        break;
      case '}':
      case ']':
        m.close |= bit;
        break;
    }
  }
#endif
  return m;
}

// Bit k is set when p[k] (k < 64) is a quote, a backslash or a bracket.
inline uint64_t SpecialMask(const char* p) {
  Masks m = ClassMasks(p);
  return m.quote | m.backslash | m.open | m.close;
}

// Set bits of x, without a library call on CPUs lacking the instruction.
inline size_t CountBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Bit k of the result is the parity of bits 0..k of x.
inline uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The mask of the block at d[block..]; a short last block is padded with
// spaces, which never match.
inline uint64_t BlockMask(const char* d, size_t n, size_t block) {
  if (block + kBlock <= n) return SpecialMask(d + block);
  char buf[kBlock];
  std::memset(buf, ' ', kBlock);
  std::memcpy(buf, d + block, n - block);
  return SpecialMask(buf);
}

// Where SkipContainer is between blocks.
struct ContainerScan {
  size_t depth = 0;
  bool in_string = false;
  size_t skip = 0;  // positions below skip are escaped
};

constexpr size_t kNotFound = static_cast<size_t>(-1);

// The bits escaped by a backslash, assuming every backslash is inside a
// string (the caller checks). *carry: the last byte is a backslash that
// escapes the next block's first byte.
inline uint64_t EscapedBits(uint64_t backslash, bool first_escaped, bool* carry) {
  uint64_t escaped = first_escaped ? 1 : 0;
  for (uint64_t bs = backslash & ~escaped; bs;) {
    int bit = __builtin_ctzll(bs);
    if (bit == 63) {
      *carry = true;
      break;
    }
    uint64_t next = uint64_t{2} << bit;
    escaped |= next;
    bs &= ~((uint64_t{1} << bit) | next);
  }
  return escaped;
}

// The brackets outside strings of one block, in bulk while they cannot
// close the container: one past its closing bracket, or kNotFound.
inline size_t CountBrackets(uint64_t open, uint64_t close, size_t block, size_t* depth) {
  size_t closes = CountBits(close);
  if (*depth > closes) {
    *depth += CountBits(open) - closes;
    return kNotFound;
  }
  for (uint64_t brackets = open | close; brackets; brackets &= brackets - 1) {
    uint64_t lowest = brackets & -brackets;
    if (open & lowest) {
      ++*depth;
    } else if (--*depth == 0) {
      return block + static_cast<size_t>(__builtin_ctzll(brackets)) + 1;
    }
  }
  return kNotFound;
}

// A block with a backslash outside strings, where it is an ordinary byte:
// one special byte at a time. One past the closing bracket, or kNotFound.
inline size_t WalkBlock(const char* p, size_t block, uint64_t specials, ContainerScan* st) {
  for (uint64_t mask = specials; mask; mask &= mask - 1) {
    size_t pos = block + static_cast<size_t>(__builtin_ctzll(mask));
    if (pos < st->skip) continue;
    char c = p[pos];
    if (st->in_string) {
      if (c == '"') {
        st->in_string = false;
      } else if (c == '\\') {
        st->skip = pos + 2;
      }
    } else if (c == '"') {
      st->in_string = true;
    } else if (c == '{' || c == '[') {
      ++st->depth;
    } else if (c == '}' || c == ']') {
      if (--st->depth == 0) return pos + 1;
    }
  }
  return kNotFound;
}

}  // namespace

size_t SkipString(std::string_view d, size_t i) {
  const char* p = d.data();
  const size_t n = d.size();
  ++i;
  // Short strings (most keys and values) end within a few bytes.
  for (size_t stop = i + 16 < n ? i + 16 : n; i < stop;) {
    char c = p[i];
    if (c == '"') return i + 1;
    i += c == '\\' ? 2 : 1;
  }
  if (i >= n) return n;
  size_t skip = i;  // positions below skip are escaped or already read
  for (size_t block = i; block < n; block += kBlock) {
    uint64_t mask = BlockMask(p, n, block);
    while (mask) {
      size_t pos = block + static_cast<size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      if (pos < skip) continue;
      char c = p[pos];
      if (c == '"') return pos + 1;
      if (c == '\\') skip = pos + 2;
    }
  }
  return n;
}

size_t SkipContainer(std::string_view d, size_t i) {
  const char* p = d.data();
  const size_t n = d.size();
  ContainerScan st;
  st.skip = i;
  char buf[kBlock];
  for (size_t block = i; block < n; block += kBlock) {
    const char* b = p + block;
    if (block + kBlock > n) {
      std::memset(buf, ' ', kBlock);
      std::memcpy(buf, b, n - block);
      b = buf;
    }
    Masks m = ClassMasks(b);
    bool carry = false;
    uint64_t escaped = EscapedBits(m.backslash, st.skip > block, &carry);
    uint64_t strings = PrefixXor(m.quote & ~escaped);
    if (st.in_string) strings = ~strings;
    if ((m.backslash & ~strings) == 0) {
      st.in_string = strings >> 63;
      st.skip = carry ? block + kBlock + 1 : 0;
      size_t end = CountBrackets(m.open & ~strings, m.close & ~strings, block, &st.depth);
      if (end != kNotFound) return end;
      continue;
    }
    size_t end = WalkBlock(p, block, m.quote | m.backslash | m.open | m.close, &st);
    if (end != kNotFound) return end;
  }
  return n;
}

}  // namespace quillon::json::internal
