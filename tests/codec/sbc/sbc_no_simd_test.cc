// The encoder built as on a target without SIMD (SBC_ENC_NO_SIMD): this
// program compiles its own copy of the encoder's sources with the definition,
// in place of the stack library's.
#define SBC_ENC_NO_SIMD 1
#include "codec/sbc/sbc_analysis.cc"
#include "codec/sbc/sbc_enc_avx2.cc"
#include "codec/sbc/sbc_enc_bit_alloc.cc"
#include "codec/sbc/sbc_encoder.cc"
#include "codec/sbc/sbc_packing.cc"
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "tests/codec/sbc/sbc_golden.h"

namespace {

TEST(SbcNoSimdBuild, OnlyThePortableLoopsExist) {
  static_assert(!SBC_ENC_USE_SSE2 && !SBC_ENC_HAVE_AVX2);
  EXPECT_EQ(SbcEncCurrentPath(), SBC_PATH_PORTABLE);
  EXPECT_FALSE(SbcEncSelectPath(SBC_PATH_SSE2));
  EXPECT_FALSE(SbcEncSelectPath(SBC_PATH_AVX2));
  EXPECT_EQ(SbcEncCurrentPath(), SBC_PATH_PORTABLE);
}

// The same frames as the portable loops selected at run time in a normal
// build (sbc_paths_test.cc holds them to the same hash).
TEST(SbcNoSimdBuild, FramesEqualThePortableLoopsOfANormalBuild) {
  EXPECT_EQ(sbc_test::golden_clip_hash(), 0xC820EC77B8905CCAull);
}

}  // namespace
