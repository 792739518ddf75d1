// How hvpctl shows outside text (peer names, paths, card fields): control
// bytes, quotes and backslashes escaped, so nothing a peer sends can forge
// a line or a terminal sequence.
#pragma once

#include <cstdio>
#include <string>

namespace hvpctl_text {

inline std::string printable(const std::string& in) {
  std::string out;
  for (unsigned char c : in) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02X", c);
      out += e;
    }
  }
  return out;
}

}  // namespace hvpctl_text
