// SBC encoder: bitpool derivation, frame layout, analysis accuracy and the
// bit allocation's edge cases. Decoding by a real decoder is in
// sbc_decoder_peer_test.cc.
#include "codec/sbc/sbc_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec/sbc/sbc_enc_int.h"
#include "tests/codec/sbc/sbc_params.h"

namespace {

// Drives the encoder through its public calls, and its analysis, scale factor, bit allocation and
// CRC stages one at a time. A test builds an initialised record with make, points it at PCM and an
// output buffer, calls the encoder and reads the results back from the same record. The stage
// tests instead fill the record's fields by hand and compare with a plain reference written in the
// test. The record carries the filter history and the advancing PCM and packet pointers from one
// call to the next, so a comparison of two runs needs a fresh record for each.
constexpr auto make = sbc_test::init_params;

// A linear congruential generator on wrapping unsigned arithmetic, so a seed gives the same
// samples on every run. The upper 16 bits are taken because the low bits of such a generator have
// short periods.
std::vector<int16_t> noise_pcm(size_t n, uint32_t seed) {
  std::vector<int16_t> v(n);
  for (auto& s : v) {
    seed = seed * 1103515245u + 12345u;
    s = static_cast<int16_t>(seed >> 16);
  }
  return v;
}

TEST(SbcEncoderInit, DerivesBitpoolChannelsAndHeader) {
  // The expected header byte packs frequency (2 bits), blocks (2), mode (2), allocation (1) and
  // subbands (1), highest first: 44.1 kHz, 16 blocks, joint stereo, loudness and 8 subbands give
  // 10 11 11 0 1, or 0xBD. The bitpool is the largest whose frames fit the rate: mono at 19 takes
  // 4 + 4 + 16 * 19 / 8 = 46 bytes, about 127 kbit/s, while 20 would take 48 bytes and about 132,
  // above the 128 asked for.
  struct Case {
    int16_t freq, mode, sb, blk, alloc;
    uint16_t rate;
    uint16_t bitpool;
    int16_t channels;
    uint16_t header;
  };
  const Case cases[] = {
      // 83-byte frames at 228 kbit/s, not above 229: bitpool stays 35.
      {SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229, 35, 2, 0xBD},
      // Stereo has no join bits: 41 - 96 / 16 = 35, 82-byte frames at 226 kbit/s.
      {SBC_sf44100, SBC_STEREO, 8, 16, SBC_LOUDNESS, 229, 35, 2, 0xB9},
      // Too low a rate: the formula goes negative, bitpool 0.
      {SBC_sf48000, SBC_JOINT_STEREO, 8, 4, SBC_SNR, 1, 0, 2, 0xCF},
      {SBC_sf16000, SBC_MONO, 4, 4, SBC_LOUDNESS, 1, 0, 1, 0x00},
      // Caps: mono with 4 subbands 64, stereo 128 (4) and 255 (8), dual 16 x subbands.
      {SBC_sf16000, SBC_MONO, 4, 16, SBC_SNR, 60000, 64, 1, 0x32},
      {SBC_sf32000, SBC_STEREO, 4, 8, SBC_LOUDNESS, 60000, 128, 2, 0x58},
      {SBC_sf32000, SBC_JOINT_STEREO, 8, 12, SBC_LOUDNESS, 60000, 255, 2, 0x6D},
      {SBC_sf48000, SBC_DUAL, 8, 8, SBC_SNR, 60000, 128, 2, 0xD7},
      // Mono and dual formula without caps.
      {SBC_sf44100, SBC_MONO, 8, 16, SBC_LOUDNESS, 128, 19, 1, 0xB1},
      {SBC_sf48000, SBC_DUAL, 4, 8, SBC_LOUDNESS, 200, 4, 2, 0xD4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "freq " << c.freq << " mode " << c.mode << " sb " << c.sb << " blk " << c.blk
                                    << " rate " << c.rate);
    SBC_ENC_PARAMS p = make(c.freq, c.mode, c.sb, c.blk, c.alloc, c.rate);
    EXPECT_EQ(p.u16BitPool, c.bitpool);
    EXPECT_EQ(p.s16NumOfChannels, c.channels);
    EXPECT_EQ(p.FrameHeader, c.header);
    EXPECT_EQ(p.u8NumFramesPerCall, 1);
  }
}

TEST(SbcEncoder, FramesPerCallLieBackToBackLikeSingleCalls) {
  const std::vector<int16_t> pcm = noise_pcm(5 * 256, 7);
  // Five frames in one call.
  SBC_ENC_PARAMS p = make(SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229);
  // The 0xEE filler makes a write past the fifth frame visible at byte 5 * 83 = 415.
  std::vector<uint8_t> many(5 * SBC_MAX_FRAME_LEN, 0xEE);
  p.u8NumFramesPerCall = 5;
  p.ps16PcmBuffer = pcm.data();
  p.pu8Packet = many.data();
  SBC_Encoder(&p);
  // The frame count falls back to 1 after a call, so a caller wanting several frames must set it
  // again each time.
  EXPECT_EQ(p.u8NumFramesPerCall, 1);
  // The packet length is that of one frame, not of the whole call: 4 header bytes, 1 of join
  // flags, 8 of scale factors and 16 * 35 / 8 = 70 of samples.
  EXPECT_EQ(p.u16PacketLength, 83);
  EXPECT_EQ(p.pu8NextPacket, many.data() + 5 * 83);
  EXPECT_EQ(p.ps16NextPcmBuffer, pcm.data() + 5 * 256);
  EXPECT_EQ(many[5 * 83], 0xEE);  // nothing past the last frame

  // The same samples one frame per call from a fresh encoder.
  SBC_ENC_PARAMS q = make(SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229);
  std::vector<uint8_t> one(5 * 83);
  // The same record is kept over the five calls because the filter history has to run on from
  // frame to frame; a new one per frame would start from silence and give other bytes. Each frame
  // takes 16 blocks * 8 subbands * 2 channels = 256 samples.
  for (int f = 0; f < 5; ++f) {
    q.ps16PcmBuffer = pcm.data() + f * 256;
    q.pu8Packet = one.data() + f * 83;
    SBC_Encoder(&q);
    ASSERT_EQ(q.u16PacketLength, 83);
  }
  EXPECT_EQ(0, std::memcmp(many.data(), one.data(), one.size()));
  for (int f = 0; f < 5; ++f) {
    EXPECT_EQ(many[f * 83], 0x9C);
    EXPECT_EQ(many[f * 83 + 1], 0xBD);
    EXPECT_EQ(many[f * 83 + 2], 35);
  }
}

// With every scale factor at 0, sum and difference coding can't lower anything, so a tie must
// leave the subband unjoined.
TEST(SbcEncoder, JointStereoSilenceJoinsNothing) {
  const std::vector<int16_t> pcm(256, 0);
  SBC_ENC_PARAMS p = make(SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229);
  uint8_t frame[SBC_MAX_FRAME_LEN];
  p.ps16PcmBuffer = pcm.data();
  p.pu8Packet = frame;
  SBC_Encoder(&p);
  ASSERT_EQ(p.u16PacketLength, 83);
  EXPECT_EQ(frame[4], 0x00);  // join flags
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(p.as16ScaleFactor[i], 0);
    EXPECT_EQ(p.as16Join[i % 8], 0);
  }
  EXPECT_EQ(p.s16MaxScaleFactor, 0);
}

