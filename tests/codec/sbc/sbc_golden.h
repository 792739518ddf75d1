// A fixed clip through a few configurations on the currently selected loops,
// hashed, so that the portable loops of a SBC_ENC_NO_SIMD build can be held to
// the frames of the portable loops selected at run time in a normal build.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/sbc/sbc_encoder.h"
#include "tests/codec/sbc/sbc_params.h"

namespace sbc_test {

// FNV-1a over the frames of every configuration.
inline uint64_t golden_clip_hash() {
  struct Config {
    int16_t mode, sb, blk, alloc;
    uint16_t bitpool;
  };
  const Config configs[] = {{SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 35}, {SBC_JOINT_STEREO, 4, 8, SBC_SNR, 53},
                            {SBC_STEREO, 8, 12, SBC_LOUDNESS, 90},       {SBC_DUAL, 8, 16, SBC_SNR, 128},
                            {SBC_MONO, 4, 4, SBC_LOUDNESS, 19},          {SBC_MONO, 8, 16, SBC_SNR, 128}};
  uint64_t h = 1469598103934665603ull;
  uint32_t seed = 4242;
  for (const Config& c : configs) {
    SBC_ENC_PARAMS p = init_params(SBC_sf44100, c.mode, c.sb, c.blk, c.alloc, 229);
    p.u16BitPool = c.bitpool;
    const int nch = p.s16NumOfChannels;
    constexpr int kFrames = 10;
    std::vector<int16_t> pcm(static_cast<size_t>(kFrames) * c.blk * c.sb * nch);
    for (size_t i = 0; i < pcm.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      const int32_t s = static_cast<int32_t>(seed) >> 16;
      pcm[i] = static_cast<int16_t>((i / 256) % 3 == 2 ? (s < 0 ? -32768 : 32767) : s >> ((i / 256) % 3 * 4));
    }
    std::vector<uint8_t> out(static_cast<size_t>(kFrames) * SBC_MAX_FRAME_LEN);
    p.ps16PcmBuffer = pcm.data();
    p.pu8Packet = out.data();
    p.u8NumFramesPerCall = kFrames;
    SBC_Encoder(&p);
    for (const uint8_t* b = out.data(); b < p.pu8NextPacket; ++b) h = (h ^ *b) * 1099511628211ull;
  }
  return h;
}

}  // namespace sbc_test
