// An independent bitwise CRC (reflected 0x8005, init 0), the frame check
// sequence of enhanced L2CAP frames, for tests to check frames with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hvp::test {

inline uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  return crc;
}

}  // namespace hvp::test
