// AVX2 loops of the SBC encoder. This file alone is built with -mavx2 and is
// entered only when the processor has AVX2; it includes nothing with inline
// code that another file could share, so no AVX2 instruction leaks out.
//
// The analysis runs the SSE2 steps of sbc_analysis.cc with channel 0 in the
// low and channel 1 in the high 128-bit lane, so it gives the same subband
// samples bit for bit; the quantiser forms the exact 64-bit products.
#include "codec/sbc/sbc_enc_int.h"

#if SBC_ENC_HAVE_AVX2

#include <immintrin.h>

namespace {

// Runs the stereo 8-subband analysis, the scale factors, the joint-stereo choice and the
// quantiser. The analysis keeps one channel in each 128-bit half of a register, while the later
// steps hold eight subbands of one channel in a register. The steps meet in p: the analysis fills
// s32SbBuffer, sbc_avx2_scale_factors8 derives as16ScaleFactor from it, and sbc_avx2_joint_stereo8
// reads and may rewrite both, so it must come after. The quantiser packs each block's samples into
// one 64-bit word.
inline __m256i load2(const int16_t* lo, const int16_t* hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

inline __m256i bcast(const int16_t* p) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
}

// Reverses the four pairs, then swaps within each pair: 0..7 becomes 6 7 4 5 2 3 0 1 and then
// 7..0.
inline __m128i reverse8(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}

// |v| - 1, or 0 for 0, per lane.
inline __m256i mag_less_one8(__m256i v) {
  // The xor gives v for v >= 0 and -v - 1 below, and the compare takes 1 from positive lanes: 5
  // and -5 both give 4. The most negative value gives 2^31 - 1 without overflow.
  return _mm256_add_epi32(_mm256_xor_si256(v, _mm256_srai_epi32(v, 31)), _mm256_cmpgt_epi32(v, _mm256_setzero_si256()));
}

// Gives (l + r) / 2 and (l - r) / 2, rounded down, without a sum that could pass 32 bits; the low
// bits correct the halves. For l = 4 and r = 3 the results are 3 and 0.
inline void half_sum_diff8(__m256i l, __m256i r, __m256i* sum, __m256i* diff) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i lh = _mm256_srai_epi32(l, 1), rh = _mm256_srai_epi32(r, 1);
  *sum = _mm256_add_epi32(_mm256_add_epi32(lh, rh), _mm256_and_si256(_mm256_and_si256(l, r), one));
  *diff = _mm256_sub_epi32(_mm256_sub_epi32(lh, rh), _mm256_and_si256(_mm256_andnot_si256(l, r), one));
}

// Scale factors from ORs of |v| - 1: max(0, bit length - 15), at most 15.
// The bit length of o >> 8 (below 2^24, so exact as a float) is its
// exponent + 1.
inline __m256i scale_factors8(__m256i o) {
  // The exponent field is biased by 127, so e - 133 is the bit length of o less 15: o = 40000 has
  // 16 bits, o >> 8 = 156 gives e = 134 and the factor is 1. Zero gives e = 0, which the max lifts
  // to 0. Bit 31 of o must be clear.
  const __m256 f = _mm256_cvtepi32_ps(_mm256_srli_epi32(o, 8));
  const __m256i e = _mm256_srli_epi32(_mm256_castps_si256(f), 23);
  return _mm256_min_epi32(_mm256_max_epi32(_mm256_sub_epi32(e, _mm256_set1_epi32(133)), _mm256_setzero_si256()),
                          _mm256_set1_epi32(15));
}

