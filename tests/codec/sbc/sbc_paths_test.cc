// The encoder's loops (portable, SSE2, AVX2) against each other, each run
// wherever this build and processor can: SSE2 and AVX2 frames are equal bit
// for bit; the portable loops give the same scale factors, joint coding and
// packed frames from the same subband samples, and subband samples within one
// unit of the SIMD analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/sbc/sbc_enc_int.h"
#include "codec/sbc/sbc_encoder.h"
#include "tests/codec/sbc/sbc_golden.h"

namespace {

const char* path_name(SbcEncPath p) {
  switch (p) {
    case SBC_PATH_PORTABLE:
      return "Portable";
    case SBC_PATH_SSE2:
      return "Sse2";
    case SBC_PATH_AVX2:
      return "Avx2";
  }
  return "?";
}

uint32_t next(uint32_t* seed) {
  *seed = *seed * 1664525u + 1013904223u;
  return *seed;
}

// Noise with loud stretches, runs at the rails and identical channels, so
// that joint coding, scale factor 15 and every bit count occur.
std::vector<int16_t> test_pcm(size_t n, int nch, uint32_t seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t frame = i / 512;
    int32_t s = static_cast<int32_t>(next(&seed)) >> 16;
    if (frame % 4 == 1) s >>= 6;  // quiet
    if (frame % 4 == 3) s = s < 0 ? -32768 : 32767;
    v[i] = static_cast<int16_t>(s);
    if (nch == 2 && frame % 4 == 2 && i % 2 == 1) v[i] = v[i - 1];
  }
  return v;
}

SBC_ENC_PARAMS make(int16_t mode, int16_t sb, int16_t blk, int16_t alloc, uint16_t bitpool) {
  SBC_ENC_PARAMS p = sbc_test::init_params(SBC_sf48000, mode, sb, blk, alloc, 229);
  p.u16BitPool = bitpool;
  return p;
}

class SbcPath : public testing::TestWithParam<SbcEncPath> {
 protected:
  void SetUp() override {
    saved_ = SbcEncCurrentPath();
    if (!SbcEncSelectPath(GetParam())) GTEST_SKIP() << path_name(GetParam()) << " not available here";
  }
  void TearDown() override { SbcEncSelectPath(saved_); }
  SbcEncPath saved_ = SBC_PATH_PORTABLE;
};

struct Config {
  int16_t mode, sb, blk, alloc;
  uint16_t bitpool;
};

// Every mode, subband count and block count; bitpools up to the mode's
// maximum, so that blocks of more than 64 bits take the other packers.
std::vector<Config> configs() {
  std::vector<Config> v;
  for (int16_t mode = SBC_MONO; mode <= SBC_JOINT_STEREO; ++mode) {
    for (int16_t sb : {int16_t{4}, int16_t{8}}) {
      for (int16_t blk : {int16_t{4}, int16_t{8}, int16_t{12}, int16_t{16}}) {
        const bool stereo = mode == SBC_STEREO || mode == SBC_JOINT_STEREO;
        const int max = stereo ? (sb == 8 ? 255 : 128) : 16 * sb;
        for (int bp : {2, 19, 35, 53, 64, 90, max}) {
          if (bp > max) continue;
          v.push_back({mode, sb, blk, static_cast<int16_t>((bp / 2 + blk) % 2), static_cast<uint16_t>(bp)});
        }
      }
    }
  }
  return v;
}

std::vector<uint8_t> encode(const Config& c, const std::vector<int16_t>& pcm, int frames) {
  SBC_ENC_PARAMS p = make(c.mode, c.sb, c.blk, c.alloc, c.bitpool);
  std::vector<uint8_t> out(static_cast<size_t>(frames) * SBC_MAX_FRAME_LEN);
  p.ps16PcmBuffer = pcm.data();
  p.pu8Packet = out.data();
  p.u8NumFramesPerCall = static_cast<uint8_t>(frames);
  SBC_Encoder(&p);
  out.resize(static_cast<size_t>(p.pu8NextPacket - out.data()));
  return out;
}

