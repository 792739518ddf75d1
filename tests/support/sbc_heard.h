// The one check of what a sink peer recorded from the daemon's A2DP source
// (the SBC frames of every media packet, payload headers stripped, in one
// file): every frame carries the path's header (44.1 kHz, 16 blocks, joint
// stereo, loudness, 8 subbands: 0xBD) at bitpool 35 and is 83 bytes long,
// sbcinfo parses them all as one stream, sbcdec decodes every one. Given the
// PCM that went in, the decoding is that PCM from one of its first whole
// buffers on, at this encoder's own delay and within 0.5 dB of its own SNR
// (the same PCM encoded straight at bitpool 35 and decoded by sbcdec), and
// no more came out than went in.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/codec/sbc/au_file.h"
#include "tests/support/pcm_audio.h"
#include "tests/support/sbc_tools.h"

namespace hvp::test {

inline constexpr uint8_t kHeardBitpool = 35;  // what 229 kbit/s gives on 2..53
inline constexpr size_t kHeardFrameLen = 83;
inline constexpr size_t kPcmBufFrames = 10240 / 4;  // one PCM buffer of the path

struct SbcHeard {
  size_t frames = 0;
  std::vector<int16_t> decoded;  // interleaved stereo
  size_t head = 0;               // whole PCM buffers of the input before what was heard
  Match got, floor;
};

// `want_frames` 0: any number. `pcm` null: the decoding is not compared.
// `scratch`: a folder for the decoded files. Use with ASSERT_NO_FATAL_FAILURE.
inline void check_sbc_heard(const std::string& sbc_path, const std::string& scratch, size_t want_frames,
                            const std::vector<int16_t>* pcm, size_t max_head, SbcHeard* out) {
  const std::vector<uint8_t> sbc = sbc_test::read_file(sbc_path);
  ASSERT_FALSE(sbc.empty()) << "nothing heard in " << sbc_path;
  ASSERT_EQ(sbc.size() % kHeardFrameLen, 0u) << sbc.size() << " bytes are no whole number of frames";
  out->frames = sbc.size() / kHeardFrameLen;
  if (want_frames != 0) {
    EXPECT_EQ(out->frames, want_frames);
  }
  size_t bad = 0;
  for (size_t at = 0; at + 3 <= sbc.size(); at += kHeardFrameLen) {
    if (sbc[at] != 0x9C || sbc[at + 1] != 0xBD || sbc[at + 2] != kHeardBitpool) ++bad;
  }
  EXPECT_EQ(bad, 0u) << "frames without the path's header";
  std::string info;
  ASSERT_EQ(run_tool("sbcinfo '" + sbc_path + "'", &info), 0) << info;
  EXPECT_EQ(sbcinfo_field(info, "Number of frames"), std::to_string(out->frames)) << info;
  EXPECT_EQ(sbcinfo_field(info, "Bitpool"), std::to_string(kHeardBitpool)) << info;
  EXPECT_EQ(sbcinfo_field(info, "Channel mode"), "Joint Stereo") << info;
  EXPECT_EQ(info.find("Filename"), info.rfind("Filename")) << "a frame did not parse\n" << info;
  const std::string au = scratch + "/heard.au";
  ASSERT_EQ(run_tool("sbcdec -f '" + au + "' '" + sbc_path + "'", nullptr), 0);
  int ch = 0;
  out->decoded = sbc_test::parse_au(sbc_test::read_file(au), &ch);
  EXPECT_EQ(ch, 2);
  ASSERT_EQ(out->decoded.size(), out->frames * 128 * 2);
  if (pcm == nullptr) return;

  const std::string direct = scratch + "/direct.sbc", direct_au = scratch + "/direct.au";
  ASSERT_TRUE(sbc_test::write_file(direct, sbc_encode_joint(*pcm, kHeardBitpool)));
  ASSERT_EQ(run_tool("sbcdec -f '" + direct_au + "' '" + direct + "'", nullptr), 0);
  const std::vector<int16_t> ref = sbc_test::parse_au(sbc_test::read_file(direct_au), &ch);
  ASSERT_EQ(ref.size(), pcm->size() / 256 * 256);
  out->floor = match(*pcm, ref, 1000);
  for (size_t k = 0; k <= max_head && (k + 1) * kPcmBufFrames * 2 < pcm->size(); ++k) {
    const std::vector<int16_t> from(pcm->begin() + static_cast<long>(k * kPcmBufFrames * 2), pcm->end());
    const Match m = match(from, out->decoded, 1000);
    if (m.snr_db > out->got.snr_db) {
      out->got = m;
      out->head = k;
    }
  }
  EXPECT_EQ(out->got.lag, out->floor.lag);
  EXPECT_GE(out->got.snr_db, out->floor.snr_db - 0.5);
  EXPECT_GE(out->floor.snr_db, 20.0) << "the floor itself is sound";
  // The tail's last frame is padded: at most one frame beyond the input.
  EXPECT_LE((out->head * kPcmBufFrames + out->frames * 128), pcm->size() / 2 + 127) << "more came out than went in";
}

}  // namespace hvp::test
