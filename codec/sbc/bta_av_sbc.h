// SBC helpers of the A/V module: PCM up-sampling to 16-bit stereo, the media
// payload header in front of a packet, and SBC configuration against a
// capability. The converter has one state block, for one audio path at a time.
#pragma once

#include <cstdint>

#include "codec/sbc/a2d_api.h"
#include "runtime/gki/bt_types.h"

using tBTA_AV_SBC_ACT = int (*)(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                                uint32_t* p_ret);

struct tBTA_AV_SBC_UPS_CB {
  int32_t cur_pos;  // -1 after init, 0 when no input frame is pending
  int32_t src_sps;
  int32_t dst_sps;
  tBTA_AV_SBC_ACT p_act;
  uint16_t bits;
  uint16_t n_channels;
  int16_t worker1;  // last left (or mono) sample
  int16_t worker2;  // last right sample
  uint8_t div;      // input bytes per frame
};

extern tBTA_AV_SBC_UPS_CB bta_av_sbc_ups_cb;

void bta_av_sbc_init_up_sample(uint32_t src_sps, uint32_t dst_sps, uint16_t bits, uint16_t n_channels);
// Converts up to src_bytes of input into at most dst_bytes of 16-bit stereo;
// *p_ret = input bytes used; returns output bytes written.
int bta_av_sbc_up_sample(const void* p_src, void* p_dst, uint32_t src_bytes, uint32_t dst_bytes, uint32_t* p_ret);
int bta_av_sbc_up_sample_16s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret);
int bta_av_sbc_up_sample_16m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret);
int bta_av_sbc_up_sample_8s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret);
int bta_av_sbc_up_sample_8m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret);

// Prepends the one-byte payload header; FALSE (buffer untouched) when the
// buffer has no room in front of its data.
BOOLEAN bta_av_sbc_bld_hdr(BT_HDR* p_buf, uint16_t fr_per_pkt);

// 0 when the configuration element lies within the capability, else an A2DP error code.
uint8_t bta_av_sbc_cfg_in_cap(const uint8_t* p_cfg, const tA2D_SBC_INFO* p_cap);
// Chooses a configuration from the peer's capability element (rewritten in
// place, A2D_SBC_INFO_LEN bytes) and the preference; 0 or an error.
uint8_t bta_av_sbc_cfg_for_cap(uint8_t* p_peer, const tA2D_SBC_INFO* p_cap, const tA2D_SBC_INFO* p_pref);
