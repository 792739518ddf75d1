// Analysis filterbank of the SBC encoder: a linear history per channel, the
// prototype window in Q15 and a fast cosine modulation with 64-bit products.
// With SSE2 the window and the 8-subband modulation run as 16-bit multiply-adds
// (the modulation on 16-bit halves of its inputs, within one unit of the
// 64-bit form); AVX2 runs the same steps on both channels at once
// (sbc_enc_avx2.cc); the portable loops are the reference.
#include <cstring>

#include "codec/sbc/sbc_enc_int.h"

#if SBC_ENC_USE_SSE2
#include <emmintrin.h>
#endif

alignas(32) int16_t s32X[SBC_HISTORY_LEN];
int16_t* s16X = s32X;
int16_t ShiftCounter;
int16_t EncMaxShiftCounter;
int32_t s32DCTY[16];

// The SBC prototype filters with the sign pattern of the windowing step,
// scaled by 2^15 and rounded.
const int16_t gas16AnalDCTcoeff4[40] = {0,    18,   49,   90,   126,   128,   61,   -100, 358,  670,
                                        946,  1055, 848,  201,  -944,  -2544, 4443, 6389, 8082, 9235,
                                        9644, 9235, 8082, 6389, -4443, -2544, -944, 201,  848,  1055,
                                        946,  670,  -358, -100, 61,    128,   126,  90,   49,   18};
const int16_t gas16AnalDCTcoeff8[80] = {
    0,     5,     11,    18,   27,   37,   48,   58,   66,   69,   65,   53,   30,   -6,   -54,   -115,
    185,   263,   343,   418,  480,  521,  532,  502,  424,  290,  96,   -161, -480, -856, -1280, -1743,
    2228,  2719,  3197,  3644, 4039, 4367, 4612, 4764, 4815, 4764, 4612, 4367, 4039, 3644, 3197,  2719,
    -2228, -1743, -1280, -856, -480, -161, 96,   290,  424,  502,  532,  521,  480,  418,  343,   263,
    -185,  -115,  -54,   -6,   30,   53,   65,   69,   66,   58,   48,   37,   27,   18,   11,    5};

namespace {

// cos(k pi / 16) x 2^15, fraction dropped.
constexpr int64_t kC1 = 32138, kC2 = 30273, kC3 = 27245, kC4 = 23170, kC5 = 18204, kC6 = 12539, kC7 = 6392;

inline int32_t out16(int64_t v) { return static_cast<int32_t>(v >> 16); }

// The 16 windowed sums fold into an 8-point DCT-III: cos((i+1/2)(k-4)pi/8)
// is even about k = 4, odd about k = 12 and zero at k = 12.
__attribute__((always_inline)) inline void idct8(const int32_t* y, int32_t* s) {
  const int64_t u0 = int64_t{y[4]} << 15;
  const int64_t u1 = int64_t{y[3]} + y[5];
  const int64_t u2 = int64_t{y[2]} + y[6];
  const int64_t u3 = int64_t{y[1]} + y[7];
  const int64_t u4 = int64_t{y[0]} + y[8];
  const int64_t u5 = int64_t{y[9]} - y[15];
  const int64_t u6 = int64_t{y[10]} - y[14];
  const int64_t u7 = int64_t{y[11]} - y[13];

  const int64_t f0 = u0 + kC4 * u4;
  const int64_t f1 = u0 - kC4 * u4;
  const int64_t g0 = kC2 * u2 + kC6 * u6;
  const int64_t g1 = kC6 * u2 - kC2 * u6;
  const int64_t e0 = f0 + g0, e3 = f0 - g0, e1 = f1 + g1, e2 = f1 - g1;

  const int64_t o0 = kC1 * u1 + kC3 * u3 + kC5 * u5 + kC7 * u7;
  const int64_t o1 = kC3 * u1 - kC7 * u3 - kC1 * u5 - kC5 * u7;
  const int64_t o2 = kC5 * u1 - kC1 * u3 + kC7 * u5 + kC3 * u7;
  const int64_t o3 = kC7 * u1 - kC5 * u3 + kC3 * u5 - kC1 * u7;

  s[0] = out16(e0 + o0);
  s[7] = out16(e0 - o0);
  s[1] = out16(e1 + o1);
  s[6] = out16(e1 - o1);
  s[2] = out16(e2 + o2);
  s[5] = out16(e2 - o2);
  s[3] = out16(e3 + o3);
  s[4] = out16(e3 - o3);
}

#if SBC_ENC_USE_SSE2
// The same modulation as idct8 as an 8 x 8 matrix in 16-bit halves, for
// pmaddwd: each folded sum u (|u| < 2^29) splits into h * 2^16 + l with l
// signed 16-bit, and the l products are scaled down by 4 before they are
// summed so that no 32-bit lane can overflow. Input row 0 carries 2 * u0 with
// the exact weight 2^14. Matches idct8 to within one unit.
struct Idct8Matrix {
  alignas(16) int16_t v[4][2][8];  // [column pair][output half][output, column]
  constexpr Idct8Matrix() : v() {
    const int32_t c[9] = {
        32768, int32_t{kC1}, int32_t{kC2}, int32_t{kC3}, int32_t{kC4}, int32_t{kC5}, int32_t{kC6}, int32_t{kC7}, 0};
    for (int i = 0; i < 8; ++i) {
      for (int n = 0; n < 8; ++n) {
        int32_t k;
        if (n == 0) {
          k = 16384;
        } else {
          const int t = ((2 * i + 1) * n) % 32;
          k = t <= 8 ? c[t] : (t <= 16 ? -c[16 - t] : (t <= 24 ? -c[t - 16] : c[32 - t]));
        }
        v[n / 2][i / 4][2 * (i % 4) + n % 2] = static_cast<int16_t>(k);
      }
    }
  }
};
constexpr Idct8Matrix kIdct8{};

}  // namespace

