// Internals of the SBC encoder, shared by its source files and the tests.
#pragma once

#include <cstdint>

#include "codec/sbc/sbc_encoder.h"

// x86-64 always has SSE2, and AVX2 is used where the processor has it,
// chosen at run time. The portable loops are always built: they are the only
// ones on other targets and in builds defining SBC_ENC_NO_SIMD, and the tests
// select them on x86 too.
#if defined(__SSE2__) && !defined(SBC_ENC_NO_SIMD)
#define SBC_ENC_USE_SSE2 1
#else
#define SBC_ENC_USE_SSE2 0
#endif
#if defined(__x86_64__) && !defined(SBC_ENC_NO_SIMD)
#define SBC_ENC_HAVE_AVX2 1
#else
#define SBC_ENC_HAVE_AVX2 0
#endif

// The loops the encoder runs. SSE2 and AVX2 give the same frames bit for bit;
// the portable loops' subband samples are within one unit of theirs.
enum SbcEncPath : int { SBC_PATH_PORTABLE = 0, SBC_PATH_SSE2 = 1, SBC_PATH_AVX2 = 2 };
// Whether this build on this processor can run the path.
bool SbcEncPathAvailable(SbcEncPath path);
// Selects a path (the best available one is selected at start); false, and
// nothing changes, when it is not available. Only while nothing encodes.
bool SbcEncSelectPath(SbcEncPath path);
SbcEncPath SbcEncCurrentPath();
extern SbcEncPath sbc_enc_path;

// Analysis history: 224 samples for every configuration (448 bytes), each
// channel slack + 10 * subbands samples, newest sample at the lowest address.
constexpr int SBC_HISTORY_LEN = 224;
extern int16_t s32X[SBC_HISTORY_LEN];
extern int16_t* s16X;
extern int16_t ShiftCounter;
extern int16_t EncMaxShiftCounter;
extern int32_t s32DCTY[16];
extern int32_t s32LRSum[SBC_MAX_NUM_OF_BLOCKS];
extern int32_t s32LRDiff[SBC_MAX_NUM_OF_BLOCKS];

// Prototype filters (Q15) and loudness offsets.
extern const int16_t gas16AnalDCTcoeff4[40];
extern const int16_t gas16AnalDCTcoeff8[80];
extern const int16_t sbc_enc_as16Offset4[4][4];
extern const int16_t sbc_enc_as16Offset8[4][8];

void SbcAnalysisInit();
void SbcAnalysisFilter8(SBC_ENC_PARAMS* pstrEncParams);
void SbcAnalysisFilter4(SBC_ENC_PARAMS* pstrEncParams);
// 16 (8) windowed sums in, 8 (4) subband samples out, codec-standard value x 2^14.
void SBC_FastIDCT8(const int32_t* pInVect, int32_t* pOutVect);
void SBC_FastIDCT4(const int32_t* pInVect, int32_t* pOutVect);
// Scale factors of the frame's subband samples; then, for joint stereo, the
// sum/difference coding of the subbands where it needs smaller scale factors.
void sbc_enc_scale_factors(SBC_ENC_PARAMS* pstrEncParams);
void sbc_enc_joint_stereo(SBC_ENC_PARAMS* pstrEncParams);
void sbc_enc_bit_alloc_mono(SBC_ENC_PARAMS* pstrEncParams);
void sbc_enc_bit_alloc_ste(SBC_ENC_PARAMS* pstrEncParams);
void EncPacking(SBC_ENC_PARAMS* pstrEncParams);

// Tables the SIMD loops share: the 8-subband prototype with rows 2p and 2p + 1
// interleaved per partial sum (row 4 paired with 0), and the 8-point
// modulation as 16-bit pmaddwd columns ([column pair][output half][8]).
extern const int16_t (*const sbc_enc_window8_paired)[16][2];
extern const int16_t (*const sbc_enc_idct8_matrix)[2][8];

// Per-lane quantiser set-up of one frame for the AVX2 packer; lane ch * 8 + sb.
struct SbcQuantLanes {
  alignas(32) uint32_t levels[16];  // 2^bits - 1, 0 for a subband without bits
  alignas(32) int32_t offset[16];   // 2^(k+13)
  alignas(32) int32_t vmax[16];     // 2^(k+14): (x >> 2) + offset is clamped to 0..vmax
  // Per 64-bit lane of the packer (of each 8 lanes, the even ones, then the odd):
  alignas(32) uint64_t qshift[16];  // k + 14
  alignas(32) uint64_t place[16];   // left shift of q in the block word
};

#if SBC_ENC_HAVE_AVX2
// AVX2 loops (sbc_enc_avx2.cc, built with -mavx2; called only when the
// processor has AVX2).
void sbc_avx2_analysis8_stereo(SBC_ENC_PARAMS* p);
// OR of |v| - 1 over the blocks per lane ch * 8 + sb.
void sbc_avx2_or_mags(const SBC_ENC_PARAMS* p, uint32_t* mx);
// The same for (L + R) >> 1 and (L - R) >> 1 per subband.
void sbc_avx2_join_mags(const SBC_ENC_PARAMS* p, uint32_t* ms, uint32_t* md);
// Replaces L, R by S, D in the subbands whose mask is -1.
void sbc_avx2_join_apply(SBC_ENC_PARAMS* p, const int32_t* mask);
// Scale factors and the largest one, 8 subbands.
void sbc_avx2_scale_factors8(SBC_ENC_PARAMS* p);
// The joint-stereo decision and coding, 8 subbands.
void sbc_avx2_joint_stereo8(SBC_ENC_PARAMS* p);
// One word per block with all its quantised samples, the first at the top of
// the block's nbits (nbits <= 64).
void sbc_avx2_quantise_blocks(const SBC_ENC_PARAMS* p, const SbcQuantLanes* q, uint64_t* words);
#endif

// CRC-8 of the frame syntax over nbits bits starting at p, most significant first.
uint8_t sbc_enc_crc8(uint8_t crc, const uint8_t* p, int nbits);
// Smallest k in 0..15 with m <= 2^(15+k); 15 when none is.
int16_t sbc_enc_scale_factor(uint32_t m);
