// A2DP codec information elements and the SBC media payload header.
#include "codec/sbc/a2d_api.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

using Elem = std::array<uint8_t, 7>;

// Pins down exact bytes and status codes for the builders and parsers of three codec elements and
// for the one-byte SBC payload header. Builders get a record and must produce a given byte array;
// parsers take such arrays back, once as a configuration (FALSE) and once as a capability (TRUE),
// where the rules on single bits are dropped. The element tests keep their records and buffers
// local and share just this legal SBC configuration. The trace test is different: it changes state
// that lives on between calls, so it starts and ends with A2D_Init.
constexpr tA2D_SBC_INFO kCfg{A2D_SBC_IE_SAMP_FREQ_44,
                             A2D_SBC_IE_CH_MD_JOINT,
                             A2D_SBC_IE_BLOCKS_16,
                             A2D_SBC_IE_SUBBAND_8,
                             A2D_SBC_IE_ALLOC_MD_L,
                             53,
                             2};

// Compares object bytes instead of naming fields, so a difference in any field shows. This relies
// on the record having no padding with indeterminate content.
bool same(const tA2D_SBC_INFO& a, const tA2D_SBC_INFO& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(A2dBitsSet, CountsNoneOneOrSeveral) {
  EXPECT_EQ(A2D_BitsSet(0x00), 0);
  EXPECT_EQ(A2D_BitsSet(0x20), 1);
  EXPECT_EQ(A2D_BitsSet(0x80), 1);
  EXPECT_EQ(A2D_BitsSet(0x30), 2);
  // The count saturates at 2: eight set bits give the same answer as the two in 0x30. Read the
  // result as none, exactly one, or several.
  EXPECT_EQ(A2D_BitsSet(0xFF), 2);
}

TEST(A2dTrace, LevelIsSetUnless0xFFAndInitRestoresTwo) {
  A2D_Init();
  // 0xFF acts as a query: it returns the current level and stores nothing, which is why the same
  // call still gives 5 after 5 has been set.
  EXPECT_EQ(A2D_SetTraceLevel(0xFF), 2);
  EXPECT_EQ(A2D_SetTraceLevel(5), 5);
  EXPECT_EQ(A2D_SetTraceLevel(0xFF), 5);
  A2D_Init();
  EXPECT_EQ(A2D_SetTraceLevel(0xFF), 2);
  EXPECT_EQ(a2d_avdt_sdp_ver(), 0x0102);
  a2d_set_avdt_sdp_ver(0x0103);
  EXPECT_EQ(a2d_avdt_sdp_ver(), 0x0103);
  // Init has to undo the version as well as the trace level, so 0x0103 falls back to 0x0102.
  A2D_Init();
  EXPECT_EQ(a2d_avdt_sdp_ver(), 0x0102);
}

TEST(A2dSbcInfo, BuildsTheElementAndRefusesIllegalRecords) {
  Elem e{};
  ASSERT_EQ(A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &kCfg, e.data()), A2D_SUCCESS);
  // The first byte counts the six bytes after itself. Frequency and channel mode share a byte,
  // 0x20 | 0x01 = 0x21, and the next holds 0x10 | 0x04 | 0x01 = 0x15. The bitpools are written
  // minimum first, although the record lists the maximum first.
  EXPECT_EQ(e, (Elem{6, 0, 0, 0x21, 0x15, 2, 53}));

  // A capability: every bit of every field, the widest bitpool range.
  const tA2D_SBC_INFO all{0xF0, 0x0F, 0xF0, 0x0C, 0x03, 250, 2};
  // The media type fills the second byte as passed: 0x10 comes out as 0x10, not shifted.
  ASSERT_EQ(A2D_BldSbcInfo(0x10, &all, e.data()), A2D_SUCCESS);
  EXPECT_EQ(e, (Elem{6, 0x10, 0, 0xFF, 0xFF, 2, 250}));

  struct Case {
    const char* what;
    tA2D_SBC_INFO info;
  };
  // Each record breaks one rule and is otherwise legal, so a refusal can be traced to that rule.
  // The limits are 250 for the maximum bitpool and 2 for the minimum, with the minimum not above
  // the maximum.
  const Case bad[] = {
      {"max bitpool 251", {0x20, 0x01, 0x10, 0x04, 0x01, 251, 2}},
      {"min bitpool 1", {0x20, 0x01, 0x10, 0x04, 0x01, 53, 1}},
      {"min above max", {0x20, 0x01, 0x10, 0x04, 0x01, 20, 30}},
      {"sampling frequency bit 0x08", {0x28, 0x01, 0x10, 0x04, 0x01, 53, 2}},
      {"channel mode bit 0x10", {0x20, 0x11, 0x10, 0x04, 0x01, 53, 2}},
      {"block length bit 0x01", {0x20, 0x01, 0x11, 0x04, 0x01, 53, 2}},
      {"subbands bit 0x01", {0x20, 0x01, 0x10, 0x05, 0x01, 53, 2}},
      {"allocation bit 0x04", {0x20, 0x01, 0x10, 0x04, 0x05, 53, 2}},
  };
  for (const Case& c : bad) {
    Elem out;
    // A written element would begin with 6, so a surviving 0xEE shows that validation comes before
    // the first store.
    out.fill(0xEE);
    EXPECT_EQ(A2D_BldSbcInfo(0, &c.info, out.data()), A2D_INVALID_PARAMS) << c.what;
    EXPECT_EQ(out[0], 0xEE) << c.what << ": nothing may be written";
  }
  EXPECT_EQ(A2D_BldSbcInfo(0, nullptr, e.data()), A2D_INVALID_PARAMS);
  EXPECT_EQ(A2D_BldSbcInfo(0, &kCfg, nullptr), A2D_INVALID_PARAMS);
}