// SSE2 and AVX2 run the same arithmetic: whole frames are identical.
TEST_P(SbcPath, FramesEqualTheSse2LoopsBitForBit) {
  if (GetParam() == SBC_PATH_PORTABLE) GTEST_SKIP() << "compared by the tests below";
  ASSERT_TRUE(SbcEncPathAvailable(SBC_PATH_SSE2));
  constexpr int kFrames = 12;
  for (const Config& c : configs()) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " sb " << c.sb << " blk " << c.blk << " bitpool "
                                    << c.bitpool);
    const int nch = c.mode == SBC_MONO ? 1 : 2;
    const std::vector<int16_t> pcm = test_pcm(static_cast<size_t>(kFrames) * c.blk * c.sb * nch, nch, c.bitpool);
    SbcEncSelectPath(SBC_PATH_SSE2);
    const std::vector<uint8_t> want = encode(c, pcm, kFrames);
    SbcEncSelectPath(GetParam());
    const std::vector<uint8_t> got = encode(c, pcm, kFrames);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size()));
  }
}

// The analysis of every path against the portable 64-bit modulation.
TEST_P(SbcPath, SubbandSamplesWithinOneUnitOfThePortableLoops) {
  for (int16_t mode : {SBC_MONO, SBC_STEREO}) {
    for (int16_t sb : {int16_t{4}, int16_t{8}}) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << " sb " << sb);
      const int nch = mode == SBC_MONO ? 1 : 2;
      constexpr int kFrames = 9;  // several bulk copies of the history
      const std::vector<int16_t> pcm = test_pcm(static_cast<size_t>(kFrames) * 16 * sb * nch, nch, 5);
      SBC_ENC_PARAMS ref = make(mode, sb, 16, SBC_LOUDNESS, 35);
      std::vector<int32_t> want;
      SbcEncSelectPath(SBC_PATH_PORTABLE);
      ref.ps16NextPcmBuffer = pcm.data();
      for (int f = 0; f < kFrames; ++f) {
        sb == 8 ? SbcAnalysisFilter8(&ref) : SbcAnalysisFilter4(&ref);
        want.insert(want.end(), &ref.s32SbBuffer[0][0][0], &ref.s32SbBuffer[0][0][0] + 16 * 16);
      }
      SbcEncSelectPath(GetParam());
      SBC_ENC_PARAMS p = make(mode, sb, 16, SBC_LOUDNESS, 35);
      p.ps16NextPcmBuffer = pcm.data();
      int worst = 0;
      for (int f = 0; f < kFrames; ++f) {
        sb == 8 ? SbcAnalysisFilter8(&p) : SbcAnalysisFilter4(&p);
        for (int i = 0; i < 16 * 16; ++i) {
          const int d = std::abs(want[static_cast<size_t>(f) * 256 + i] - (&p.s32SbBuffer[0][0][0])[i]);
          worst = std::max(worst, d);
        }
      }
      EXPECT_LE(worst, 1);
      EXPECT_EQ(p.ps16NextPcmBuffer, pcm.data() + pcm.size());
    }
  }
}