const int16_t (*const sbc_enc_idct8_matrix)[2][8] = kIdct8.v;

namespace {

__attribute__((always_inline)) inline void idct8_simd(const int32_t* y, int32_t* s) {
  const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
  const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 4));
  const __m128i y2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 8));
  const __m128i y3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 12));
  const __m128i lane0 = _mm_set_epi32(0, 0, 0, -1);
  // [2 y4, y3 + y5, y2 + y6, y1 + y7] and [y0 + y8, y9 - y15, y10 - y14, y11 - y13].
  const __m128i rev0 = _mm_shuffle_epi32(y0, _MM_SHUFFLE(0, 1, 2, 3));
  const __m128i rev3 = _mm_shuffle_epi32(y3, _MM_SHUFFLE(0, 1, 2, 3));
  const __m128i pu = _mm_add_epi32(_mm_or_si128(_mm_slli_si128(rev0, 4), _mm_and_si128(y1, lane0)), y1);
  const __m128i qu = _mm_sub_epi32(_mm_add_epi32(y2, _mm_and_si128(y0, lane0)), _mm_slli_si128(rev3, 4));
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i ph = _mm_srai_epi32(_mm_add_epi32(pu, half), 16);
  const __m128i qh = _mm_srai_epi32(_mm_add_epi32(qu, half), 16);
  const __m128i pl = _mm_sub_epi32(pu, _mm_slli_epi32(ph, 16));
  const __m128i ql = _mm_sub_epi32(qu, _mm_slli_epi32(qh, 16));
  const __m128i hv = _mm_packs_epi32(ph, qh);
  const __m128i lv = _mm_packs_epi32(pl, ql);
  __m128i acc_h[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  __m128i acc_l[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
  const __m128i hb[4] = {_mm_shuffle_epi32(hv, 0x00), _mm_shuffle_epi32(hv, 0x55), _mm_shuffle_epi32(hv, 0xAA),
                         _mm_shuffle_epi32(hv, 0xFF)};
  const __m128i lb[4] = {_mm_shuffle_epi32(lv, 0x00), _mm_shuffle_epi32(lv, 0x55), _mm_shuffle_epi32(lv, 0xAA),
                         _mm_shuffle_epi32(lv, 0xFF)};
#pragma GCC unroll 4
  for (int pr = 0; pr < 4; ++pr) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kIdct8.v[pr][h]));
      acc_h[h] = _mm_add_epi32(acc_h[h], _mm_madd_epi16(hb[pr], k));
      acc_l[h] = _mm_add_epi32(acc_l[h], _mm_srai_epi32(_mm_madd_epi16(lb[pr], k), 2));
    }
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), _mm_add_epi32(acc_h[0], _mm_srai_epi32(acc_l[0], 14)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), _mm_add_epi32(acc_h[1], _mm_srai_epi32(acc_l[1], 14)));
}
#endif

