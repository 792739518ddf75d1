// Encoder parameters for one configuration, initialised: the encoder fills in
// the channel count and, from the bit rate, a bit pool.
#pragma once

#include <cstdint>

#include "codec/sbc/sbc_encoder.h"

namespace sbc_test {

inline SBC_ENC_PARAMS init_params(int16_t freq, int16_t mode, int16_t sb, int16_t blk, int16_t alloc,
                                  uint16_t rate) {
  SBC_ENC_PARAMS p{};
  p.s16SamplingFreq = freq;
  p.s16ChannelMode = mode;
  p.s16NumOfSubBands = sb;
  p.s16NumOfBlocks = blk;
  p.s16AllocationMethod = alloc;
  p.u16BitRate = rate;
  SBC_Encoder_Init(&p);
  return p;
}

}  // namespace sbc_test
