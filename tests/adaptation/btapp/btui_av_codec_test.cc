// The audio source path's codec half: PCM buffers through the ring into
// media packets, checked against sbc-tools (sbcinfo parses every frame at the
// configured bitpool, sbcdec decodes them back to the input) and against the
// packet layout the A/V module relies on.
#include "adaptation/btapp/btui_av_codec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codec/sbc/a2d_api.h"
#include "codec/sbc/sbc_encoder.h"
#include "profiles/av/bta_av_co.h"
#include "tests/adaptation/btapp/btui_av_src_rig.h"
#include "tests/codec/sbc/au_file.h"
#include "tests/support/sbc_tools.h"

namespace {

using hvp::test::run_tool;
using hvp::test::sbcinfo_field;

std::vector<uint8_t> sbc_ie(uint8_t min_bp, uint8_t max_bp) {
  std::vector<uint8_t> v(AVDT_CODEC_SIZE);
  EXPECT_EQ(hvp::test::build_sbc_cie(max_bp, min_bp, v.data()), A2D_SUCCESS);
  return v;
}

// 44.1 kHz stereo: a tone per channel and a shared component.
std::vector<int16_t> make_pcm(size_t frames) {
  std::vector<int16_t> pcm(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    const double common = 6000 * std::sin(2 * M_PI * 440 * t);
    pcm[2 * i] = static_cast<int16_t>(common + 3000 * std::sin(2 * M_PI * 1250 * t));
    pcm[2 * i + 1] = static_cast<int16_t>(common + 3000 * std::sin(2 * M_PI * 3100 * t));
  }
  return pcm;
}

class BtuiAvCodec : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GKI_init(); }
  void Open(uint8_t peer_max_bp, uint16_t mtu) {
    const std::vector<uint8_t> peer = sbc_ie(2, peer_max_bp);
    std::memcpy(bta_av_co_cb.sbc_cfg, peer.data(), AVDT_CODEC_SIZE);
    const std::vector<uint8_t> cfg = sbc_ie(2, peer_max_bp);
    btui_av_sbc_codec_init(cfg.data(), mtu);
    btui_codec_start();
  }
  void TearDown() override { btui_codec_close(); }
};

struct PacketCase {
  uint8_t max_bp;
  uint16_t mtu;
  uint16_t bitrate;
  uint16_t frame_len;
  std::vector<int> frames;  // per packet of one 20-frame PCM buffer
};

TEST_F(BtuiAvCodec, OpenSizesPacketsToTheMtuAndTheBitpool) {
  const PacketCase cases[] = {
      {35, 895, 228, 83, {10, 10}},
      {35, 672, 228, 83, {8, 8, 4}},
      // At the edges of MTU - 1 (a byte for the payload header).
      {35, 831, 228, 83, {10, 10}},
      {35, 830, 228, 83, {9, 9, 2}},
      {35, 1246, 228, 83, {15, 5}},
      {35, 1245, 228, 83, {14, 6}},
      {20, 895, 146, 53, {15, 5}},
      {35, 40, 228, 83, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "max bitpool " << int{c.max_bp} << " mtu " << c.mtu);
    Open(c.max_bp, c.mtu);
    const tBTUI_AV_CODEC_INFO in = btui_codec_get_info();
    EXPECT_EQ(in.bitrate, c.bitrate);
    EXPECT_EQ(in.bitpool, c.max_bp);
    EXPECT_EQ(in.frame_len, c.frame_len);
    EXPECT_EQ(in.bytes_per_fr, 512);
    const std::vector<int16_t> pcm = make_pcm(BTUI_AV_PCM_BUF / 4);
    ASSERT_EQ(btui_wav_put_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), BTUI_AV_PCM_BUF), BTUI_AV_PCM_BUF);
    EXPECT_EQ(btui_codec_encode_filled(), static_cast<int>(c.frames.size()));
    for (int f : c.frames) {
      BT_HDR* p = btui_codec_readbuf();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->layer_specific, f);
      EXPECT_EQ(p->event, f * 128);
      EXPECT_EQ(p->len, f * c.frame_len);
      EXPECT_LE(p->len + 1, c.mtu > 83 ? c.mtu : 84);
      EXPECT_EQ(p->offset, BTUI_AV_PKT_OFFSET);
      EXPECT_EQ(bt_hdr_data(p)[0], 0x9C);
      GKI_freebuf(p);
    }
    EXPECT_EQ(btui_codec_readbuf(), nullptr);
    btui_codec_close();
  }
}