// 4 subbands: cos((i+1/2)(k-2)pi/4), even about k = 2, odd about k = 6.
__attribute__((always_inline)) inline void idct4(const int32_t* y, int32_t* s) {
  const int64_t u0 = int64_t{y[2]} << 15;
  const int64_t u1 = int64_t{y[1]} + y[3];
  const int64_t u2 = int64_t{y[0]} + y[4];
  const int64_t u3 = int64_t{y[5]} - y[7];
  const int64_t e0 = u0 + kC4 * u2;
  const int64_t e1 = u0 - kC4 * u2;
  const int64_t o0 = kC2 * u1 + kC6 * u3;  // cos(pi/8), sin(pi/8)
  const int64_t o1 = kC6 * u1 - kC2 * u3;
  s[0] = out16(e0 + o0);
  s[3] = out16(e0 - o0);
  s[1] = out16(e1 + o1);
  s[2] = out16(e1 - o1);
}

// One block of one channel: the 10 * SB sample window at x (newest first)
// times the prototype, summed into 2 * SB partial sums of five products each.
#if SBC_ENC_USE_SSE2
// Prototype taps of rows 2p and 2p + 1 interleaved per partial sum (row 4
// paired with 0), so that one pmaddwd forms two products of four sums.
template <int SB>
struct PairedWindow {
  alignas(16) int16_t v[3][2 * SB][2];
  constexpr PairedWindow() : v() {
    const int16_t* c = SB == 8 ? gas16AnalDCTcoeff8 : gas16AnalDCTcoeff4;
    for (int pr = 0; pr < 3; ++pr) {
      for (int i = 0; i < 2 * SB; ++i) {
        v[pr][i][0] = c[2 * pr * 2 * SB + i];
        v[pr][i][1] = pr < 2 ? c[(2 * pr + 1) * 2 * SB + i] : 0;
      }
    }
  }
};

template <int SB>
const PairedWindow<SB> kPaired{};

}  // namespace

const int16_t (*const sbc_enc_window8_paired)[16][2] = kPaired<8>.v;

namespace {

template <int SB>
__attribute__((always_inline)) inline void window_simd(const int16_t* __restrict x, int32_t* __restrict y) {
  constexpr int kRow = 2 * SB;
  const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 2
  for (int h = 0; h < kRow / 8; ++h) {
    const int16_t* xr = x + 8 * h;
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xr));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xr + kRow));
    const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xr + 2 * kRow));
    const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xr + 3 * kRow));
    const __m128i r4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xr + 4 * kRow));
    const __m128i* c0 = reinterpret_cast<const __m128i*>(&kPaired<SB>.v[0][8 * h][0]);
    const __m128i* c1 = reinterpret_cast<const __m128i*>(&kPaired<SB>.v[1][8 * h][0]);
    const __m128i* c2 = reinterpret_cast<const __m128i*>(&kPaired<SB>.v[2][8 * h][0]);
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), _mm_load_si128(c0));
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), _mm_load_si128(c0 + 1));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r2, r3), _mm_load_si128(c1)));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r2, r3), _mm_load_si128(c1 + 1)));
    lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r4, zero), _mm_load_si128(c2)));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r4, zero), _mm_load_si128(c2 + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 8 * h), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + 8 * h + 4), hi);
  }
}
#endif

template <int SB, bool kSimd>
__attribute__((always_inline)) inline void window(const int16_t* __restrict x, int32_t* __restrict y) {
#if SBC_ENC_USE_SSE2
  if constexpr (kSimd) {
    window_simd<SB>(x, y);
    return;
  }
#endif
  constexpr int kRow = 2 * SB;
  const int16_t* c = SB == 8 ? gas16AnalDCTcoeff8 : gas16AnalDCTcoeff4;
  int32_t acc[kRow];
  for (int i = 0; i < kRow; ++i) acc[i] = c[i] * x[i];
  for (int j = 1; j < 5; ++j) {
    for (int i = 0; i < kRow; ++i) acc[i] += c[j * kRow + i] * x[j * kRow + i];
  }
  for (int i = 0; i < kRow; ++i) y[i] = acc[i];
}

// The frame's new samples per block and channel, newest first, gathered
// before the block loop so that each block copies them into the history as
// one run.
alignas(16) int16_t s16NewSamples[SBC_MAX_NUM_OF_BLOCKS][SBC_MAX_NUM_OF_CHANNELS][SBC_MAX_NUM_OF_SUBBANDS];