TEST(SbcEncoder, CorrelatedChannelsAreJoinedExceptTheLastSubband) {
  // Identical channels: the difference is 0, so every subband but the last joins.
  std::vector<int16_t> pcm = noise_pcm(256, 3);
  // Samples are interleaved, so the odd entries are the second channel.
  for (size_t i = 0; i < pcm.size(); i += 2) pcm[i + 1] = pcm[i];
  SBC_ENC_PARAMS p = make(SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229);
  uint8_t frame[SBC_MAX_FRAME_LEN];
  p.ps16PcmBuffer = pcm.data();
  p.pu8Packet = frame;
  SBC_Encoder(&p);
  // Join flags run from subband 0 in the top bit, so seven joined subbands and a clear last one
  // read 1111 1110.
  EXPECT_EQ(frame[4], 0xFE);
  // Entries 8 to 14 belong to the second channel, which carries the difference once a subband is
  // joined.
  for (int sb = 0; sb < 7; ++sb) EXPECT_EQ(p.as16ScaleFactor[8 + sb], 0) << sb;
}

TEST(SbcEncoder, RefusesRecordsItCannotEncodeAndClampsTheBitpool) {
  const std::vector<int16_t> pcm = noise_pcm(2 * 16 * 8 * 4, 9);
  uint8_t frame[4 * SBC_MAX_FRAME_LEN];
  // Each entry starts from a valid record and spoils one field after initialisation. The mono and
  // 4-subband values are legal in themselves; they are refused because they no longer agree with
  // what the record was initialised for.
  struct Case {
    const char* what;
    void (*spoil)(SBC_ENC_PARAMS&);
  };
  const Case cases[] = {
      {"subbands 5", [](SBC_ENC_PARAMS& p) { p.s16NumOfSubBands = 5; }},
      {"blocks 20", [](SBC_ENC_PARAMS& p) { p.s16NumOfBlocks = 20; }},
      {"mode 4", [](SBC_ENC_PARAMS& p) { p.s16ChannelMode = 4; }},
      {"mono after a stereo init", [](SBC_ENC_PARAMS& p) { p.s16ChannelMode = SBC_MONO; }},
      {"4 subbands after an 8-subband init", [](SBC_ENC_PARAMS& p) { p.s16NumOfSubBands = 4; }},
      {"no PCM", [](SBC_ENC_PARAMS& p) { p.ps16PcmBuffer = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SBC_ENC_PARAMS p = make(SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 229);
    p.ps16PcmBuffer = pcm.data();
    p.pu8Packet = frame;
    // A count other than 1 shows that a refused call resets it too.
    p.u8NumFramesPerCall = 3;
    c.spoil(p);
    // Refilled for each case, so an untouched first byte proves that this call wrote no frame
    // there.
    std::memset(frame, 0xEE, sizeof frame);
    SBC_Encoder(&p);
    // A length of 0 is how the caller learns of a refusal.
    EXPECT_EQ(p.u16PacketLength, 0);
    EXPECT_EQ(frame[0], 0xEE);
    EXPECT_EQ(p.u8NumFramesPerCall, 1);
  }

  // A bitpool above what the mode can carry is lowered to the mode's maximum.
  SBC_ENC_PARAMS p = make(SBC_sf44100, SBC_MONO, 8, 16, SBC_SNR, 229);
  // Set after initialisation, which would otherwise derive its own value. Mono carries at most 16
  // bits in each of 8 subbands, hence 128.
  p.u16BitPool = 200;
  p.ps16PcmBuffer = pcm.data();
  p.pu8Packet = frame;
  SBC_Encoder(&p);
  EXPECT_EQ(frame[2], 128);
  EXPECT_EQ(p.u16PacketLength, 4 + 4 + 16 * 128 / 8);
}

// Subband samples of the frame syntax's analysis, computed in double from
// the same prototype: our integers must be that value x 2^14.
TEST(SbcAnalysis, MatchesTheDirectFilterbankInBothSizes) {
  // Full-scale noise, and full-scale binary noise (every sample at a rail),
  // which drives the partial sums towards their bounds.
  for (int m : {4, 8}) {
    for (bool rails : {false, true}) {
      for (int nch : {1, 2}) {
        SCOPED_TRACE(testing::Message() << m << " subbands, " << nch << " channels" << (rails ? ", rails" : ""));
        SBC_ENC_PARAMS p =
            make(SBC_sf44100, nch == 1 ? SBC_MONO : SBC_STEREO, static_cast<int16_t>(m), 16, SBC_LOUDNESS, 229);
        const int frames = 6;  // crosses the history's bulk copy several times
        std::vector<int16_t> pcm = noise_pcm(static_cast<size_t>(frames) * 16 * m * nch, 11);
        if (rails) {
          for (auto& v : pcm) v = v < 0 ? -32768 : 32767;
        }
        const int16_t* c = m == 8 ? gas16AnalDCTcoeff8 : gas16AnalDCTcoeff4;
        // The reference history holds the last 10 * m samples per channel, newest first, and
        // starts at zero like that of a fresh encoder.
        std::vector<double> hist[2] = {std::vector<double>(10 * m, 0.0), std::vector<double>(10 * m, 0.0)};
        double worst = 0;
        // The filters are called directly here, and they read from and advance ps16NextPcmBuffer
        // rather than ps16PcmBuffer.
        p.ps16NextPcmBuffer = pcm.data();
        for (int f = 0; f < frames; ++f) {
          // Taken before the filter runs, since the filter moves the pointer on to the next frame.
          const int16_t* frame_pcm = p.ps16NextPcmBuffer;
          if (m == 8) {
            SbcAnalysisFilter8(&p);
          } else {
            SbcAnalysisFilter4(&p);
          }
          for (int blk = 0; blk < 16; ++blk) {
            for (int ch = 0; ch < nch; ++ch) {
              std::vector<double>& x = hist[ch];
              // Shifts the history by one block: m places open at the front and the resize drops
              // the m oldest samples.
              x.insert(x.begin(), m, 0.0);
              x.resize(10 * m);
              for (int t = 0; t < m; ++t) x[m - 1 - t] = frame_pcm[(blk * m + t) * nch + ch];
              double y[16];
              // Windowing folds the 10 * m products into 2 * m sums of five taps spaced 2 * m
              // apart. For m = 4, sum 7 uses taps 7, 15, 23, 31 and 39, the last one in the
              // history.
              for (int i = 0; i < 2 * m; ++i) {
                y[i] = 0;
                for (int j = 0; j < 5; ++j) y[i] += c[i + 2 * m * j] / 32768.0 * x[i + 2 * m * j];
              }
              for (int sb = 0; sb < m; ++sb) {
                double s = 0;
                for (int k = 0; k < 2 * m; ++k) s += std::cos((sb + 0.5) * (k - m / 2) * M_PI / m) * y[k];
                const double got = p.s32SbBuffer[blk][ch][sb] / 16384.0;
                worst = std::max(worst, std::fabs(got - s));
              }
            }
          }
        }
        // Full-scale noise: within 2 units of 16-bit PCM (the Q15 modulation
        // constants drop their fractions); a wrong butterfly is off by thousands.
        EXPECT_LT(worst, 2.0);
      }
    }
  }
}

TEST(SbcBitAlloc, SilentSubbandsGetNoBitsAndTheBitpoolIsSpent) {
  struct Case {
    int16_t mode, sb, alloc;
    uint16_t bitpool;
    // The first channel's factors, then the second's directly behind them at index sb; entries
    // left out are 0.
    int16_t sf[16];
  };
  const Case cases[] = {
      {SBC_MONO, 8, SBC_LOUDNESS, 32, {0, 9, 7, 5, 0, 4, 3, 0}},
      {SBC_MONO, 4, SBC_SNR, 20, {8, 0, 3, 2}},
      {SBC_JOINT_STEREO, 8, SBC_LOUDNESS, 53, {10, 9, 8, 0, 6, 5, 4, 0, 7, 6, 0, 4, 3, 2, 1, 0}},
      {SBC_STEREO, 4, SBC_LOUDNESS, 31, {12, 0, 6, 5, 11, 9, 0, 3}},
      {SBC_DUAL, 8, SBC_SNR, 40, {5, 5, 5, 0, 5, 5, 5, 5, 1, 2, 3, 4, 0, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " sb " << c.sb << " bitpool " << c.bitpool);
    SBC_ENC_PARAMS p = make(SBC_sf44100, c.mode, c.sb, 16, c.alloc, 229);
    p.u16BitPool = c.bitpool;
    const int n = c.sb * p.s16NumOfChannels;
    std::memcpy(p.as16ScaleFactor, c.sf, sizeof(int16_t) * n);
    // Stereo and joint stereo share one bitpool between both channels, while mono and dual spend a
    // full bitpool per channel. This picks both the allocator and how the totals are added up.
    const bool joint_alloc = c.mode == SBC_STEREO || c.mode == SBC_JOINT_STEREO;
    if (joint_alloc) {
      sbc_enc_bit_alloc_ste(&p);
    } else {
      sbc_enc_bit_alloc_mono(&p);
    }
    int total[2] = {0, 0};
    for (int i = 0; i < n; ++i) {
      EXPECT_LE(p.as16Bits[i], 16);
      // Limited to loudness, where a silent subband gets the fixed need -5. Under SNR the need is
      // the scale factor itself, so 0 stays 0.
      if (c.sf[i] == 0 && c.alloc == SBC_LOUDNESS) {
        EXPECT_EQ(p.as16BitNeed[i], -5) << i;
        EXPECT_EQ(p.as16Bits[i], 0) << i;
      }
      total[joint_alloc ? 0 : i / c.sb] += p.as16Bits[i];
    }
    EXPECT_EQ(total[0], c.bitpool);
    if (!joint_alloc && p.s16NumOfChannels == 2) {
      EXPECT_EQ(total[1], c.bitpool);
    }
  }
}

// The result is the smallest k with m <= 2^(15 + k), limited to 15. A value of exactly 2^23 would
// give 8 and one more gives 9; 0x7FFFFFFF lies above 2^30 and is held at 15.
TEST(SbcScaleFactor, IsTheSmallestPowerThatBoundsTheSamples) {
  const struct {
    uint32_t m;
    int16_t k;
  } cases[] = {{0, 0},         {1u << 15, 0},        {(1u << 15) + 1, 1}, {1u << 16, 1}, {(1u << 23) + 1, 9},
               {1u << 29, 14}, {(1u << 29) + 1, 15}, {0x7FFFFFFFu, 15}};
  for (const auto& c : cases) EXPECT_EQ(sbc_enc_scale_factor(c.m), c.k) << c.m;
}

TEST(SbcCrc, MatchesABitwiseCrcOfTheFrameSyntax) {
  // x^8 + x^4 + x^3 + x^2 + 1, initial 0x0F, most significant bit first.
  auto bitwise = [](const std::vector<int>& bits) {
    uint8_t crc = 0x0F;
    for (int b : bits) {
      // The message bit is combined with the bit about to be shifted out, so no zero bits need to
      // be appended at the end.
      const int top = (crc >> 7) ^ b;
      crc = static_cast<uint8_t>(crc << 1);
      if (top) crc ^= 0x1D;
    }
    return crc;
  };
  const uint8_t data[] = {0xBD, 0x23, 0x5A, 0xC3, 0x01, 0xFF, 0x80};
  // Scale factors and the join flags of 4 subbands take 4 bits each, so the covered length can end
  // in mid-byte: 16 header bits, 4 join flags and eight scale factors make 52. A length of 0 must
  // return the initial value.
  for (int nbits : {0, 4, 16, 20, 36, 52, 56}) {
    std::vector<int> bits;
    for (int i = 0; i < nbits; ++i) bits.push_back((data[i / 8] >> (7 - i % 8)) & 1);
    EXPECT_EQ(sbc_enc_crc8(0x0F, data, nbits), bitwise(bits)) << nbits;
  }
}

}  // namespace

namespace {

// The frame syntax's bit allocation written out plainly, as a decoder runs
// it; the encoder's must give the same widths for any scale factors.
void reference_alloc(const int16_t* sf, int nsb, int nch, bool stereo, bool snr, int fs, int bitpool, int16_t* bits) {
  const int16_t* off = nsb == 4 ? sbc_enc_as16Offset4[fs] : sbc_enc_as16Offset8[fs];
  int need[16] = {};  // GCC 12 at -O3 cannot see the loop fills what run() reads
  for (int i = 0; i < nch * nsb; ++i) {
    const int s = sf[i];
    const int l = s - off[i % nsb];
    // Only positive loudness differences are halved: factor 9 with offset 2 gives 7 / 2 = 3, while
    // factor 1 with offset 4 stays at -3.
    need[i] = snr ? s : (s == 0 ? -5 : (l > 0 ? l / 2 : l));
  }
  // Shares one bitpool among count entries from first. The pool must not exceed 16 * count, or the
  // slice loop could never reach it.
  auto run = [&](int first, int count, bool interleave) {
    int max_need = 0;
    for (int i = first; i < first + count; ++i) max_need = std::max(max_need, need[i]);
    int bitcount = 0, slicecount = 0, bitslice = max_need + 1;
    // Lowers the slice until the pool is reached. An entry costs 2 bits when it first appears and
    // 1 for each slice after that, up to 16. Needs 3, 1, 0, 0 with a pool of 6 count 0, 2, 3 and
    // then 6 bits at slice 0. That is an exact fit, so the slice drops to -1 and the widths are 4,
    // 2, 0, 0.
    do {
      bitslice--;
      bitcount += slicecount;
      slicecount = 0;
      for (int i = first; i < first + count; ++i) {
        if (need[i] > bitslice + 1 && need[i] < bitslice + 16) {
          slicecount++;
        } else if (need[i] == bitslice + 1) {
          slicecount += 2;
        }
      }
    } while (bitcount + slicecount < bitpool);
    if (bitcount + slicecount == bitpool) {
      bitcount += slicecount;
      bitslice--;
    }
    for (int i = first; i < first + count; ++i) {
      bits[i] = need[i] < bitslice + 2 ? 0 : static_cast<int16_t>(std::min(need[i] - bitslice, 16));
    }
    std::vector<int> order;
    for (int sb = 0; sb < nsb; ++sb) {
      if (interleave) {
        order.push_back(sb);
        order.push_back(nsb + sb);
      } else {
        order.push_back(first + sb);
      }
    }
    // The last slice would have overshot, so its bits go out in order until the pool is spent: one
    // more for an entry already in use, or two to start one whose need is just below the
    // threshold.
    for (size_t j = 0; j < order.size() && bitcount < bitpool; ++j) {
      const int i = order[j];
      if (bits[i] >= 2 && bits[i] < 16) {
        bits[i]++;
        bitcount++;
      } else if (need[i] == bitslice + 1 && bitpool > bitcount + 1) {
        bits[i] = 2;
        bitcount += 2;
      }
    }
    // Spends what the first pass could not place. Needs 1, 1, 0, 0 with a pool of 3 give the first
    // entry 2 bits; the one left is too few to start the second, so the first ends at 3.
    for (size_t j = 0; j < order.size() && bitcount < bitpool; ++j) {
      const int i = order[j];
      if (bits[i] < 16) {
        bits[i]++;
        bitcount++;
      }
    }
  };
  if (stereo) {
    run(0, 2 * nsb, true);
  } else {
    for (int ch = 0; ch < nch; ++ch) run(ch * nsb, nsb, false);
  }
}

TEST(SbcBitAlloc, MatchesThePlainAllocationForRandomScaleFactors) {
  uint32_t seed = 99;
  // Returns 0 to n - 1 from the upper bits of the state. The seed is fixed, so a failing iteration
  // number can be reproduced.
  auto rnd = [&seed](int n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  for (int iter = 0; iter < 4000; ++iter) {
    const int16_t mode = static_cast<int16_t>(rnd(4));
    const int16_t nsb = rnd(2) ? 8 : 4;
    const int16_t alloc = static_cast<int16_t>(rnd(2));
    const int16_t fs = static_cast<int16_t>(rnd(4));
    SBC_ENC_PARAMS p = make(fs, mode, nsb, 16, alloc, 229);
    const bool stereo = mode == SBC_STEREO || mode == SBC_JOINT_STEREO;
    // The largest pool the mode can carry, drawn inclusively below so that both an empty and a
    // full allocation can occur.
    const int max_bp = stereo ? (nsb == 8 ? 255 : 128) : 16 * nsb;
    p.u16BitPool = static_cast<uint16_t>(rnd(max_bp + 1));
    const int n = nsb * p.s16NumOfChannels;
    // Zeros are drawn more often than other factors, to exercise the silent subband rule.
    for (int i = 0; i < n; ++i) p.as16ScaleFactor[i] = static_cast<int16_t>(rnd(5) == 0 ? 0 : rnd(16));
    int16_t want[16] = {};
    reference_alloc(p.as16ScaleFactor, nsb, p.s16NumOfChannels, stereo, alloc == SBC_SNR, fs, p.u16BitPool, want);
    if (stereo) {
      sbc_enc_bit_alloc_ste(&p);
    } else {
      sbc_enc_bit_alloc_mono(&p);
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(p.as16Bits[i], want[i]) << "iteration " << iter << " mode " << mode << " sb " << nsb << " bitpool "
                                        << p.u16BitPool << " entry " << i;
    }
  }
}

}  // namespace
