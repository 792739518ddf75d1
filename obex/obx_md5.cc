// MD5 as RFC 1321 defines it.
#include "obex/obx_md5.h"

#include <cstring>

namespace {

// Computes a 16-byte digest over input that arrives in pieces of any size. The calls go init, then
// update as often as needed, then final, all on one context owned by the caller. update gathers
// bytes in the 64-byte buffer and hands each full block to transform, which folds it into the four
// state words. final sends its padding and length through update too, then writes the state out.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
constexpr uint8_t kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

uint32_t rotl(uint32_t x, uint8_t n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // Shifts join the bytes, lowest first, so host byte order and alignment do not matter: 01 02
    // 03 04 becomes 0x04030201.
    x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // d is saved before it is overwritten, and b changes only after c has taken its old value and
    // while a is still the old one.
    const uint32_t t = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kT[i] + x[g], kS[i]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void obx_md5_init(tOBX_MD5_CTX* p_ctx) {
  p_ctx->state[0] = 0x67452301;
  p_ctx->state[1] = 0xefcdab89;
  p_ctx->state[2] = 0x98badcfe;
  p_ctx->state[3] = 0x10325476;
  p_ctx->count = 0;
  std::memset(p_ctx->buffer, 0, sizeof(p_ctx->buffer));
}

void obx_md5_update(tOBX_MD5_CTX* p_ctx, const uint8_t* p_data, size_t len) {
  size_t have = static_cast<size_t>(p_ctx->count % 64);
  p_ctx->count += len;
  while (len > 0) {
    // With 60 bytes held and 10 given, 4 complete the block and 6 start the next.
    const size_t take = len < 64 - have ? len : 64 - have;
    std::memcpy(p_ctx->buffer + have, p_data, take);
    have += take;
    p_data += take;
    len -= take;
    if (have == 64) {
      transform(p_ctx->state, p_ctx->buffer);
      have = 0;
    }
  }
}

void obx_md5_final(uint8_t* p_digest, tOBX_MD5_CTX* p_ctx) {
  // Taken before padding, because the updates below raise count as well.
  const uint64_t bits = p_ctx->count * 8;
  static const uint8_t kPad[64] = {0x80};
  const size_t have = static_cast<size_t>(p_ctx->count % 64);
  // Pads until 8 bytes of a block are left for the length: 10 held adds 46, while 60 held adds 60
  // and runs into another block.
  obx_md5_update(p_ctx, kPad, have < 56 ? 56 - have : 120 - have);
  uint8_t len_le[8];
  for (int i = 0; i < 8; ++i) len_le[i] = static_cast<uint8_t>(bits >> (8 * i));
  obx_md5_update(p_ctx, len_le, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) p_digest[4 * i + k] = static_cast<uint8_t>(p_ctx->state[i] >> (8 * k));
  }
  // The context is wiped, so it needs init before another use.
  std::memset(p_ctx, 0, sizeof(*p_ctx));
}
