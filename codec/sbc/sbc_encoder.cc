// SBC encoder: initialisation, scale factors, joint stereo and the frame loop.
#include "codec/sbc/sbc_encoder.h"

#include <cstring>

#include "codec/sbc/sbc_enc_int.h"

#if SBC_ENC_USE_SSE2
#include <emmintrin.h>
#endif

// Turns 16-bit PCM into SBC frames, with the parameter record carrying every intermediate result
// from one stage to the next. SBC_Encoder_Init derives the bitpool and header byte and resets the
// analysis state, so it has to run before SBC_Encoder and again after a configuration change.
// SBC_Encoder then takes each frame through subband analysis, scale factors, optional joint
// stereo, bit allocation and packing, in that order because each stage reads what the previous one
// stored. The inner loops have portable, SSE2 and AVX2 forms, chosen through the global
// sbc_enc_path.
int32_t s32LRSum[SBC_MAX_NUM_OF_BLOCKS];
int32_t s32LRDiff[SBC_MAX_NUM_OF_BLOCKS];

namespace {

// Unknown indexes fall back to 48000, so the result is never 0 and can be used as a divisor.
int32_t sampling_rate(int16_t idx) {
  switch (idx) {
    case SBC_sf16000:
      return 16000;
    case SBC_sf32000:
      return 32000;
    case SBC_sf44100:
      return 44100;
    default:
      return 48000;
  }
}

// The slack fills each channel's share of the 224-sample history: 144 + 80 for 8 subbands mono, 2
// * (32 + 80) for stereo, 184 + 40 and 2 * (72 + 40) for 4 subbands. The four values differ, so
// the slack also identifies the configuration.
int16_t history_slack(int nsb, int nch) {
  if (nsb == 8) return nch == 1 ? 144 : 32;
  return nch == 1 ? 184 : 72;
}

bool valid_blocks(int b) { return b == 4 || b == 8 || b == 12 || b == 16; }

// Largest bitpool the frame syntax allows for the configuration.
int max_bitpool(const SBC_ENC_PARAMS* p) {
  // Stereo modes share one pool between both channels. At 16 bits per subband that is 2 * 16 * 4 =
  // 128; for 8 subbands it would be 256, held to 255 so that it fits a byte.
  if (p->s16ChannelMode == SBC_STEREO || p->s16ChannelMode == SBC_JOINT_STEREO) {
    return p->s16NumOfSubBands == 8 ? 255 : 128;
  }
  return 16 * p->s16NumOfSubBands;
}

// |v| - 1, or 0 for 0. OR-ing these over a subband gives a value with the
// bit length of (largest |v|) - 1, which is all a scale factor needs.
[[maybe_unused]] inline uint32_t mag_less_one(int32_t v) {
  // For negative v the xor gives ~v, which is already |v| - 1, so only positive values need the
  // subtraction: 5 and -5 both give 4. INT32_MIN gives 2^31 - 1 without overflowing.
  return static_cast<uint32_t>((v ^ (v >> 31)) - (v > 0 ? 1 : 0));
}

#if SBC_ENC_USE_SSE2
inline __m128i mag_less_one4(__m128i v) {
  // (v ^ sign) + (v > 0 ? -1 : 0)
  return _mm_add_epi32(_mm_xor_si128(v, _mm_srai_epi32(v, 31)), _mm_cmpgt_epi32(v, _mm_setzero_si128()));
}
#endif

// The scale factor from the OR of mag_less_one over a subband.
inline int16_t scale_factor_of_bits(uint32_t o) {
  // __builtin_clz is undefined for 0, hence the separate case. A largest magnitude of 32768
  // arrives as 32767, 15 bits long, and gives 0; 32769 arrives as 32768, 16 bits long, and gives
  // 1.
  const int len = o == 0 ? 0 : 32 - __builtin_clz(o);
  const int k = len - 15;
  return static_cast<int16_t>(k < 0 ? 0 : (k > 15 ? 15 : k));
}

}  // namespace

// The test for 0 keeps m - 1 from wrapping to all ones, which would give 15 for silence.
int16_t sbc_enc_scale_factor(uint32_t m) { return scale_factor_of_bits(m == 0 ? 0 : m - 1); }