template <int SB, int NCH, bool kSimd>
void gather(const int16_t* pcm, int nblk) {
#if SBC_ENC_USE_SSE2
  if constexpr (SB == 8 && kSimd) {
    // Eight frames at a time: split the channels, then reverse the order.
    for (int blk = 0; blk < nblk; ++blk, pcm += 8 * NCH) {
      __m128i ch0, ch1;
      if constexpr (NCH == 2) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm + 8));
        ch0 = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        ch1 = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
      } else {
        ch0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pcm));
        ch1 = ch0;
      }
      auto reverse = [](__m128i v) {
        v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
        v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
        return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
      };
      _mm_store_si128(reinterpret_cast<__m128i*>(s16NewSamples[blk][0]), reverse(ch0));
      if constexpr (NCH == 2) _mm_store_si128(reinterpret_cast<__m128i*>(s16NewSamples[blk][1]), reverse(ch1));
    }
    return;
  }
#endif
  for (int blk = 0; blk < nblk; ++blk) {
    for (int t = 0; t < SB; ++t) {
      for (int ch = 0; ch < NCH; ++ch) s16NewSamples[blk][ch][SB - 1 - t] = pcm[t * NCH + ch];
    }
    pcm += SB * NCH;
  }
}

template <int SB, int NCH, bool kSimd>
void analysis(SBC_ENC_PARAMS* p) {
  const int nblk = p->s16NumOfBlocks;
  const int slack = EncMaxShiftCounter;
  const int ch_len = slack + 10 * SB;
  gather<SB, NCH, kSimd>(p->ps16NextPcmBuffer, nblk);
  for (int blk = 0; blk < nblk; ++blk) {
    const int start = slack - ShiftCounter;
#pragma GCC unroll 2
    for (int ch = 0; ch < NCH; ++ch) {
      int16_t* x = s16X + ch * ch_len + start;
      std::memcpy(x, s16NewSamples[blk][ch], sizeof(int16_t) * SB);
      window<SB, kSimd>(x, s32DCTY);
      if constexpr (SB == 8) {
#if SBC_ENC_USE_SSE2
        if constexpr (kSimd) {
          idct8_simd(s32DCTY, p->s32SbBuffer[blk][ch]);
          continue;
        }
#endif
        idct8(s32DCTY, p->s32SbBuffer[blk][ch]);
      } else {
        idct4(s32DCTY, p->s32SbBuffer[blk][ch]);
      }
    }
    ShiftCounter = static_cast<int16_t>(ShiftCounter + SB);
    if (ShiftCounter > slack) {
      // The window reached the bottom: keep the newest 9 * SB samples above
      // the slack so the next window starts at the top again.
      for (int ch = 0; ch < NCH; ++ch) {
        int16_t* h = s16X + ch * ch_len;
        std::memmove(h + slack + SB, h, sizeof(int16_t) * 9 * SB);
      }
      ShiftCounter = 0;
    }
  }
  p->ps16NextPcmBuffer += nblk * SB * NCH;
}

}  // namespace

void SbcAnalysisInit() {
  std::memset(s32X, 0, sizeof s32X);
  ShiftCounter = 0;
}

void SBC_FastIDCT8(const int32_t* pInVect, int32_t* pOutVect) { idct8(pInVect, pOutVect); }
void SBC_FastIDCT4(const int32_t* pInVect, int32_t* pOutVect) { idct4(pInVect, pOutVect); }

namespace {

template <int SB>
void analysis_for_path(SBC_ENC_PARAMS* p) {
  const bool mono = p->s16NumOfChannels == 1;
#if SBC_ENC_USE_SSE2
  if (sbc_enc_path != SBC_PATH_PORTABLE) {
    if (mono) {
      analysis<SB, 1, true>(p);
    } else {
      analysis<SB, 2, true>(p);
    }
    return;
  }
#endif
  if (mono) {
    analysis<SB, 1, false>(p);
  } else {
    analysis<SB, 2, false>(p);
  }
}

}  // namespace

void SbcAnalysisFilter8(SBC_ENC_PARAMS* p) {
#if SBC_ENC_HAVE_AVX2
  // Both channels side by side in one register; mono keeps the SSE2 loop.
  if (sbc_enc_path == SBC_PATH_AVX2 && p->s16NumOfChannels == 2) {
    sbc_avx2_analysis8_stereo(p);
    return;
  }
#endif
  analysis_for_path<8>(p);
}
void SbcAnalysisFilter4(SBC_ENC_PARAMS* p) { analysis_for_path<4>(p); }