// Packing the halves as 128-bit values keeps the lane order; a 256-bit pack works within each half
// and would mix it.
inline void store8_epi16(int16_t* dst, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

inline __m256i load8_epi16(const int16_t* src) {
  return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
}

inline int hmax8(__m256i v) {
  __m128i m = _mm_max_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_max_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

}  // namespace

void sbc_avx2_scale_factors8(SBC_ENC_PARAMS* p) {
  alignas(32) uint32_t mx[16];
  // An OR has the same bit length as its largest member, which is all the scale factor needs: 5 |
  // 8 = 13 still has four bits. Both channels are gathered; mono ignores the second eight.
  sbc_avx2_or_mags(p, mx);
  const __m256i k0 = scale_factors8(_mm256_load_si256(reinterpret_cast<const __m256i*>(mx)));
  store8_epi16(p->as16ScaleFactor, k0);
  __m256i largest = k0;
  if (p->s16NumOfChannels == 2) {
    const __m256i k1 = scale_factors8(_mm256_load_si256(reinterpret_cast<const __m256i*>(mx + 8)));
    store8_epi16(p->as16ScaleFactor + 8, k1);
    largest = _mm256_max_epi32(largest, k1);
  }
  p->s16MaxScaleFactor = static_cast<int16_t>(hmax8(largest));
}

void sbc_avx2_joint_stereo8(SBC_ENC_PARAMS* p) {
  alignas(32) uint32_t ms[8], md[8];
  sbc_avx2_join_mags(p, ms, md);
  const __m256i ks = scale_factors8(_mm256_load_si256(reinterpret_cast<const __m256i*>(ms)));
  const __m256i kd = scale_factors8(_mm256_load_si256(reinterpret_cast<const __m256i*>(md)));
  const __m256i kl = load8_epi16(p->as16ScaleFactor);
  const __m256i kr = load8_epi16(p->as16ScaleFactor + 8);
  // Every subband but the last where kS + kD < kL + kR.
  const __m256i not_last = _mm256_set_epi32(0, -1, -1, -1, -1, -1, -1, -1);
  // _mm256_set_epi32 lists the highest lane first, so its 0 clears subband 7. Factors 4 and 4
  // against a joined 4 and 0 give 8 > 4, so that subband is joined.
  const __m256i join =
      _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_add_epi32(kl, kr), _mm256_add_epi32(ks, kd)), not_last);
  const __m256i nl = _mm256_blendv_epi8(kl, ks, join), nr = _mm256_blendv_epi8(kr, kd, join);
  store8_epi16(p->as16ScaleFactor, nl);
  store8_epi16(p->as16ScaleFactor + 8, nr);
  store8_epi16(p->as16Join, _mm256_srli_epi32(join, 31));
  if (!_mm256_testz_si256(join, join)) {
    alignas(32) int32_t mask[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(mask), join);
    sbc_avx2_join_apply(p, mask);
  }
  // The maximum is taken again because joining may have changed the factors.
  p->s16MaxScaleFactor = static_cast<int16_t>(hmax8(_mm256_max_epi32(nl, nr)));
}