// Mono and dual channel spend the bitpool once per channel, the stereo modes once for both. Joint
// stereo with 8 subbands, 16 blocks and bitpool 53 gives 12 + (8 + 848 + 7) / 8 = 119 bytes.
uint16_t sbc_enc_frame_len(const SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
  const int nch = p->s16NumOfChannels;
  const int nblk = p->s16NumOfBlocks;
  const int bp = p->u16BitPool;
  int len = 4 + (4 * nsb * nch) / 8;
  if (p->s16ChannelMode == SBC_MONO || p->s16ChannelMode == SBC_DUAL) {
    len += (nblk * nch * bp + 7) / 8;
  } else {
    const int join = p->s16ChannelMode == SBC_JOINT_STEREO ? 1 : 0;
    len += (join * nsb + nblk * bp + 7) / 8;
  }
  return static_cast<uint16_t>(len);
}

void SBC_Encoder_Init(SBC_ENC_PARAMS* p) {
  p->u8NumFramesPerCall = 1;
  p->s16NumOfChannels = p->s16ChannelMode == SBC_MONO ? 1 : 2;
  // 64-bit: the rate is any u16, so the intermediate products can pass 2^31.
  const int64_t fs = sampling_rate(p->s16SamplingFreq);
  const int64_t sb = p->s16NumOfSubBands;
  const int64_t bl = p->s16NumOfBlocks;
  const int64_t ch = p->s16NumOfChannels;
  const int64_t rate = p->u16BitRate;

  int64_t bitpool = 0;
  // Nothing validates the record here, so zero subbands or blocks must skip the divisions below;
  // the bitpool is then 0.
  if (sb > 0 && bl > 0) {
    if (p->s16ChannelMode == SBC_STEREO || p->s16ChannelMode == SBC_JOINT_STEREO) {
      const int64_t join = p->s16ChannelMode == SBC_JOINT_STEREO ? 1 : 0;
      // Bits per block at the wanted rate, less the block's share of header, scale factors and
      // join flags. Joint stereo at 44100 Hz, 8 subbands, 16 blocks and 328 kbit/s gives 59 - 6 =
      // 53.
      bitpool = (sb * rate * 1000) / fs + (sb * (-4 * ch - join) - 32) / bl;
      const int64_t frame_len = 4 + (4 * sb * ch) / 8 + (join * sb + bl * bitpool) / 8;
      const int64_t actual = (fs * 8 * frame_len) / (1000 * sb * bl);
      // The divisions truncate, so the estimate can overshoot the rate; it then drops by one. In
      // the example above the frame has 119 bytes and the rate comes to 327, so 53 stays.
      if (actual > rate) --bitpool;
      const int64_t cap = sb == 8 ? 255 : 128;
      if (bitpool > cap) bitpool = cap;
    } else {
      // Here the pool belongs to one channel, so the rate is divided by the channel count first.
      // Mono at 44100 Hz, 8 subbands, 16 blocks and 128 kbit/s gives 23 - 4 = 19.
      bitpool = (sb * rate * 1000) / (ch * fs) + (-32 / ch - 4 * sb) / bl;
      if (bitpool > 16 * sb) bitpool = 16 * sb;
    }
  }
  // Low rates do not cover the fixed overhead and go negative; the cast to uint16_t would turn
  // that into a huge bitpool.
  if (bitpool < 0) bitpool = 0;
  p->u16BitPool = static_cast<uint16_t>(bitpool);

  // bit_need clamps the index the same way, so the loudness offsets agree with the frequency
  // written in the header.
  const int fs_idx = p->s16SamplingFreq < 0 ? 0 : (p->s16SamplingFreq > SBC_sf48000 ? SBC_sf48000 : p->s16SamplingFreq);
  // From the top: two bits each for frequency, blocks and mode, then one each for allocation
  // method and subbands. 44100 Hz, 16 blocks, joint stereo, loudness, 8 subbands gives 128 + 48 +
  // 12 + 0 + 1 = 0xBD.
  p->FrameHeader =
      static_cast<uint16_t>(((fs_idx & 3) << 6) | ((((bl - 4) / 4) & 3) << 4) | ((p->s16ChannelMode & 3) << 2) |
                            ((p->s16AllocationMethod & 1) << 1) | (sb == 8 ? 1 : 0));
  // This is global, not part of the record: SBC_Encoder compares it with the record's own slack
  // and refuses a record whose layout differs from the last one initialised.
  EncMaxShiftCounter = static_cast<int16_t>(history_slack(static_cast<int>(sb), static_cast<int>(ch)));
  // The per-frame loops read whole 8-subband rows; with 4 subbands the rest stays 0.
  std::memset(p->s32SbBuffer, 0, sizeof p->s32SbBuffer);
  SbcAnalysisInit();
}

