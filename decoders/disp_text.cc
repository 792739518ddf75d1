// Character-set conversion of peer texts for the decoders.
#include "decoders/disp_text.h"

namespace hvp::disp {

namespace {

// Appends one code point as UTF-8 when it fits whole; control characters and
// invalid code points are shown as '.'.
bool put_cp(uint32_t cp, char* out, size_t out_size, size_t* k) {
  char tmp[4];
  size_t n;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    tmp[0] = '.';
    n = 1;
  } else if (cp < 0x80) {
    tmp[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    tmp[0] = static_cast<char>(0xC0 | (cp >> 6));
    tmp[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    tmp[0] = static_cast<char>(0xE0 | (cp >> 12));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    tmp[0] = static_cast<char>(0xF0 | (cp >> 18));
    tmp[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    tmp[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    tmp[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  if (*k + n + 1 > out_size) return false;
  for (size_t i = 0; i < n; ++i) out[(*k)++] = tmp[i];
  return true;
}

// Length of a valid UTF-8 sequence at r (0: invalid), and its code point.
size_t utf8_seq(ByteReader r, uint32_t* cp) {
  uint8_t b = r.u8();
  size_t n;
  uint32_t v;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    v = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    v = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    v = b & 0x07;
  } else {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    uint8_t c = r.u8();
    if (!r.ok() || (c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  static constexpr uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min[n]) return 0;
  *cp = v;
  return n;
}

}  // namespace

size_t text_to_utf8(std::span<const uint8_t> in, uint16_t charset, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  size_t k = 0;
  ByteReader r(in);
  while (!r.empty()) {
    uint32_t cp;
    if (charset == 1015) {  // UTF-16BE
      uint16_t u = r.u16be();
      if (!r.ok()) break;
      cp = u;
      if (u >= 0xD800 && u <= 0xDBFF) {
        ByteReader peek = r;
        uint16_t lo = peek.u16be();
        if (peek.ok() && lo >= 0xDC00 && lo <= 0xDFFF) {
          r = peek;
          cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) + (lo - 0xDC00);
        }
      }
    } else if (charset == 1017) {  // UTF-32BE
      cp = r.u32be();
      if (!r.ok()) break;
    } else if (charset == 0x006A) {  // UTF-8, kept when valid
      size_t n = utf8_seq(r, &cp);
      if (n == 0) {
        r.u8();
        cp = 0xFFFFFFFF;
      } else {
        r.skip(n);
      }
    } else {  // ASCII and unknown sets: bytes, non-ASCII shown as '.'
      uint8_t b = r.u8();
      cp = b < 0x80 ? b : 0xFFFFFFFF;
    }
    if (cp == 0) break;  // a terminator ends the text
    if (!put_cp(cp, out, out_size, &k)) break;
  }
  out[k] = '\0';
  return k;
}

}  // namespace hvp::disp