TEST_F(BtuiAvCodec, RingNeverRefillsAnUnencodedSlotAndOnlyTheTailIsEncodedShort) {
  Open(35, 895);
  std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF, 0);
  for (int i = 0; i < BTUI_AV_NUM_BUFS; ++i) {
    EXPECT_EQ(btui_wav_put_pcm(pcm.data(), BTUI_AV_PCM_BUF), BTUI_AV_PCM_BUF) << i;
  }
  // The seventh read finds the oldest slot still waiting: nothing is taken.
  EXPECT_EQ(btui_wav_put_pcm(pcm.data(), BTUI_AV_PCM_BUF), 0u);
  EXPECT_EQ(btui_codec_encode_filled(), 12);
  // A short buffer is released unencoded, unless it is the stream's tail.
  EXPECT_EQ(btui_wav_put_pcm(pcm.data(), 100), 100u);
  EXPECT_EQ(btui_codec_encode_filled(), 0);
  EXPECT_EQ(btui_codec_outq_count(), 12);
  EXPECT_EQ(btui_wav_put_pcm(pcm.data(), 100, true), 100u);
  EXPECT_EQ(btui_codec_encode_filled(), 1);
  ASSERT_EQ(btui_codec_outq_count(), 13);
  while (btui_codec_outq_count() > 12) GKI_freebuf(btui_codec_readbuf());
  // Congestion sheds the three oldest before a buffer is encoded.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(btui_wav_put_pcm(pcm.data(), BTUI_AV_PCM_BUF), BTUI_AV_PCM_BUF);
  EXPECT_EQ(btui_codec_encode_filled(), 6);
  EXPECT_EQ(btui_codec_outq_count(), 18 - 3);
  btui_codec_stop();
  EXPECT_EQ(btui_codec_outq_count(), 0);
  EXPECT_EQ(btui_wav_put_pcm(pcm.data(), BTUI_AV_PCM_BUF), 0u);
}

TEST_F(BtuiAvCodec, PacketsDecodeWithSbcToolsBackToTheInput) {
  if (run_tool("command -v sbcdec && command -v sbcinfo", nullptr) != 0) GTEST_SKIP() << "sbc-tools missing";
  Open(35, 895);
  constexpr size_t kBufs = 40;  // ~2.3 s, and a tail of 9.8 frames
  constexpr uint32_t kTail = 5000;
  const std::vector<int16_t> pcm = make_pcm((kBufs * BTUI_AV_PCM_BUF + kTail) / 4);
  std::vector<uint8_t> sbc;
  size_t frames = 0;
  for (size_t b = 0; b <= kBufs; ++b) {
    const auto* p = reinterpret_cast<const uint8_t*>(pcm.data()) + b * BTUI_AV_PCM_BUF;
    const uint32_t len = b < kBufs ? BTUI_AV_PCM_BUF : kTail;
    ASSERT_EQ(btui_wav_put_pcm(p, len, b == kBufs), len);
    btui_codec_encode_filled();
    while (BT_HDR* pkt = btui_codec_readbuf()) {
      const uint8_t* d = bt_hdr_data(pkt);
      sbc.insert(sbc.end(), d, d + pkt->len);
      frames += pkt->layer_specific;
      GKI_freebuf(pkt);
    }
  }
  // The tail's last frame padded with silence.
  EXPECT_EQ(frames, kBufs * 20 + 10);
  char dir[] = "/tmp/btui-av-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/out.sbc", au = std::string(dir) + "/out.au";
  ASSERT_TRUE(sbc_test::write_file(path, sbc));
  std::string info;
  EXPECT_EQ(run_tool("sbcinfo '" + path + "'", &info), 0);
  EXPECT_EQ(sbcinfo_field(info, "Number of frames"), std::to_string(frames)) << info;
  EXPECT_EQ(sbcinfo_field(info, "Bitpool"), "35") << info;
  EXPECT_EQ(sbcinfo_field(info, "Channel mode"), "Joint Stereo") << info;
  // One configuration section: no frame was skipped as unparsable.
  EXPECT_EQ(info.find("Filename"), info.rfind("Filename")) << info;
  int dec_ch = 0;
  ASSERT_EQ(run_tool("sbcdec -f '" + au + "' '" + path + "'", nullptr), 0);
  const std::vector<int16_t> dec = sbc_test::parse_au(sbc_test::read_file(au), &dec_ch);
  ASSERT_EQ(dec.size(), frames * 128 * 2);
  int lag = 0;
  const double snr = hvp::test::best_snr_db(pcm, std::vector<int16_t>(dec.begin(), dec.begin() + pcm.size()), 2, &lag);
  EXPECT_GE(snr, 25.0) << "lag " << lag;
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

// Frames whose bits do not end on a byte: the length rounds up, as the
// decoder reads it, so that every frame of a packet starts where the encoder
// put it (its sync byte there).
TEST_F(BtuiAvCodec, FrameLengthsRoundUpToTheEncodersFrames) {
  struct Case {
    uint8_t blocks, subbands;
    int n_blocks, n_subbands;
  };
  const Case cases[] = {
      {A2D_SBC_IE_BLOCKS_12, A2D_SBC_IE_SUBBAND_8, 12, 8},
      {A2D_SBC_IE_BLOCKS_8, A2D_SBC_IE_SUBBAND_4, 8, 4},
      {A2D_SBC_IE_BLOCKS_4, A2D_SBC_IE_SUBBAND_8, 4, 8},
      {A2D_SBC_IE_BLOCKS_16, A2D_SBC_IE_SUBBAND_8, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "blocks bits 0x" << std::hex << int{c.blocks} << " subbands bits 0x"
                                    << int{c.subbands});
    tA2D_SBC_INFO ie = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, c.blocks, c.subbands,
                        A2D_SBC_IE_ALLOC_MD_L,   35,                     2};
    std::vector<uint8_t> v(AVDT_CODEC_SIZE);
    ASSERT_EQ(A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &ie, v.data()), A2D_SUCCESS);
    std::memcpy(bta_av_co_cb.sbc_cfg, v.data(), AVDT_CODEC_SIZE);
    btui_av_sbc_codec_init(v.data(), 895);
    btui_codec_start();
    const tBTUI_AV_CODEC_INFO in = btui_codec_get_info();
    // Joint stereo: 4 + 4 * subbands * 2 / 8 bytes, then the bits rounded up.
    const int bits = c.n_subbands + c.n_blocks * in.bitpool;
    EXPECT_EQ(in.frame_len, 4 + c.n_subbands + (bits + 7) / 8) << "bitpool " << in.bitpool;
    const std::vector<int16_t> pcm = make_pcm(BTUI_AV_PCM_BUF / 4);
    ASSERT_EQ(btui_wav_put_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), BTUI_AV_PCM_BUF), BTUI_AV_PCM_BUF);
    ASSERT_GT(btui_codec_encode_filled(), 0);
    while (BT_HDR* p = btui_codec_readbuf()) {
      EXPECT_EQ(p->len, p->layer_specific * in.frame_len);
      for (int f = 0; f < p->layer_specific; ++f) EXPECT_EQ(bt_hdr_data(p)[f * in.frame_len], 0x9C) << "frame " << f;
      GKI_freebuf(p);
    }
    btui_codec_close();
  }
}

}  // namespace