namespace {

// OR of mag_less_one per lane ch * 8 + sb over the blocks, over whole block
// rows (both channels, all 8 slots; unused slots stay 0).
void or_mags(const SBC_ENC_PARAMS* p, uint32_t* mx) {
  const int nblk = p->s16NumOfBlocks;
  constexpr int kRow = SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS;
#if SBC_ENC_HAVE_AVX2
  if (sbc_enc_path == SBC_PATH_AVX2) {
    sbc_avx2_or_mags(p, mx);
    return;
  }
#endif
#if SBC_ENC_USE_SSE2
  if (sbc_enc_path == SBC_PATH_SSE2) {
    __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    for (int blk = 0; blk < nblk; ++blk) {
      const int32_t* s = &p->s32SbBuffer[blk][0][0];
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) {
        acc[v] = _mm_or_si128(acc[v], mag_less_one4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * v))));
      }
    }
    for (int v = 0; v < 4; ++v) _mm_storeu_si128(reinterpret_cast<__m128i*>(mx + 4 * v), acc[v]);
    return;
  }
#endif
  for (int i = 0; i < kRow; ++i) mx[i] = 0;
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* s = &p->s32SbBuffer[blk][0][0];
    for (int i = 0; i < kRow; ++i) mx[i] |= mag_less_one(s[i]);
  }
}

}  // namespace

void sbc_enc_scale_factors(SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
#if SBC_ENC_HAVE_AVX2
  // With 4 subbands the AVX2 path continues below, where or_mags still uses its AVX2 loop.
  if (sbc_enc_path == SBC_PATH_AVX2 && nsb == 8) {
    sbc_avx2_scale_factors8(p);
    return;
  }
#endif
  const int nch = p->s16NumOfChannels;
  alignas(32) uint32_t mx[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  or_mags(p, mx);
  int16_t largest = 0;
  for (int ch = 0; ch < nch; ++ch) {
    for (int sb = 0; sb < nsb; ++sb) {
      // The lanes are always 8 apart per channel, but the record packs its factors nsb apart: with
      // 4 subbands, channel 1 subband 2 moves from lane 10 to index 6.
      const int16_t k = scale_factor_of_bits(mx[ch * SBC_MAX_NUM_OF_SUBBANDS + sb]);
      p->as16ScaleFactor[ch * nsb + sb] = k;
      if (k > largest) largest = k;
    }
  }
  p->s16MaxScaleFactor = largest;
}

namespace {

// (l + r) >> 1 and (l - r) >> 1 without leaving 32 bits.
[[maybe_unused]] inline int32_t half_sum(int32_t l, int32_t r) { return (l >> 1) + (r >> 1) + (l & r & 1); }
// Halving first loses the low bits. The sum regains a carry when both are odd, the difference a
// borrow when only r is odd: for 4 and 1, 2 - 0 - 1 = 1, which is 3 >> 1.
[[maybe_unused]] inline int32_t half_diff(int32_t l, int32_t r) { return (l >> 1) - (r >> 1) - (~l & r & 1); }

#if SBC_ENC_USE_SSE2
inline void half_sum_diff4(__m128i l, __m128i r, __m128i* sum, __m128i* diff) {
  const __m128i one = _mm_set1_epi32(1);
  const __m128i lh = _mm_srai_epi32(l, 1), rh = _mm_srai_epi32(r, 1);
  *sum = _mm_add_epi32(_mm_add_epi32(lh, rh), _mm_and_si128(_mm_and_si128(l, r), one));
  *diff = _mm_sub_epi32(_mm_sub_epi32(lh, rh), _mm_and_si128(_mm_andnot_si128(l, r), one));
}
#endif

// |S| and |D| of every subband at once, block row by block row.
void join_mags(const SBC_ENC_PARAMS* p, uint32_t* ms, uint32_t* md) {
  const int nblk = p->s16NumOfBlocks;
#if SBC_ENC_HAVE_AVX2
  if (sbc_enc_path == SBC_PATH_AVX2) {
    sbc_avx2_join_mags(p, ms, md);
    return;
  }
#endif
#if SBC_ENC_USE_SSE2
  if (sbc_enc_path == SBC_PATH_SSE2) {
    __m128i as[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    __m128i ad[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    for (int blk = 0; blk < nblk; ++blk) {
#pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        __m128i sum, diff;
        half_sum_diff4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p->s32SbBuffer[blk][0] + 4 * v)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(p->s32SbBuffer[blk][1] + 4 * v)), &sum, &diff);
        as[v] = _mm_or_si128(as[v], mag_less_one4(sum));
        ad[v] = _mm_or_si128(ad[v], mag_less_one4(diff));
      }
    }
    for (int v = 0; v < 2; ++v) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ms + 4 * v), as[v]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(md + 4 * v), ad[v]);
    }
    return;
  }