TEST(A2dSbcInfo, ParsesConfigurationsAndCapabilitiesWithTheirErrorPriority) {
  struct Case {
    const char* what;
    Elem e;
    tA2D_STATUS cfg;   // parsed as a configuration
    tA2D_STATUS caps;  // parsed as a capability
  };
  // A configuration needs exactly one bit in each field; none is as wrong as two. A capability may
  // have any bits, even no allocation bit (0x14), but the bitpool limits still hold. Where several
  // fields are wrong, allocation is reported first: 0x31 with 0x17 has two frequency bits and two
  // allocation bits, and yields A2D_BAD_ALLOC_MTHD.
  const Case cases[] = {
      {"valid configuration", {6, 0, 0, 0x21, 0x15, 2, 53}, A2D_SUCCESS, A2D_SUCCESS},
      {"bitpool 2..250", {6, 0, 0, 0x21, 0x15, 2, 250}, A2D_SUCCESS, A2D_SUCCESS},
      {"allocation and frequency with two bits", {6, 0, 0, 0x31, 0x17, 2, 53}, A2D_BAD_ALLOC_MTHD, A2D_SUCCESS},
      {"no allocation bit", {6, 0, 0, 0x21, 0x14, 2, 53}, A2D_BAD_ALLOC_MTHD, A2D_SUCCESS},
      {"two subband bits", {6, 0, 0, 0x21, 0x1D, 2, 53}, A2D_BAD_SUBBANDS, A2D_SUCCESS},
      {"two block lengths", {6, 0, 0, 0x21, 0x35, 2, 53}, A2D_BAD_BLOCK_LEN, A2D_SUCCESS},
      {"no channel mode", {6, 0, 0, 0x20, 0x15, 2, 53}, A2D_BAD_CH_MODE, A2D_SUCCESS},
      {"two frequencies", {6, 0, 0, 0x61, 0x15, 2, 53}, A2D_BAD_SAMP_FREQ, A2D_SUCCESS},
      {"max bitpool 251", {6, 0, 0, 0x21, 0x15, 2, 251}, A2D_BAD_MAX_BITPOOL, A2D_BAD_MAX_BITPOOL},
      {"max below min", {6, 0, 0, 0x21, 0x15, 40, 30}, A2D_BAD_MAX_BITPOOL, A2D_BAD_MAX_BITPOOL},
      {"min bitpool 1", {6, 0, 0, 0x21, 0x15, 1, 53}, A2D_BAD_MIN_BITPOOL, A2D_BAD_MIN_BITPOOL},
      {"bit fields outrank the bitpool", {6, 0, 0, 0x21, 0x14, 1, 53}, A2D_BAD_ALLOC_MTHD, A2D_BAD_MIN_BITPOOL},
      {"every capability bit", {6, 0, 0, 0xFF, 0xFF, 2, 53}, A2D_BAD_ALLOC_MTHD, A2D_SUCCESS},
  };
  for (const Case& c : cases) {
    tA2D_SBC_INFO info{};
    EXPECT_EQ(A2D_ParsSbcInfo(&info, c.e.data(), FALSE), c.cfg) << c.what;
    // The configuration call goes through the pointer overload and this one through the span
    // overload, so the table exercises both.
    EXPECT_EQ(A2D_ParsSbcInfo(&info, std::span<const uint8_t>(c.e), TRUE), c.caps) << c.what;
    // All seven fields are filled whatever the verdict.
    EXPECT_EQ(info.samp_freq, c.e[3] & 0xF0);
    EXPECT_EQ(info.ch_mode, c.e[3] & 0x0F);
    EXPECT_EQ(info.block_len, c.e[4] & 0xF0);
    // The second packed byte splits three ways. For 0x1D that gives block length 0x10, subbands
    // 0x0C and allocation 0x01, with the bits left in place, not shifted down.
    EXPECT_EQ(info.num_subbands, c.e[4] & 0x0C);
    EXPECT_EQ(info.alloc_mthd, c.e[4] & 0x03);
    EXPECT_EQ(info.min_bitpool, c.e[5]);
    EXPECT_EQ(info.max_bitpool, c.e[6]);
  }
}

