// Frame packing: header, join flags, scale factors, quantised samples, CRC.
#include <cstring>
#include <type_traits>

#include "codec/sbc/sbc_enc_int.h"

#if SBC_ENC_USE_SSE2
#include <emmintrin.h>
#endif

namespace {

constexpr uint8_t kSync = 0x9C;

struct CrcTable {
  uint8_t v[256];
  constexpr CrcTable() : v() {
    for (int i = 0; i < 256; ++i) {
      uint8_t c = static_cast<uint8_t>(i);
      for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x1D : c << 1);
      v[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

// Big-endian bit writer over the frame; flushes 32 bits at a time.
class BitWriter {
 public:
  explicit BitWriter(uint8_t* p) : p_(p) {}
  void put(uint32_t v, int bits) {
    acc_ = (acc_ << bits) | v;
    n_ += bits;
    if (n_ >= 32) {
      n_ -= 32;
      const uint32_t w = static_cast<uint32_t>(acc_ >> n_);
      const uint8_t b[4] = {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
                            static_cast<uint8_t>(w)};
      std::memcpy(p_, b, 4);
      p_ += 4;
    }
  }
  // Writes what is left, padding the last byte with zero bits.
  uint8_t* finish() {
    while (n_ >= 8) {
      n_ -= 8;
      *p_++ = static_cast<uint8_t>(acc_ >> n_);
    }
    if (n_ > 0) *p_++ = static_cast<uint8_t>(acc_ << (8 - n_));
    n_ = 0;
    return p_;
  }

 private:
  uint8_t* p_;
  uint64_t acc_ = 0;
  int n_ = 0;
};

}  // namespace

uint8_t sbc_enc_crc8(uint8_t crc, const uint8_t* p, int nbits) {
  for (; nbits >= 8; nbits -= 8) crc = kCrc.v[crc ^ *p++];
  if (nbits > 0) {
    uint8_t octet = *p;
    for (int i = 0; i < nbits; ++i) {
      const bool bit = ((octet ^ crc) & 0x80) != 0;
      crc = static_cast<uint8_t>(crc << 1);
      octet = static_cast<uint8_t>(octet << 1);
      if (bit) crc ^= 0x1D;
    }
  }
  return crc;
}

void EncPacking(SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
  const int nch = p->s16NumOfChannels;
  const int nblk = p->s16NumOfBlocks;
  const bool joint = p->s16ChannelMode == SBC_JOINT_STEREO;
  uint8_t* out = p->pu8NextPacket;

  out[0] = kSync;
  out[1] = static_cast<uint8_t>(p->FrameHeader);
  out[2] = static_cast<uint8_t>(p->u16BitPool);
  out[3] = 0;

  BitWriter w(out + 4);
  int side_bits = 0;
  if (joint) {
    uint32_t flags = 0;
    for (int sb = 0; sb < nsb; ++sb) flags = (flags << 1) | (p->as16Join[sb] ? 1u : 0u);
    w.put(flags, nsb);
    side_bits = nsb;
  }
  // Eight scale factors per write (there are 4, 8 or 16).
  for (int i = 0; i < nch * nsb; i += 8) {
    const int n = nch * nsb - i < 8 ? nch * nsb - i : 8;
    uint32_t word = 0;
    for (int j = 0; j < n; ++j) word = (word << 4) | static_cast<uint32_t>(p->as16ScaleFactor[i + j] & 15);
    w.put(word, 4 * n);
  }
  side_bits += 4 * nch * nsb;

#if SBC_ENC_HAVE_AVX2
  // AVX2: each block's samples fit one 64-bit word (bitpool <= 64 for two
  // channels), assembled in registers with variable shifts.
  int block_bits = 0;
  for (int i = 0; i < nch * nsb; ++i) block_bits += p->as16Bits[i];
  if (sbc_enc_path == SBC_PATH_AVX2 && block_bits <= 64) {
    SbcQuantLanes lanes;
    // The packer multiplies even and odd lanes apart: 64-bit lane j of
    // vector v holds lane 8 v + 2 j (first four) or 8 v + 2 j + 1 (last four).
    int end = 0;
    for (int idx = 0; idx < SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS; ++idx) {
      const int ch = idx / SBC_MAX_NUM_OF_SUBBANDS, sb = idx % SBC_MAX_NUM_OF_SUBBANDS;
      const int wide = ch * 8 + (sb % 2) * 4 + sb / 2;
      const int b = ch < nch && sb < nsb ? p->as16Bits[ch * nsb + sb] : 0;
      const int k = b > 0 ? p->as16ScaleFactor[ch * nsb + sb] : 0;
      end += b;
      lanes.levels[idx] = (1u << b) - 1;
      lanes.offset[idx] = b > 0 ? int32_t{1} << (k + 13) : 0;
      lanes.vmax[idx] = b > 0 ? int32_t{1} << (k + 14) : 0;
      lanes.qshift[wide] = static_cast<uint64_t>(k + 14);
      lanes.place[wide] = static_cast<uint64_t>(block_bits - end);
    }
    alignas(32) uint64_t words[SBC_MAX_NUM_OF_BLOCKS];
    sbc_avx2_quantise_blocks(p, &lanes, words);
    for (int blk = 0; blk < nblk; ++blk) {
      if (block_bits > 32) {
        w.put(static_cast<uint32_t>(words[blk] >> 32), block_bits - 32);
        w.put(static_cast<uint32_t>(words[blk]), 32);
      } else if (block_bits > 0) {
        w.put(static_cast<uint32_t>(words[blk]), block_bits);
      }
    }
  } else
#endif
  {
    // Per coded subband: where its sample sits in a block row, the quantiser
    // constants and its place in a group of at most 32 bits. Every block has the
    // same layout, so each group is assembled from independent quantisations
    // and written with one call.
    struct Coded {
      int32_t idx;
      int32_t qshift;
      int64_t levels;
      int64_t offset;
      int32_t pos;  // left shift inside its group
    };
    struct Group {
      int32_t first, count, bits;
    };
    Coded coded[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
    Group groups[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
    int ncoded = 0, ngroups = 0;
    for (int ch = 0; ch < nch; ++ch) {
      for (int sb = 0; sb < nsb; ++sb) {
        const int b = p->as16Bits[ch * nsb + sb];
        if (b == 0) continue;
        if (ngroups == 0 || groups[ngroups - 1].bits + b > 32) groups[ngroups++] = Group{ncoded, 0, 0};
        Group& g = groups[ngroups - 1];
        const int k = p->as16ScaleFactor[ch * nsb + sb];
        coded[ncoded++] =
            Coded{ch * SBC_MAX_NUM_OF_SUBBANDS + sb, k + 14, (int64_t{1} << b) - 1, int64_t{1} << (k + 13), b};
        ++g.count;
        g.bits += b;
      }
    }
    for (int gi = 0; gi < ngroups; ++gi) {
      int left = groups[gi].bits;
      for (int i = groups[gi].first; i < groups[gi].first + groups[gi].count; ++i) {
        left -= coded[i].pos;  // pos held the width until now
        coded[i].pos = left;
      }
    }
    // Within the largest scale factor q stays in 0..levels by construction;
    // only 15, the cap, can leave samples beyond it, and needs the clamp.
    const bool in_range = p->s16MaxScaleFactor < 15;
    // The scalar packer; out-of-range samples are clamped to the levels.
    auto pack_scalar = [&](auto clamp) {
      for (int blk = 0; blk < nblk; ++blk) {
        const int32_t* row = &p->s32SbBuffer[blk][0][0];
        for (int gi = 0; gi < ngroups; ++gi) {
          const Group& g = groups[gi];
          uint32_t word = 0;
          for (int i = g.first; i < g.first + g.count; ++i) {
            const Coded& c = coded[i];
            int64_t q = (c.levels * ((row[c.idx] >> 2) + c.offset)) >> c.qshift;
            if constexpr (decltype(clamp)::value) q = q < 0 ? 0 : (q > c.levels ? c.levels : q);
            word |= static_cast<uint32_t>(q) << c.pos;
          }
          w.put(word, g.bits);
        }
      }
    };
#if SBC_ENC_USE_SSE2
    // q = floor(v * levels / 2^(k+14)) = high word of v * (levels << (18 - k)),
    // four lanes at a time, when every multiplier fits 32 bits.
    alignas(16) uint32_t mult[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS] = {};
    alignas(16) int32_t offs[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS] = {};
    bool simd = in_range && sbc_enc_path != SBC_PATH_PORTABLE;
    for (int i = 0; i < ncoded && simd; ++i) {
      const Coded& c = coded[i];
      const int k = c.qshift - 14;
      const int bits = 64 - __builtin_clzll(static_cast<uint64_t>(c.levels));
      if (bits + 18 - k > 32) {
        simd = false;
        break;
      }
      mult[c.idx] = static_cast<uint32_t>(c.levels) << (18 - k);
      offs[c.idx] = static_cast<int32_t>(c.offset);
    }
    if (simd) {
      // Per lane: 2^pos to place q inside its group word; per group: a lane
      // mask. The groups' lanes never overlap in bits, so a sum assembles them.
      alignas(16) uint32_t place[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS] = {};
      alignas(16) int32_t gmask[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS]
                               [SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
      for (int gi = 0; gi < ngroups; ++gi) {
        std::memset(gmask[gi], 0, sizeof gmask[gi]);
        for (int i = groups[gi].first; i < groups[gi].first + groups[gi].count; ++i) {
          place[coded[i].idx] = 1u << coded[i].pos;
          gmask[gi][coded[i].idx] = -1;
        }
      }
      const __m128i hi_mask = _mm_set_epi32(-1, 0, -1, 0);
      // Always all four lane groups: a mono frame's second row is zeros with
      // zero multipliers and masks, and fixed trip counts keep it in registers.
      constexpr int nvec = 4;
      // Low 32 bits of each lane's unsigned product.
      auto mul_lo = [hi_mask](__m128i a, __m128i b) {
        const __m128i even = _mm_mul_epu32(a, b);
        const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
        return _mm_or_si128(_mm_and_si128(even, _mm_set_epi32(0, -1, 0, -1)),
                            _mm_and_si128(_mm_slli_epi64(odd, 32), hi_mask));
      };
      for (int blk = 0; blk < nblk; ++blk) {
        const int32_t* row = &p->s32SbBuffer[blk][0][0];
        __m128i placed[4];
#pragma GCC unroll 4
        for (int vi = 0; vi < nvec; ++vi) {
          const int i = 4 * vi;
          const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
          const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mult + i));
          const __m128i v =
              _mm_add_epi32(_mm_srai_epi32(x, 2), _mm_load_si128(reinterpret_cast<const __m128i*>(offs + i)));
          const __m128i even = _mm_srli_epi64(_mm_mul_epu32(v, m), 32);
          const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(v, 32), _mm_srli_epi64(m, 32)), hi_mask);
          placed[vi] = mul_lo(_mm_or_si128(even, odd), _mm_load_si128(reinterpret_cast<const __m128i*>(place + i)));
        }
        for (int gi = 0; gi < ngroups; ++gi) {
          __m128i sum = _mm_setzero_si128();
#pragma GCC unroll 4
          for (int vi = 0; vi < nvec; ++vi) {
            sum = _mm_add_epi32(
                sum, _mm_and_si128(placed[vi], _mm_load_si128(reinterpret_cast<const __m128i*>(gmask[gi] + 4 * vi))));
          }
          sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
          sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
          w.put(static_cast<uint32_t>(_mm_cvtsi128_si32(sum)), groups[gi].bits);
        }
      }
    } else
#endif
        if (in_range) {
      pack_scalar(std::false_type{});
    } else {
      pack_scalar(std::true_type{});
    }
  }
  uint8_t* end = w.finish();

  // A decoder steps by the length the header implies: pad up to it.
  uint8_t* const frame_end = out + sbc_enc_frame_len(p);
  while (end < frame_end) *end++ = 0;

  uint8_t crc = sbc_enc_crc8(0x0F, out + 1, 16);
  out[3] = sbc_enc_crc8(crc, out + 4, side_bits);

  p->u16PacketLength = static_cast<uint16_t>(end - out);
  p->pu8NextPacket = end;
}