namespace {

// The SBC sampling frequency chosen for a PCM rate: the 44.1 kHz family
// stays there, the 48 kHz family and other multiples of 2 kHz go to 48 kHz,
// rates out of range are clamped first.
TEST(BtuiAvCodecRate, PcmRatesMapToTheirSbcFrequency) {
  struct Case {
    uint32_t rate;
    int16_t want;
  };
  const Case cases[] = {
      {44100, SBC_sf44100}, {22050, SBC_sf44100}, {11025, SBC_sf44100}, {16000, SBC_sf48000},
      {32000, SBC_sf48000}, {48000, SBC_sf48000}, {8000, SBC_sf48000},  {12000, SBC_sf48000},
      {37800, SBC_sf44100}, {44099, SBC_sf44100}, {3000, SBC_sf48000},  {1, SBC_sf48000},
      {96000, SBC_sf48000}, {0, SBC_sf48000},
  };
  for (const Case& c : cases) EXPECT_EQ(btui_codec_sbc_freq(c.rate), c.want) << c.rate;
}

// The tick's pacing: the reference moves by whole periods whatever the
// wake-up's lateness (so 100 ticks each 3 ms late still span 100 periods),
// and a tick later than two periods catches up with two buffers, its next
// sleep ending on the following period boundary.
TEST(BtuiAvTick, TheReferenceDoesNotDriftAndALateTickCatchesUpTwoBuffers) {
  constexpr int64_t P = BTUI_AV_PERIOD_NS, ms = 1000000, ref = 1000 * ms;
  struct Case {
    const char* name;
    int64_t late;  // the wake-up after the reference
    int64_t ref;   // the next reference, after `ref`
    int bufs;
  };
  const Case cases[] = {
      {"on time", P + 1 * ms, P, 0},
      {"two periods exactly", 2 * P, P, 0},
      {"130 ms late", 130 * ms, 2 * P, 2},
      {"just beyond two periods", 2 * P + 1, 2 * P, 2},
      {"three and a half periods late", 3 * P + P / 2, 3 * P, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tBTUI_WAV_TICK t = btui_wav_tick_step(ref, ref + c.late);
    EXPECT_EQ(t.ref - ref, c.ref);
    EXPECT_EQ(t.bufs, c.bufs);
    // The next sleep ends on the first period boundary not before the wake-up.
    EXPECT_GE(t.ref + P, ref + c.late);
    EXPECT_LE(t.ref + P - (ref + c.late), P);
  }
  int64_t r = ref;
  for (int i = 0; i < 100; ++i) r = btui_wav_tick_step(r, r + P + 3 * ms).ref;
  EXPECT_EQ(r, ref + 100 * P);
}

}  // namespace
