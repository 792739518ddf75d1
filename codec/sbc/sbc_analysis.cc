// Analysis filterbank of the SBC encoder: a linear history per channel, the
// prototype window in Q15 and a fast cosine modulation with 64-bit products.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/sbc/sbc_enc_int.h"

alignas(32) int16_t s32X[SBC_HISTORY_LEN];
int16_t* s16X = s32X;
int16_t ShiftCounter;
int16_t EncMaxShiftCounter;
int32_t s32DCTY[16];

// The SBC prototype filters with the sign pattern of the windowing step,
// scaled by 2^15 and rounded.
const int16_t gas16AnalDCTcoeff4[40] = {
    0,     18,    49,    90,    126,   128,   61,    -100,  358,   670,   946,   1055,  848,   201,
    -944,  -2544, 4443,  6389,  8082,  9235,  9644,  9235,  8082,  6389,  -4443, -2544, -944,  201,
    848,   1055,  946,   670,   -358,  -100,  61,    128,   126,   90,    49,    18};
const int16_t gas16AnalDCTcoeff8[80] = {
    0,     5,     11,    18,    27,    37,    48,    58,    66,    69,    65,    53,    30,    -6,
    -54,   -115,  185,   263,   343,   418,   480,   521,   532,   502,   424,   290,   96,    -161,
    -480,  -856,  -1280, -1743, 2228,  2719,  3197,  3644,  4039,  4367,  4612,  4764,  4815,  4764,
    4612,  4367,  4039,  3644,  3197,  2719,  -2228, -1743, -1280, -856,  -480,  -161,  96,    290,
    424,   502,   532,   521,   480,   418,   343,   263,   -185,  -115,  -54,   -6,    30,    53,
    65,    69,    66,    58,    48,    37,    27,    18,    11,    5};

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
#if defined(__SSE2__)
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

template <int SB>
__attribute__((always_inline)) inline void window(const int16_t* __restrict x, int32_t* __restrict y) {
  constexpr int kRow = 2 * SB;
  const __m128i zero = _mm_setzero_si128();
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
#else
template <int SB>
__attribute__((always_inline)) inline void window(const int16_t* __restrict x, int32_t* __restrict y) {
  constexpr int kRow = 2 * SB;
  const int16_t* c = SB == 8 ? gas16AnalDCTcoeff8 : gas16AnalDCTcoeff4;
  int32_t acc[kRow];
  for (int i = 0; i < kRow; ++i) acc[i] = c[i] * x[i];
  for (int j = 1; j < 5; ++j) {
    for (int i = 0; i < kRow; ++i) acc[i] += c[j * kRow + i] * x[j * kRow + i];
  }
  for (int i = 0; i < kRow; ++i) y[i] = acc[i];
}
#endif

// The frame's new samples per block and channel, newest first, gathered
// before the block loop so that each block copies them into the history as
// one run.
alignas(16) int16_t s16NewSamples[SBC_MAX_NUM_OF_BLOCKS][SBC_MAX_NUM_OF_CHANNELS][SBC_MAX_NUM_OF_SUBBANDS];

template <int SB, int NCH>
void gather(const int16_t* pcm, int nblk) {
  for (int blk = 0; blk < nblk; ++blk) {
    for (int t = 0; t < SB; ++t) {
#pragma GCC unroll 2
      for (int ch = 0; ch < NCH; ++ch) s16NewSamples[blk][ch][SB - 1 - t] = pcm[t * NCH + ch];
    }
    pcm += SB * NCH;
  }
}

template <int SB, int NCH>
void analysis(SBC_ENC_PARAMS* p) {
  const int nblk = p->s16NumOfBlocks;
  const int slack = EncMaxShiftCounter;
  const int ch_len = slack + 10 * SB;
  gather<SB, NCH>(p->ps16NextPcmBuffer, nblk);
  for (int blk = 0; blk < nblk; ++blk) {
    const int start = slack - ShiftCounter;
#pragma GCC unroll 2
    for (int ch = 0; ch < NCH; ++ch) {
      int16_t* x = s16X + ch * ch_len + start;
      std::memcpy(x, s16NewSamples[blk][ch], sizeof(int16_t) * SB);
      window<SB>(x, s32DCTY);
      if constexpr (SB == 8) {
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

void SbcAnalysisFilter8(SBC_ENC_PARAMS* p) {
  if (p->s16NumOfChannels == 1) {
    analysis<8, 1>(p);
  } else {
    analysis<8, 2>(p);
  }
}
void SbcAnalysisFilter4(SBC_ENC_PARAMS* p) {
  if (p->s16NumOfChannels == 1) {
    analysis<4, 1>(p);
  } else {
    analysis<4, 2>(p);
  }
}
