// Line splitting for protocol and configuration text. Pure; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace quillon {

// The lines of text, each without its line end (LF, or CR LF); a text that
// ends with a line end has no empty last line. The views point into text.
inline std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace quillon
