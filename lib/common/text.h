// Bounded texts: a text made from outside data (a URL, a response body, an
// error text of a peer) is cut before it goes into a log line or a failure
// message, so that one hostile value can neither flood the log nor make a
// message that the gateway refuses. Pure; safe from any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace quillon {

// The longest text, in bytes, kept whole by CutText.
inline constexpr size_t kMaxTextBytes = 4096;

// CutText of a text of which only the start is at hand: s holds the first
// bytes of a text that is full_size bytes long (a body read in part). The
// marker gives full_size. Cut at a character boundary when s holds at least
// limit + 1 bytes.
inline std::string CutTextOf(std::string_view s, size_t full_size, size_t limit = kMaxTextBytes) {
  if (full_size <= limit && s.size() == full_size) return std::string(s);
  size_t end = std::min(limit, s.size());
  // Step back over continuation bytes so no character is split (at most
  // three: a longer run is not UTF-8 and is cut anywhere).
  for (int i = 0; i < 3 && end > 0 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  std::string out(s.substr(0, end));
  out += " ... [cut: ";
  out += std::to_string(full_size);
  out += " bytes]";
  return out;
}

// s itself when it holds at most limit bytes; otherwise its first bytes, at
// most limit and cut at a UTF-8 character boundary, then the marker
// " ... [cut: N bytes]" where N is the length of s.
inline std::string CutText(std::string_view s, size_t limit = kMaxTextBytes) { return CutTextOf(s, s.size(), limit); }

}  // namespace quillon