// Needs two channels. Each history holds slack spare samples and an 80-sample window that starts 8
// samples lower for each block, so new samples go in front of the old without a move.
void sbc_avx2_analysis8_stereo(SBC_ENC_PARAMS* p) {
  const int nblk = p->s16NumOfBlocks;
  const int slack = EncMaxShiftCounter;
  const int ch_len = slack + 80;
  const int16_t* pcm = p->ps16NextPcmBuffer;

  __m256i win[2][3][2];
  for (int h = 0; h < 2; ++h) {
    for (int pr = 0; pr < 3; ++pr) {
      win[h][pr][0] = bcast(&sbc_enc_window8_paired[pr][8 * h][0]);
      win[h][pr][1] = bcast(&sbc_enc_window8_paired[pr][8 * h + 4][0]);
    }
  }
  __m256i mat[4][2];
  for (int pr = 0; pr < 4; ++pr) {
    for (int h = 0; h < 2; ++h) mat[pr][h] = bcast(sbc_enc_idct8_matrix[pr][h]);
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane0 = _mm256_set_epi32(0, 0, 0, -1, 0, 0, 0, -1);
  const __m256i half = _mm256_set1_epi32(32768);

  // Locals, so that the stores below need not reload them.
  int16_t* const hist0 = s16X;
  int shift = ShiftCounter;
  for (int blk = 0; blk < nblk; ++blk, pcm += 16) {
    int16_t* x0 = hist0 + slack - shift;
    int16_t* x1 = x0 + ch_len;
    // Split the 8 new frames by channel, newest first.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + 8));
    // The shift pair sign-extends the low word of each frame, which is channel 0. The values fit
    // 16 bits, so the pack never saturates.
    const __m128i ch0 =
        _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
    const __m128i ch1 = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x0), reverse8(ch0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x1), reverse8(ch1));

    // Window: 16 partial sums per channel, y[4 v .. 4 v + 3] in y[v].
    __m256i y[4];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const int o = 8 * h;
      const __m256i r0 = load2(x0 + o, x1 + o);
      const __m256i r1 = load2(x0 + o + 16, x1 + o + 16);
      const __m256i r2 = load2(x0 + o + 32, x1 + o + 32);
      const __m256i r3 = load2(x0 + o + 48, x1 + o + 48);
      const __m256i r4 = load2(x0 + o + 64, x1 + o + 64);
      // Interleaving rows 16 samples apart lets one multiply-add form x[i] c[i] + x[i + 16] c[i +
      // 16] in a 32-bit lane; the fifth row is paired with zero.
      __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(r0, r1), win[h][0][0]);
      __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(r0, r1), win[h][0][1]);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(r2, r3), win[h][1][0]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(r2, r3), win[h][1][1]));
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(r4, zero), win[h][2][0]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(r4, zero), win[h][2][1]));
      y[2 * h] = lo;
      y[2 * h + 1] = hi;
    }

    // Modulation, as idct8_simd.
    const __m256i rev0 = _mm256_shuffle_epi32(y[0], _MM_SHUFFLE(0, 1, 2, 3));
    const __m256i rev3 = _mm256_shuffle_epi32(y[3], _MM_SHUFFLE(0, 1, 2, 3));
    // In each half, the partial sums [y4, y3, y2, y1] are added to [y4, y5, y6, y7], which folds
    // them and doubles the first.
    const __m256i pu =
        _mm256_add_epi32(_mm256_or_si256(_mm256_slli_si256(rev0, 4), _mm256_and_si256(y[1], lane0)), y[1]);
    const __m256i qu =
        _mm256_sub_epi32(_mm256_add_epi32(y[2], _mm256_and_si256(y[0], lane0)), _mm256_slli_si256(rev3, 4));
    // Rounding to the nearest high half keeps the rest within signed 16 bits: 40000 splits into 1
    // and -25536, where a plain shift would leave 40000.
    const __m256i ph = _mm256_srai_epi32(_mm256_add_epi32(pu, half), 16);
    const __m256i qh = _mm256_srai_epi32(_mm256_add_epi32(qu, half), 16);
    const __m256i pl = _mm256_sub_epi32(pu, _mm256_slli_epi32(ph, 16));
    const __m256i ql = _mm256_sub_epi32(qu, _mm256_slli_epi32(qh, 16));
    const __m256i hv = _mm256_packs_epi32(ph, qh);
    const __m256i lv = _mm256_packs_epi32(pl, ql);
    const __m256i hb[4] = {_mm256_shuffle_epi32(hv, 0x00), _mm256_shuffle_epi32(hv, 0x55),
                           _mm256_shuffle_epi32(hv, 0xAA), _mm256_shuffle_epi32(hv, 0xFF)};
    const __m256i lb[4] = {_mm256_shuffle_epi32(lv, 0x00), _mm256_shuffle_epi32(lv, 0x55),
                           _mm256_shuffle_epi32(lv, 0xAA), _mm256_shuffle_epi32(lv, 0xFF)};
    __m256i out[2];
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      __m256i acc_h = _mm256_setzero_si256(), acc_l = _mm256_setzero_si256();
#pragma GCC unroll 4
      for (int pr = 0; pr < 4; ++pr) {
        acc_h = _mm256_add_epi32(acc_h, _mm256_madd_epi16(hb[pr], mat[pr][h]));
        // The shift by 2 here and by 14 below together drop the 16 bits by which the low half lies
        // under the high one; shifting before the sum prevents overflow.
        acc_l = _mm256_add_epi32(acc_l, _mm256_srai_epi32(_mm256_madd_epi16(lb[pr], mat[pr][h]), 2));
      }
      out[h] = _mm256_add_epi32(acc_h, _mm256_srai_epi32(acc_l, 14));
    }
    // out[0] holds outputs 0 to 3 and out[1] outputs 4 to 7 of both channels, so the low halves
    // form channel 0 and the high halves channel 1.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p->s32SbBuffer[blk][0]),
                        _mm256_permute2x128_si256(out[0], out[1], 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p->s32SbBuffer[blk][1]),
                        _mm256_permute2x128_si256(out[0], out[1], 0x31));

    shift += 8;
    if (shift > slack) {
      // As in the other loops: keep the newest 72 samples above the slack.
      for (int ch = 0; ch < 2; ++ch) {
        // The kept samples are read from the start of the history, so the last window must have
        // begun there; that holds when slack is a multiple of 8 and shift counted from 0. They
        // land at slack + 8, leaving room for the next 8 samples.
        int16_t* hist = hist0 + ch * ch_len;
        // The ranges overlap: everything is loaded before the stores.
        __m256i v[4];
        for (int i = 0; i < 4; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hist + 16 * i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hist + 64));
        int16_t* dst = hist + slack + 8;
        for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 16 * i), v[i]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 64), t);
      }
      shift = 0;
    }
  }
  ShiftCounter = static_cast<int16_t>(shift);
  p->ps16NextPcmBuffer = pcm;
}