TEST(A2dSbcInfo, MalformedElementsAreWrongCodecAndLeaveTheRecordUntouched) {
  struct Case {
    const char* what;
    std::vector<uint8_t> e;
  };
  // The first row supplies all nine bytes its length byte promises, so only the value 8 can be the
  // reason for refusal. In the fifth row the length byte is right but six bytes are present where
  // seven are needed.
  const Case cases[] = {
      {"length byte 8", {8, 0, 0, 0x21, 0x15, 2, 53, 0, 0}},
      {"length byte 5", {5, 0, 0, 0x21, 0x15, 2}},
      {"MPEG-1,2 codec type", {6, 0, 1, 0x21, 0x15, 2, 53}},
      {"AAC codec type", {6, 0, 2, 0x21, 0x15, 2, 53}},
      {"shorter than announced", {6, 0, 0, 0x21, 0x15, 2}},
      {"length byte only", {6}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    tA2D_SBC_INFO info = kCfg;
    const uint8_t dummy = 0;
    // An empty vector may hand out a null pointer. A real address with size 0 makes sure that the
    // length check is tested and not the handling of null.
    std::span<const uint8_t> view = c.e.empty() ? std::span<const uint8_t>(&dummy, 0) : std::span<const uint8_t>(c.e);
    EXPECT_EQ(A2D_ParsSbcInfo(&info, view, FALSE), A2D_WRONG_CODEC) << c.what;
    EXPECT_EQ(A2D_ParsSbcInfo(&info, view, TRUE), A2D_WRONG_CODEC) << c.what;
    EXPECT_TRUE(same(info, kCfg)) << c.what;
  }
  // The pointer overload receives no size, so the length byte is all it can go by. It must refuse
  // 8 without reading beyond these seven bytes.
  const Elem e{8, 0, 0, 0x21, 0x15, 2, 53};
  tA2D_SBC_INFO info = kCfg;
  EXPECT_EQ(A2D_ParsSbcInfo(&info, e.data(), FALSE), A2D_WRONG_CODEC);
  EXPECT_TRUE(same(info, kCfg));
  // A null record or element is a caller error and gets its own status, distinct from a malformed
  // element.
  EXPECT_EQ(A2D_ParsSbcInfo(nullptr, e.data(), FALSE), A2D_INVALID_PARAMS);
  EXPECT_EQ(A2D_ParsSbcInfo(&info, static_cast<const uint8_t*>(nullptr), FALSE), A2D_INVALID_PARAMS);
}

TEST(A2dSbcInfo, EveryLegalConfigurationRoundTrips) {
  for (uint8_t f : {0x80, 0x40, 0x20, 0x10}) {
    for (uint8_t m : {0x08, 0x04, 0x02, 0x01}) {
      for (uint8_t b : {0x80, 0x40, 0x20, 0x10}) {
        for (uint8_t s : {0x08, 0x04}) {
          for (uint8_t a : {0x02, 0x01}) {
            // One bit per field gives 4 x 4 x 4 x 2 x 2 = 256 configurations, each with the
            // bitpool range at its limits, 2 and 250.
            const tA2D_SBC_INFO in{f, m, b, s, a, 250, 2};
            Elem e{};
            ASSERT_EQ(A2D_BldSbcInfo(0, &in, e.data()), A2D_SUCCESS);
            tA2D_SBC_INFO out{};
            ASSERT_EQ(A2D_ParsSbcInfo(&out, e.data(), FALSE), A2D_SUCCESS);
            EXPECT_TRUE(same(in, out));
          }
        }
      }
    }
  }
}

TEST(A2dM12Info, BuildsParsesAndRanksErrors) {
  const tA2D_M12_INFO in{0x20, 1, 0x01, 1, 0x02, 1, 0x0100};
  Elem e{};
  ASSERT_EQ(A2D_BldM12Info(0, &in, e.data()), A2D_SUCCESS);
  // The three flags add 0x10, 0x40 and 0x80 to the bytes they share: 0x20 | 0x10 | 0x01 = 0x31 and
  // 0x40 | 0x02 = 0x42. The bit rate 0x0100 is stored high byte first, so its 0x01 joins the flag
  // as 0x81.
  EXPECT_EQ(e, (Elem{6, 0, 1, 0x31, 0x42, 0x81, 0x00}));
  tA2D_M12_INFO out{};
  ASSERT_EQ(A2D_ParsM12Info(&out, e.data(), FALSE), A2D_SUCCESS);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);

  const tA2D_M12_INFO bad[] = {
      {0x21, 0, 0x01, 0, 0x02, 0, 1},       // layer bit outside 0xE0
      {0x20, 0, 0x11, 0, 0x02, 0, 1},       // channel mode outside 0x0F
      {0x20, 0, 0x01, 0, 0x42, 0, 1},       // frequency outside 0x3F
      {0x20, 0, 0x01, 0, 0x02, 0, 0x8000},  // bit rate bit 15
  };
  for (const auto& b : bad) EXPECT_EQ(A2D_BldM12Info(0, &b, e.data()), A2D_INVALID_PARAMS);

  struct Case {
    Elem e;
    tA2D_STATUS cfg;
  };
  // The top bit of the sixth byte is a flag and must not count towards the rate: 0x81, 0x01 is
  // rate 0x0101, while 0x80, 0x00 is rate 0.
  const Case cases[] = {
      {{6, 0, 1, 0x31, 0x42, 0x81, 0x01}, A2D_BAD_BIT_RATE},  // two bit-rate bits over both bytes
      {{6, 0, 1, 0x31, 0x42, 0x80, 0x00}, A2D_BAD_BIT_RATE},  // none
      {{6, 0, 1, 0x31, 0x43, 0x01, 0x00}, A2D_BAD_SAMP_FREQ},
      {{6, 0, 1, 0x33, 0x42, 0x00, 0x80}, A2D_BAD_CH_MODE},
      {{6, 0, 1, 0x61, 0x02, 0x00, 0x80}, A2D_BAD_LAYER},
      {{6, 0, 1, 0xE3, 0x03, 0x00, 0x00}, A2D_BAD_BIT_RATE},  // priority: bit rate first
  };
  for (const Case& c : cases) {
    EXPECT_EQ(A2D_ParsM12Info(&out, c.e.data(), FALSE), c.cfg);
    EXPECT_EQ(A2D_ParsM12Info(&out, c.e.data(), TRUE), A2D_SUCCESS);
  }
  const Elem sbc{6, 0, 0, 0x31, 0x42, 0x81, 0x00};
  EXPECT_EQ(A2D_ParsM12Info(&out, sbc.data(), TRUE), A2D_WRONG_CODEC);
  // This element also has the wrong codec type, so the result shows that the null check comes
  // first.
  EXPECT_EQ(A2D_ParsM12Info(nullptr, sbc.data(), TRUE), A2D_INVALID_PARAMS);
}

