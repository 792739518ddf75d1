// Internals of the SBC encoder, shared by its source files and the tests.
#pragma once

#include <cstdint>

#include "codec/sbc/sbc_encoder.h"

// x86-64 always has SSE2; other targets use the portable loops, as do builds
// defining SBC_ENC_NO_SIMD (to test those loops on x86).
#if defined(__SSE2__) && !defined(SBC_ENC_NO_SIMD)
#define SBC_ENC_USE_SSE2 1
#else
#define SBC_ENC_USE_SSE2 0
#endif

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
void sbc_enc_bit_alloc_mono(SBC_ENC_PARAMS* pstrEncParams);
void sbc_enc_bit_alloc_ste(SBC_ENC_PARAMS* pstrEncParams);
void EncPacking(SBC_ENC_PARAMS* pstrEncParams);

// CRC-8 of the frame syntax over nbits bits starting at p, most significant first.
uint8_t sbc_enc_crc8(uint8_t crc, const uint8_t* p, int nbits);
// Smallest k in 0..15 with m <= 2^(15+k); 15 when none is.
int16_t sbc_enc_scale_factor(uint32_t m);