#endif
  // The caller's arrays are uninitialised and the loop below only ORs into them.
  for (int sb = 0; sb < SBC_MAX_NUM_OF_SUBBANDS; ++sb) ms[sb] = md[sb] = 0;
  for (int blk = 0; blk < nblk; ++blk) {
    const int32_t* l = p->s32SbBuffer[blk][0];
    const int32_t* r = p->s32SbBuffer[blk][1];
    for (int sb = 0; sb < SBC_MAX_NUM_OF_SUBBANDS; ++sb) {
      ms[sb] |= mag_less_one(half_sum(l[sb], r[sb]));
      md[sb] |= mag_less_one(half_diff(l[sb], r[sb]));
    }
  }
}

// S and D in place of L and R in the subbands whose mask is -1.
void join_apply(SBC_ENC_PARAMS* p, const int32_t* mask) {
  const int nblk = p->s16NumOfBlocks;
#if SBC_ENC_HAVE_AVX2
  if (sbc_enc_path == SBC_PATH_AVX2) {
    sbc_avx2_join_apply(p, mask);
    return;
  }
#endif
#if SBC_ENC_USE_SSE2
  if (sbc_enc_path == SBC_PATH_SSE2) {
    const __m128i m[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + 4))};
    for (int blk = 0; blk < nblk; ++blk) {
#pragma GCC unroll 2
      for (int v = 0; v < 2; ++v) {
        __m128i* pl = reinterpret_cast<__m128i*>(p->s32SbBuffer[blk][0] + 4 * v);
        __m128i* pr = reinterpret_cast<__m128i*>(p->s32SbBuffer[blk][1] + 4 * v);
        // Both channels are loaded before either store, because S and D each need the original L
        // and R.
        const __m128i l = _mm_loadu_si128(pl), r = _mm_loadu_si128(pr);
        __m128i sv, dv;
        half_sum_diff4(l, r, &sv, &dv);
        // A lane mask of -1 takes the new value and 0 writes the old one back, so unjoined
        // subbands are unchanged.
        _mm_storeu_si128(pl, _mm_or_si128(_mm_and_si128(m[v], sv), _mm_andnot_si128(m[v], l)));
        _mm_storeu_si128(pr, _mm_or_si128(_mm_and_si128(m[v], dv), _mm_andnot_si128(m[v], r)));
      }
    }
    return;
  }
#endif
  for (int sb = 0; sb < SBC_MAX_NUM_OF_SUBBANDS; ++sb) {
    if (!mask[sb]) continue;
    for (int blk = 0; blk < nblk; ++blk) {
      const int32_t l = p->s32SbBuffer[blk][0][sb];
      const int32_t r = p->s32SbBuffer[blk][1][sb];
      s32LRSum[blk] = half_sum(l, r);
      s32LRDiff[blk] = half_diff(l, r);
      p->s32SbBuffer[blk][0][sb] = s32LRSum[blk];
      p->s32SbBuffer[blk][1][sb] = s32LRDiff[blk];
    }
  }
}

}  // namespace

// Needs the L/R scale factors from sbc_enc_scale_factors, which it compares with those of S and D
// and overwrites where joining wins.
void sbc_enc_joint_stereo(SBC_ENC_PARAMS* p) {
  const int nsb = p->s16NumOfSubBands;
#if SBC_ENC_HAVE_AVX2
  if (sbc_enc_path == SBC_PATH_AVX2 && nsb == 8) {
    sbc_avx2_joint_stereo8(p);
    return;
  }
#endif
  int16_t* sf = p->as16ScaleFactor;
  alignas(32) uint32_t ms[SBC_MAX_NUM_OF_SUBBANDS], md[SBC_MAX_NUM_OF_SUBBANDS];
  join_mags(p, ms, md);
  alignas(32) int32_t join_mask[SBC_MAX_NUM_OF_SUBBANDS] = {};
  bool any = false;
  // The last subband is never joined in the SBC syntax, so its flag is set to 0 after the loop.
  for (int sb = 0; sb < nsb - 1; ++sb) {
    const int16_t ks = scale_factor_of_bits(ms[sb]);
    const int16_t kd = scale_factor_of_bits(md[sb]);
    // Factors 5 and 5 against 6 and 1 join, as 7 < 10; on a tie the subband stays L/R.
    if (ks + kd < sf[sb] + sf[nsb + sb]) {
      p->as16Join[sb] = 1;
      sf[sb] = ks;
      sf[nsb + sb] = kd;
      join_mask[sb] = -1;
      any = true;
    } else {
      p->as16Join[sb] = 0;
    }
  }
  if (any) join_apply(p, join_mask);
  p->as16Join[nsb - 1] = 0;
  // Joining may have replaced the factor that was the maximum, so it is searched again.
  int16_t largest = 0;
  for (int i = 0; i < 2 * nsb; ++i) largest = sf[i] > largest ? sf[i] : largest;
  p->s16MaxScaleFactor = largest;
}