// From the same subband samples, every path's scale factors, joint coding
// and packed frame equal the portable loops' bit for bit.
TEST_P(SbcPath, ScaleFactorsJointCodingAndPackingEqualThePortableLoops) {
  uint32_t seed = 77;
  for (const Config& c : configs()) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " sb " << c.sb << " blk " << c.blk << " bitpool "
                                    << c.bitpool);
    for (int round = 0; round < 3; ++round) {
      SBC_ENC_PARAMS base = make(c.mode, c.sb, c.blk, c.alloc, c.bitpool);
      const int nch = base.s16NumOfChannels;
      // Odd and negative values (the halving's rounding), values past 2^30
      // (scale factor 15 and the clamp), near-equal channels (joined).
      for (int blk = 0; blk < c.blk; ++blk) {
        for (int ch = 0; ch < nch; ++ch) {
          for (int sb = 0; sb < c.sb; ++sb) {
            const int shift = round == 2 ? 0 : static_cast<int>(next(&seed) % 28) + 3;
            int32_t v = static_cast<int32_t>(next(&seed)) >> shift;
            if (ch == 1 && sb % 3 == 0) v = base.s32SbBuffer[blk][0][sb] + static_cast<int32_t>(next(&seed) % 5) - 2;
            base.s32SbBuffer[blk][ch][sb] = v;
          }
        }
      }
      auto run = [&](SbcEncPath path, SBC_ENC_PARAMS* p, uint8_t* frame) {
        SbcEncSelectPath(path);
        *p = base;
        sbc_enc_scale_factors(p);
        if (c.mode == SBC_JOINT_STEREO) {
          sbc_enc_joint_stereo(p);
        } else {
          for (auto& j : p->as16Join) j = 0;
        }
        if (c.mode == SBC_STEREO || c.mode == SBC_JOINT_STEREO) {
          sbc_enc_bit_alloc_ste(p);
        } else {
          sbc_enc_bit_alloc_mono(p);
        }
        p->pu8NextPacket = frame;
        EncPacking(p);
      };
      SBC_ENC_PARAMS want, got;
      uint8_t want_frame[SBC_MAX_FRAME_LEN], got_frame[SBC_MAX_FRAME_LEN];
      run(SBC_PATH_PORTABLE, &want, want_frame);
      run(GetParam(), &got, got_frame);
      ASSERT_EQ(0, std::memcmp(want.as16ScaleFactor, got.as16ScaleFactor, sizeof want.as16ScaleFactor));
      ASSERT_EQ(0, std::memcmp(want.as16Join, got.as16Join, sizeof want.as16Join));
      ASSERT_EQ(want.s16MaxScaleFactor, got.s16MaxScaleFactor);
      ASSERT_EQ(0, std::memcmp(want.s32SbBuffer, got.s32SbBuffer, sizeof want.s32SbBuffer));
      ASSERT_EQ(want.u16PacketLength, got.u16PacketLength);
      ASSERT_EQ(0, std::memcmp(want_frame, got_frame, want.u16PacketLength)) << "round " << round;
    }
  }
}

// The portable loops' frames of a fixed clip; sbc_no_simd_test.cc expects the
// same from a SBC_ENC_NO_SIMD build, and every path gives them too when the
// analysis happens to agree (not required: compared within one unit above).
TEST_P(SbcPath, PortableFramesOfTheGoldenClip) {
  if (GetParam() != SBC_PATH_PORTABLE) GTEST_SKIP() << "the portable loops only";
  EXPECT_EQ(sbc_test::golden_clip_hash(), 0xC820EC77B8905CCAull);
}

INSTANTIATE_TEST_SUITE_P(EveryLoop, SbcPath, testing::Values(SBC_PATH_PORTABLE, SBC_PATH_SSE2, SBC_PATH_AVX2),
                         [](const testing::TestParamInfo<SbcEncPath>& i) { return std::string(path_name(i.param)); });

TEST(SbcPathSelection, TheBestAvailableLoopIsChosenAndUnavailableOnesRefused) {
  const SbcEncPath start = SbcEncCurrentPath();
  EXPECT_TRUE(SbcEncPathAvailable(SBC_PATH_PORTABLE));
  EXPECT_TRUE(SbcEncPathAvailable(start));
#if SBC_ENC_HAVE_AVX2
  EXPECT_EQ(start, __builtin_cpu_supports("avx2") ? SBC_PATH_AVX2 : SBC_PATH_SSE2);
#elif SBC_ENC_USE_SSE2
  EXPECT_EQ(start, SBC_PATH_SSE2);
#else
  EXPECT_EQ(start, SBC_PATH_PORTABLE);
  EXPECT_FALSE(SbcEncSelectPath(SBC_PATH_SSE2));
  EXPECT_EQ(SbcEncCurrentPath(), SBC_PATH_PORTABLE);
#endif
  EXPECT_FALSE(SbcEncSelectPath(static_cast<SbcEncPath>(7)));
  EXPECT_EQ(SbcEncCurrentPath(), start);
}

}  // namespace
