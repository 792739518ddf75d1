// A2DP codec information: builders and parsers of the SBC, MPEG-1,2 Audio and
// MPEG-2,4 AAC codec information elements and of the SBC media payload header.
// Stateless apart from the layer's trace level; callable from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "runtime/gki/bt_types.h"

using tA2D_STATUS = uint8_t;

enum : tA2D_STATUS {
  A2D_SUCCESS = 0,
  A2D_FAIL = 10,
  A2D_BUSY = 11,
  A2D_INVALID_PARAMS = 12,
  A2D_WRONG_CODEC = 13,
  A2D_BAD_SAMP_FREQ = 0xC3,
  A2D_BAD_CH_MODE = 0xC5,
  A2D_BAD_SUBBANDS = 0xC7,
  A2D_BAD_ALLOC_MTHD = 0xC9,
  A2D_BAD_MIN_BITPOOL = 0xCB,
  A2D_BAD_MAX_BITPOOL = 0xCD,
  A2D_BAD_LAYER = 0xCF,
  A2D_BAD_BIT_RATE = 0xD4,
  A2D_BAD_OBJ_TYPE = 0xD6,
  A2D_BAD_CHANNEL = 0xD8,
  A2D_BAD_BLOCK_LEN = 0xDD,
};

// Further A2DP error codes used by the configuration check against a capability.
enum : uint8_t {
  A2D_NS_SAMP_FREQ = 0xC4,
  A2D_NS_CH_MODE = 0xC6,
  A2D_NS_SUBBANDS = 0xC8,
  A2D_NS_ALLOC_MTHD = 0xCA,
  A2D_NS_MIN_BITPOOL = 0xCC,
  A2D_NS_MAX_BITPOOL = 0xCE,
};

constexpr uint8_t A2D_MEDIA_TYPE_AUDIO = 0;
constexpr uint8_t A2D_MEDIA_CT_SBC = 0;
constexpr uint8_t A2D_MEDIA_CT_M12 = 1;
constexpr uint8_t A2D_MEDIA_CT_M24 = 2;

// Element lengths including the length byte.
constexpr size_t A2D_SBC_INFO_LEN = 7;
constexpr size_t A2D_M12_INFO_LEN = 7;
constexpr size_t A2D_M24_INFO_LEN = 9;

// SBC field bits, in their element positions.
enum : uint8_t {
  A2D_SBC_IE_SAMP_FREQ_MSK = 0xF0,
  A2D_SBC_IE_SAMP_FREQ_16 = 0x80,
  A2D_SBC_IE_SAMP_FREQ_32 = 0x40,
  A2D_SBC_IE_SAMP_FREQ_44 = 0x20,
  A2D_SBC_IE_SAMP_FREQ_48 = 0x10,
  A2D_SBC_IE_CH_MD_MSK = 0x0F,
  A2D_SBC_IE_CH_MD_MONO = 0x08,
  A2D_SBC_IE_CH_MD_DUAL = 0x04,
  A2D_SBC_IE_CH_MD_STEREO = 0x02,
  A2D_SBC_IE_CH_MD_JOINT = 0x01,
  A2D_SBC_IE_BLOCKS_MSK = 0xF0,
  A2D_SBC_IE_BLOCKS_4 = 0x80,
  A2D_SBC_IE_BLOCKS_8 = 0x40,
  A2D_SBC_IE_BLOCKS_12 = 0x20,
  A2D_SBC_IE_BLOCKS_16 = 0x10,
  A2D_SBC_IE_SUBBAND_MSK = 0x0C,
  A2D_SBC_IE_SUBBAND_4 = 0x08,
  A2D_SBC_IE_SUBBAND_8 = 0x04,
  A2D_SBC_IE_ALLOC_MD_MSK = 0x03,
  A2D_SBC_IE_ALLOC_MD_S = 0x02,
  A2D_SBC_IE_ALLOC_MD_L = 0x01,
};
constexpr uint8_t A2D_SBC_IE_MIN_BITPOOL = 2;
constexpr uint8_t A2D_SBC_IE_MAX_BITPOOL = 250;