namespace {

SbcEncPath best_path() {
#if SBC_ENC_HAVE_AVX2
  // Also runs from a static initialiser, perhaps before the runtime's own.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return SBC_PATH_AVX2;
#endif
#if SBC_ENC_USE_SSE2
  return SBC_PATH_SSE2;
#else
  return SBC_PATH_PORTABLE;
#endif
}

}  // namespace

// Until this initialiser has run the variable is 0, which is SBC_PATH_PORTABLE.
SbcEncPath sbc_enc_path = best_path();

bool SbcEncPathAvailable(SbcEncPath path) {
  switch (path) {
    case SBC_PATH_PORTABLE:
      return true;
    case SBC_PATH_SSE2:
      return SBC_ENC_USE_SSE2 != 0;
    case SBC_PATH_AVX2:
      // Asks the processor rather than the current selection, so AVX2 can be chosen again after
      // another path was.
      return best_path() == SBC_PATH_AVX2;
  }
  return false;
}

bool SbcEncSelectPath(SbcEncPath path) {
  if (!SbcEncPathAvailable(path)) return false;
  sbc_enc_path = path;
  return true;
}

SbcEncPath SbcEncCurrentPath() { return sbc_enc_path; }

void SBC_Encoder(SBC_ENC_PARAMS* p) {
  // Cleared before the checks, so a refused call or one for zero frames reports length 0.
  p->u16PacketLength = 0;
  const int nsb = p->s16NumOfSubBands;
  const int mode = p->s16ChannelMode;
  // A record that SBC_Encoder_Init did not set up for this configuration would
  // index past the history or the sample arrays: encode nothing.
  if ((nsb != 4 && nsb != 8) || !valid_blocks(p->s16NumOfBlocks) || mode < SBC_MONO || mode > SBC_JOINT_STEREO ||
      p->s16NumOfChannels != (mode == SBC_MONO ? 1 : 2) ||
      EncMaxShiftCounter != history_slack(nsb, p->s16NumOfChannels) || p->ps16PcmBuffer == nullptr ||
      p->pu8Packet == nullptr) {
    p->u8NumFramesPerCall = 1;
    return;
  }
  // Beyond this the bit allocation cannot place the whole bitpool.
  const int cap = max_bitpool(p);
  // Checked on every call because the caller may change the bitpool after initialisation; the
  // lowered value stays in the record.
  if (p->u16BitPool > cap) p->u16BitPool = static_cast<uint16_t>(cap);

  // Set once per call, outside the loop, so that later frames do not start again at the first
  // one's input and output.
  p->ps16NextPcmBuffer = p->ps16PcmBuffer;
  p->pu8NextPacket = p->pu8Packet;
  for (int frame = 0; frame < p->u8NumFramesPerCall; ++frame) {
    if (nsb == 8) {
      SbcAnalysisFilter8(p);
    } else {
      SbcAnalysisFilter4(p);
    }
    sbc_enc_scale_factors(p);
    if (mode == SBC_JOINT_STEREO) {
      sbc_enc_joint_stereo(p);
    } else {
      // Clears flags that an earlier joint-stereo configuration may have left in the record.
      for (int sb = 0; sb < SBC_MAX_NUM_OF_SUBBANDS; ++sb) p->as16Join[sb] = 0;
    }
    // Allocation follows joint stereo because it must work from the scale factors finally sent,
    // from which the decoder repeats it.
    if (mode == SBC_STEREO || mode == SBC_JOINT_STEREO) {
      sbc_enc_bit_alloc_ste(p);
    } else {
      sbc_enc_bit_alloc_mono(p);
    }
    EncPacking(p);
  }
  p->u8NumFramesPerCall = 1;
}
