// Bytes as the HCI tests write and compare them: hex text to bytes and back.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hvp::test {

using Bytes = std::vector<uint8_t>;

// A header followed by a body, as one buffer. Sized first: GCC 12 at -O2
// warns (wrongly) about inserting into a vector built from a short list.
inline Bytes Join(std::initializer_list<uint8_t> head, std::span<const uint8_t> body) {
  Bytes b(head.size() + body.size());
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return b;
}

// Appends `more` to b, sized first for the same reason as Join (GCC 12 at
// -O3 warns wrongly about inserting at the end of a short vector).
inline void Append(Bytes& b, std::span<const uint8_t> more) {
  const size_t at = b.size();
  b.resize(at + more.size());
  std::copy(more.begin(), more.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

// printf into a string (at most 1023 characters), for the calls tests record.
inline std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string Fmt(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// "0e 04 01" (any separators) to bytes; an odd last digit is ignored.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Bytes as "0e 04 01".
inline std::string ToHex(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 3);
  char tmp[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(tmp, sizeof(tmp), i ? " %02x" : "%02x", b[i]);
    s += tmp;
  }
  return s;
}
inline std::string ToHex(const uint8_t* p, size_t n) { return ToHex(std::span<const uint8_t>(p, n)); }

// Command Complete parameters with credit `credits`: credits, opcode, return parameters.
inline Bytes CompleteParams(uint16_t opcode, const Bytes& ret, uint8_t credits = 1) {
  Bytes b{credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
  b.insert(b.end(), ret.begin(), ret.end());
  return b;
}

}  // namespace hvp::test