void sbc_avx2_or_mags(const SBC_ENC_PARAMS* p, uint32_t* mx) {
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  for (int blk = 0; blk < p->s16NumOfBlocks; ++blk) {
    a0 = _mm256_or_si256(a0,
                         mag_less_one8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->s32SbBuffer[blk][0]))));
    a1 = _mm256_or_si256(a1,
                         mag_less_one8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->s32SbBuffer[blk][1]))));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(mx), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(mx + 8), a1);
}

// Uses the same half sums as sbc_avx2_join_apply, so the factors found from these values fit the
// samples stored there.
void sbc_avx2_join_mags(const SBC_ENC_PARAMS* p, uint32_t* ms, uint32_t* md) {
  __m256i as = _mm256_setzero_si256(), ad = _mm256_setzero_si256();
  for (int blk = 0; blk < p->s16NumOfBlocks; ++blk) {
    __m256i s, d;
    half_sum_diff8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->s32SbBuffer[blk][0])),
                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p->s32SbBuffer[blk][1])), &s, &d);
    as = _mm256_or_si256(as, mag_less_one8(s));
    ad = _mm256_or_si256(ad, mag_less_one8(d));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(ms), as);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(md), ad);
}

// The mask lanes must be all ones or all zeros, since the blend looks at the top bit of each byte;
// a lane of 1 would select nothing.
void sbc_avx2_join_apply(SBC_ENC_PARAMS* p, const int32_t* mask) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask));
  for (int blk = 0; blk < p->s16NumOfBlocks; ++blk) {
    __m256i* pl = reinterpret_cast<__m256i*>(p->s32SbBuffer[blk][0]);
    __m256i* pr = reinterpret_cast<__m256i*>(p->s32SbBuffer[blk][1]);
    const __m256i l = _mm256_loadu_si256(pl), r = _mm256_loadu_si256(pr);
    __m256i s, d;
    half_sum_diff8(l, r, &s, &d);
    _mm256_storeu_si256(pl, _mm256_blendv_epi8(l, s, m));
    _mm256_storeu_si256(pr, _mm256_blendv_epi8(r, d, m));
  }
}

void sbc_avx2_quantise_blocks(const SBC_ENC_PARAMS* p, const SbcQuantLanes* q, uint64_t* words) {
  auto ld = [](const void* a) { return _mm256_load_si256(static_cast<const __m256i*>(a)); };
  const __m256i lev[2] = {ld(q->levels), ld(q->levels + 8)};
  // The 32-bit multiply reads only the low half of each 64-bit lane, so odd subbands are shifted
  // down first.
  const __m256i lev_odd[2] = {_mm256_srli_epi64(lev[0], 32), _mm256_srli_epi64(lev[1], 32)};
  const __m256i off[2] = {ld(q->offset), ld(q->offset + 8)};
  const __m256i vmax[2] = {ld(q->vmax), ld(q->vmax + 8)};
  // [vector][even, odd]
  const __m256i qs[2][2] = {{ld(q->qshift), ld(q->qshift + 4)}, {ld(q->qshift + 8), ld(q->qshift + 12)}};
  const __m256i pl[2][2] = {{ld(q->place), ld(q->place + 4)}, {ld(q->place + 8), ld(q->place + 12)}};
  const __m256i zero = _mm256_setzero_si256();
  for (int blk = 0; blk < p->s16NumOfBlocks; ++blk) {
    const int32_t* row = &p->s32SbBuffer[blk][0][0];
    __m256i acc = zero;
#pragma GCC unroll 2
    for (int v = 0; v < 2; ++v) {
      // For k = 0 the offset is 8192 and the limit 16384, so x = -32768, 0 and 32768 map to 0,
      // 8192 and 16384.
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 8 * v));
      // (x >> 2) + 2^(k+13) within 0 .. 2^(k+14): the same q as clamping q to 0 .. levels.
      const __m256i val =
          _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(_mm256_srai_epi32(x, 2), off[v]), zero), vmax[v]);
      // The clamp leaves val non-negative, as the unsigned multiply needs. place then moves each
      // result to its own bits of the word, so the fields must not overlap; a level of 0 adds no
      // bits.
      const __m256i even = _mm256_srlv_epi64(_mm256_mul_epu32(val, lev[v]), qs[v][0]);
      const __m256i odd = _mm256_srlv_epi64(_mm256_mul_epu32(_mm256_srli_epi64(val, 32), lev_odd[v]), qs[v][1]);
      acc = _mm256_or_si256(acc, _mm256_or_si256(_mm256_sllv_epi64(even, pl[v][0]), _mm256_sllv_epi64(odd, pl[v][1])));
    }
    const __m128i w2 = _mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    words[blk] = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_or_si128(w2, _mm_unpackhi_epi64(w2, w2))));
  }
}

#endif