TEST(A2dM24Info, BuildsParsesAndRanksErrors) {
  using Elem9 = std::array<uint8_t, 9>;
  const tA2D_M24_INFO in{0x80, 0x0100, 0x04, 1, 0x01F400};
  Elem9 e{};
  ASSERT_EQ(A2D_BldM24Info(0, &in, e.data()), A2D_SUCCESS);
  // The frequency straddles two bytes: 0x0100 puts 0x01 in the fifth, and its low bits share the
  // sixth with the channels, 0x04. The rate 0x01F400 takes three bytes, with the flag as the top
  // bit of the first: 0x80 | 0x01 = 0x81.
  EXPECT_EQ(e, (Elem9{8, 0, 2, 0x80, 0x01, 0x04, 0x81, 0xF4, 0x00}));
  tA2D_M24_INFO out{};
  ASSERT_EQ(A2D_ParsM24Info(&out, e.data(), FALSE), A2D_SUCCESS);
  // Compared field by field, so padding between fields of different sizes cannot affect the
  // result.
  EXPECT_EQ(out.obj_type, in.obj_type);
  EXPECT_EQ(out.samp_freq, in.samp_freq);
  EXPECT_EQ(out.chnl, in.chnl);
  EXPECT_EQ(out.vbr, in.vbr);
  EXPECT_EQ(out.bitrate, in.bitrate);

  const tA2D_M24_INFO bad[] = {
      {0x81, 0x0100, 0x04, 0, 1},         // object type outside 0xF0
      {0x80, 0x0101, 0x04, 0, 1},         // frequency outside 0xFFF0
      {0x80, 0x0100, 0x05, 0, 1},         // channels outside 0x0C
      {0x80, 0x0100, 0x04, 0, 0x800000},  // bit rate over 23 bits
  };
  for (const auto& b : bad) EXPECT_EQ(A2D_BldM24Info(0, &b, e.data()), A2D_INVALID_PARAMS);

  struct Case {
    Elem9 e;
    tA2D_STATUS cfg;
  };
  // In the third row 0x01, 0x14 means frequency 0x0110 plus channel 0x04, so the bits must be
  // counted across both bytes. In the last row 0x84 supplies one valid frequency bit, 0x80,
  // leaving the object type as the sole fault.
  const Case cases[] = {
      {{8, 0, 2, 0xC0, 0x03, 0x0C, 0x00, 0x00, 0x00}, A2D_BAD_BIT_RATE},  // rate 0 outranks everything
      {{8, 0, 2, 0x80, 0x01, 0x0C, 0x00, 0x00, 0x01}, A2D_BAD_CHANNEL},
      {{8, 0, 2, 0x80, 0x01, 0x14, 0x00, 0x00, 0x01}, A2D_BAD_SAMP_FREQ},  // one bit in each byte
      {{8, 0, 2, 0x80, 0x00, 0x04, 0x00, 0x00, 0x01}, A2D_BAD_SAMP_FREQ},  // none
      {{8, 0, 2, 0xC0, 0x00, 0x84, 0x00, 0x00, 0x01}, A2D_BAD_OBJ_TYPE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(A2D_ParsM24Info(&out, c.e.data(), FALSE), c.cfg);
    EXPECT_EQ(A2D_ParsM24Info(&out, c.e.data(), TRUE), A2D_SUCCESS);
  }
  const Elem9 short_len{6, 0, 2, 0x80, 0x01, 0x04, 0x81, 0xF4, 0x00};
  EXPECT_EQ(A2D_ParsM24Info(&out, short_len.data(), TRUE), A2D_WRONG_CODEC);
  // The length byte is correct here, but the view ends one byte short of the nine required.
  EXPECT_EQ(A2D_ParsM24Info(&out, std::span<const uint8_t>(e.data(), 8), TRUE), A2D_WRONG_CODEC);
}

TEST(A2dPayloadHeader, BuildsAndParsesTheOneByteHeader) {
  uint8_t h = 0;
  A2D_BldSbcMplHdr(&h, TRUE, TRUE, TRUE, 5);
  EXPECT_EQ(h, 0xE5);
  A2D_BldSbcMplHdr(&h, FALSE, FALSE, FALSE, 20);
  // The frame count has four bits, so 20 is stored as 20 & 0x0F = 4 and does not spill into the
  // flags.
  EXPECT_EQ(h, 0x04);
  A2D_BldSbcMplHdr(&h, TRUE, FALSE, TRUE, 15);
  EXPECT_EQ(h, 0xAF);
  A2D_BldSbcMplHdr(nullptr, TRUE, TRUE, TRUE, 1);  // nothing to write to

  // 9 and 99 cannot come out of a parse, which yields TRUE, FALSE or a count up to 15, so an
  // output left alone is recognisable.
  BOOLEAN f = 9, s = 9, l = 9;
  uint8_t n = 99;
  const uint8_t in = 0xDA;  // fragmented, start, bit 4 reserved, 10
  A2D_ParsSbcMplHdr(&in, &f, &s, &l, &n);
  EXPECT_EQ(f, TRUE);
  EXPECT_EQ(s, TRUE);
  EXPECT_EQ(l, FALSE);
  EXPECT_EQ(n, 10);
  f = s = l = 9;
  n = 99;
  A2D_ParsSbcMplHdr(&in, &f, &s, nullptr, &n);  // one output missing: nothing is read
  EXPECT_EQ(f, 9);
  EXPECT_EQ(n, 99);
  A2D_ParsSbcMplHdr(nullptr, &f, &s, &l, &n);
  EXPECT_EQ(n, 99);
}

}  // namespace
