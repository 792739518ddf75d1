// GPS daemon stream pieces for the GPS tests: packets of both types and the
// byte-vector glue to cut and join them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace gps_test {

using Bytes = std::vector<uint8_t>;

// A type-0xFF packet: 8 bytes, marked by `tag`.
inline Bytes Fixed(uint8_t tag) { return {0xFF, tag, 1, 2, 3, 4, 5, 0xFC}; }
// A type-0xFE packet with n groups: 12 + 4n bytes.
inline Bytes Var(uint8_t n, uint8_t tag = 0x33) {
  Bytes b(12u + 4u * n, tag);
  b[0] = 0xFE;
  b[1] = n;
  b.back() = 0xFC;
  return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Repeat(const Bytes& b, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}
inline Bytes Slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

}  // namespace gps_test
