// RFCOMM frames for tests, built and checked independently of the layer: a
// bitwise CRC-8 (x^8 + x^2 + x + 1, reflected, init 0xFF, sent inverted) and
// builders for the basic frame and multiplexer control messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace hvp::test::rfc {

inline uint8_t Crc8(const uint8_t* p, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>((crc & 1) ? (crc >> 1) ^ 0xE0 : crc >> 1);
  }
  return static_cast<uint8_t>(0xFF - crc);
}

// Frame types with P/F clear.
enum : uint8_t { kSabm = 0x2F, kUa = 0x63, kDm = 0x0F, kDisc = 0x43, kUih = 0xEF };
constexpr uint8_t kPf = 0x10;

// Control message types (type byte & 0xFC).
enum : uint8_t { kPn = 0x80, kRpn = 0x90, kRls = 0x50, kMsc = 0xE0, kFcon = 0xA0, kFcoff = 0x60, kTest = 0x20,
                 kNsc = 0x10 };

inline uint8_t Address(uint8_t dlci, bool cr) { return static_cast<uint8_t>((dlci << 2) | (cr ? 2 : 0) | 1); }

// A whole frame: address, control, 1- or 2-byte length, optional credit byte,
// information, FCS (over address and control for UIH, and the first length
// byte too for the others). fcs_xor spoils the FCS on purpose.
inline std::vector<uint8_t> Frame(uint8_t addr, uint8_t control, const std::vector<uint8_t>& info, int credits = -1,
                                  uint8_t fcs_xor = 0) {
  // Sized once: GCC 12 at -O3 warns wrongly about growing a short vector.
  uint8_t head[5];
  size_t n = 0;
  head[n++] = addr;
  head[n++] = control;
  if (info.size() <= 127) {
    head[n++] = static_cast<uint8_t>(info.size() << 1 | 1);
  } else {
    head[n++] = static_cast<uint8_t>(info.size() << 1);
    head[n++] = static_cast<uint8_t>(info.size() >> 7);
  }
  const size_t covered = (control & ~kPf) == kUih ? 2 : 3;
  if (credits >= 0) head[n++] = static_cast<uint8_t>(credits);
  std::vector<uint8_t> f(n + info.size() + 1);
  std::copy(head, head + n, f.begin());
  std::copy(info.begin(), info.end(), f.begin() + static_cast<std::ptrdiff_t>(n));
  f.back() = static_cast<uint8_t>(Crc8(f.data(), covered) ^ fcs_xor);
  return f;
}

// A control message: type byte (C/R 1 for a command), length, value.
inline std::vector<uint8_t> Mcc(uint8_t type, bool command, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> m = {static_cast<uint8_t>(type | (command ? 2 : 0) | 1)};
  if (value.size() <= 127) {
    m.push_back(static_cast<uint8_t>(value.size() << 1 | 1));
  } else {
    m.push_back(static_cast<uint8_t>(value.size() << 1));
    m.push_back(static_cast<uint8_t>(value.size() >> 7));
  }
  m.insert(m.end(), value.begin(), value.end());
  return m;
}

// PN value: DLCI, CL, priority 0, T1 0, N1, N2 0, K.
inline std::vector<uint8_t> PnValue(uint8_t dlci, uint8_t cl, uint16_t n1, uint8_t k) {
  return {dlci, cl, 0, 0, static_cast<uint8_t>(n1), static_cast<uint8_t>(n1 >> 8), 0, k};
}

}  // namespace hvp::test::rfc