struct tA2D_SBC_INFO {
  uint8_t samp_freq;
  uint8_t ch_mode;
  uint8_t block_len;
  uint8_t num_subbands;
  uint8_t alloc_mthd;
  uint8_t max_bitpool;
  uint8_t min_bitpool;
};

enum : uint8_t {
  A2D_M12_IE_LAYER_MSK = 0xE0,
  A2D_M12_IE_CRC_MSK = 0x10,
  A2D_M12_IE_CH_MD_MSK = 0x0F,
  A2D_M12_IE_MPF_MSK = 0x40,
  A2D_M12_IE_SAMP_FREQ_MSK = 0x3F,
  A2D_M12_IE_VBR_MSK = 0x80,
};
constexpr uint16_t A2D_M12_IE_BITRATE_MSK = 0x7FFF;

struct tA2D_M12_INFO {
  uint8_t layer;
  uint8_t crc;
  uint8_t ch_mode;
  uint8_t mpf;
  uint8_t samp_freq;
  uint8_t vbr;
  uint16_t bitrate;
};

enum : uint8_t {
  A2D_M24_IE_OBJ_MSK = 0xF0,
  A2D_M24_IE_CHNL_MSK = 0x0C,
  A2D_M24_IE_VBR_MSK = 0x80,
};
constexpr uint16_t A2D_M24_IE_SAMP_FREQ_MSK = 0xFFF0;
constexpr uint32_t A2D_M24_IE_BITRATE_MSK = 0x7FFFFF;

struct tA2D_M24_INFO {
  uint8_t obj_type;
  uint16_t samp_freq;
  uint8_t chnl;
  uint8_t vbr;
  uint32_t bitrate;
};

// SBC media payload header bits.
enum : uint8_t {
  A2D_SBC_HDR_F_MSK = 0x80,
  A2D_SBC_HDR_S_MSK = 0x40,
  A2D_SBC_HDR_L_MSK = 0x20,
  A2D_SBC_HDR_NUM_MSK = 0x0F,
};

void A2D_Init();
// Sets the layer's trace level unless level is 0xFF; returns the level in force.
uint8_t A2D_SetTraceLevel(uint8_t new_level);
uint8_t a2d_trace_level();
void a2d_set_avdt_sdp_ver(uint16_t avdt_sdp_ver);
uint16_t a2d_avdt_sdp_ver();

// 0 when no bit of num is set, 1 when exactly one is, 2 when several are.
uint8_t A2D_BitsSet(uint8_t num);

// p_result receives A2D_SBC_INFO_LEN bytes.
tA2D_STATUS A2D_BldSbcInfo(uint8_t media_type, const tA2D_SBC_INFO* p_ie, uint8_t* p_result);
// info is the element from its length byte on; a view shorter than the element
// its length byte announces is a wrong codec element.
tA2D_STATUS A2D_ParsSbcInfo(tA2D_SBC_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps);
// As above for an element whose whole length (1 + its length byte) the caller
// guarantees readable.
tA2D_STATUS A2D_ParsSbcInfo(tA2D_SBC_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps);

tA2D_STATUS A2D_BldM12Info(uint8_t media_type, const tA2D_M12_INFO* p_ie, uint8_t* p_result);
tA2D_STATUS A2D_ParsM12Info(tA2D_M12_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps);
tA2D_STATUS A2D_ParsM12Info(tA2D_M12_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps);

tA2D_STATUS A2D_BldM24Info(uint8_t media_type, const tA2D_M24_INFO* p_ie, uint8_t* p_result);
tA2D_STATUS A2D_ParsM24Info(tA2D_M24_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps);
tA2D_STATUS A2D_ParsM24Info(tA2D_M24_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps);

// One-byte SBC media payload header.
void A2D_BldSbcMplHdr(uint8_t* p_dst, BOOLEAN frag, BOOLEAN start, BOOLEAN last, uint8_t num);
void A2D_ParsSbcMplHdr(const uint8_t* p_src, BOOLEAN* p_frag, BOOLEAN* p_start, BOOLEAN* p_last, uint8_t* p_num);
