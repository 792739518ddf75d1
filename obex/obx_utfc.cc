// UTF-8 <-> UTF-16 for the Unicode headers, and the narrow 8/16-bit copies.
#include "obex/obx_int.h"

namespace {

// Sequence length by the high nibble of the first byte; 0 for a stray continuation byte.
constexpr uint8_t utfc_8_seq_len[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
constexpr uint32_t utfc_8_offset[5] = {0, 0, 0x3080, 0xE2080, 0x3C82080};
constexpr uint8_t utfc_8_first_byte[5] = {0, 0, 0xC0, 0xE0, 0xF0};
constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

uint16_t utfc_8_to_16(uint16_t* p_ucs2, uint16_t ucs2_len, const uint8_t* p_utf8) {
  if (p_ucs2 == nullptr || ucs2_len == 0) return 0;
  uint16_t out = 0;
  if (p_utf8 != nullptr) {
    const uint8_t* p = p_utf8;
    while (*p != 0) {
      const uint8_t seq = utfc_8_seq_len[*p >> 4];
      if (seq == 0) {
        ++p;  // a stray continuation byte
        continue;
      }
      // A sequence cut by the end of the text ends the conversion.
      bool cut = false;
      for (uint8_t i = 1; i < seq; ++i) {
        if (p[i] == 0) {
          cut = true;
          break;
        }
      }
      if (cut) break;
      uint32_t v = 0;
      for (uint8_t i = 0; i < seq; ++i) v = (v << 6) + p[i];
      v -= utfc_8_offset[seq];
      p += seq;
      if (v >= 0xD800 && v <= 0xDFFF) continue;
      if (v <= 0xFFFF) {
        if (out + 1 >= ucs2_len) break;  // the terminator must still fit
        p_ucs2[out++] = static_cast<uint16_t>(v);
      } else if (v <= 0x10FFFF) {
        if (out + 2 >= ucs2_len) break;
        p_ucs2[out++] = static_cast<uint16_t>(((v - 0x10000) >> 10) + 0xD800);
        p_ucs2[out++] = static_cast<uint16_t>(((v - 0x10000) & 0x3FF) + 0xDC00);
      }
      // Values above the Unicode range are dropped.
    }
  }
  p_ucs2[out++] = 0;
  return out;
}

uint16_t utfc_16_to_8(uint8_t* p_utf8, uint16_t utf8_len, const uint16_t* p_ucs2, uint16_t ucs2_len) {
  if (p_utf8 == nullptr || utf8_len == 0) return 0;
  uint16_t out = 0;
  const uint16_t limit = static_cast<uint16_t>(utf8_len - 1);
  for (uint16_t i = 0; p_ucs2 != nullptr && i < ucs2_len && p_ucs2[i] != 0; ++i) {
    uint32_t v = p_ucs2[i];
    if (v >= 0xD800 && v <= 0xDBFF) {
      // A pair gives one character; a high half without its low half, and a
      // low half alone, are not characters: each becomes U+FFFD.
      if (i + 1 < ucs2_len && p_ucs2[i + 1] >= 0xDC00 && p_ucs2[i + 1] <= 0xDFFF) {
        v = (v << 10) + p_ucs2[i + 1] - 0x35FDC00;
        ++i;
      } else {
        v = kReplacement;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      v = kReplacement;
    }
    const uint8_t n = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    if (out + n > limit) break;
    if (n == 1) {
      p_utf8[out++] = static_cast<uint8_t>(v);
    } else {
      for (int k = n - 1; k >= 0; --k) {
        const uint8_t bits = static_cast<uint8_t>((v >> (6 * k)) & 0x3F);
        p_utf8[out++] = static_cast<uint8_t>(k == n - 1 ? (utfc_8_first_byte[n] | (v >> (6 * k))) : (0x80 | bits));
      }
    }
  }
  p_utf8[out] = 0;
  return out;
}

uint16_t OBX_CharToWchar(uint16_t* w_str, const char* a_str, uint16_t w_size) {
  if (w_str == nullptr || a_str == nullptr) return 0;
  uint16_t i = 0;
  while (i < w_size && a_str[i] != 0) {
    w_str[i] = static_cast<uint8_t>(a_str[i]);
    ++i;
  }
  // The text ended first: the terminator goes behind it.
  if (i < w_size) w_str[i] = 0;
  return static_cast<uint16_t>(i + 1);
}

void OBX_WcharToChar(char* a_str, const uint16_t* w_str, uint16_t a_size) {
  if (a_str == nullptr || w_str == nullptr || a_size == 0) return;
  uint16_t i = 0;
  while (i < a_size && w_str[i] != 0) {
    if (w_str[i] > 0xFF) {
      a_str[0] = 0;  // not narrow text
      return;
    }
    a_str[i] = static_cast<char>(w_str[i]);
    ++i;
  }
  if (i < a_size) a_str[i] = 0;
}
