// The stack's SBC encoder: 16-bit PCM in, SBC frames out, integer arithmetic
// only. One parameter record, one encoder instance with global state; only
// the SBC encoding task calls SBC_Encoder.
#pragma once

#include <cstdint>

constexpr int SBC_MAX_NUM_OF_SUBBANDS = 8;
constexpr int SBC_MAX_NUM_OF_CHANNELS = 2;
constexpr int SBC_MAX_NUM_OF_BLOCKS = 16;
// Longest frame: 8 subbands, 16 blocks, dual channel at bitpool 128, whose
// two channels carry 16 x 128 bits each (one byte more than joint stereo at 255).
constexpr int SBC_MAX_FRAME_LEN = 4 + (4 * 8 * 2) / 8 + (2 * 16 * 128) / 8;

// Sampling frequency index.
constexpr int16_t SBC_sf16000 = 0, SBC_sf32000 = 1, SBC_sf44100 = 2, SBC_sf48000 = 3;
// Channel mode.
constexpr int16_t SBC_MONO = 0, SBC_DUAL = 1, SBC_STEREO = 2, SBC_JOINT_STEREO = 3;
// Allocation method.
constexpr int16_t SBC_LOUDNESS = 0, SBC_SNR = 1;

struct SBC_ENC_PARAMS {
  int16_t s16SamplingFreq;
  int16_t s16ChannelMode;
  int16_t s16NumOfSubBands;
  int16_t s16NumOfChannels;  // set by SBC_Encoder_Init
  int16_t s16NumOfBlocks;
  int16_t s16AllocationMethod;
  uint16_t u16BitPool;         // set by SBC_Encoder_Init; the caller may adjust it
  uint16_t u16BitRate;         // kbit/s
  uint8_t u8NumFramesPerCall;  // reset to 1 after each SBC_Encoder call
  int16_t as16Join[SBC_MAX_NUM_OF_SUBBANDS];
  int16_t s16MaxScaleFactor;
  int16_t as16ScaleFactor[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  const int16_t* ps16NextPcmBuffer;
  const int16_t* ps16PcmBuffer;
  int16_t as16BitNeed[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  int32_t s32SbBuffer[SBC_MAX_NUM_OF_BLOCKS][SBC_MAX_NUM_OF_CHANNELS][SBC_MAX_NUM_OF_SUBBANDS];
  int16_t as16Bits[SBC_MAX_NUM_OF_CHANNELS * SBC_MAX_NUM_OF_SUBBANDS];
  uint8_t* pu8Packet;
  uint8_t* pu8NextPacket;
  uint16_t FrameHeader;
  uint16_t u16PacketLength;
};

// Derives channels, bitpool, frame header byte and history slack from the
// record and clears the analysis history. Validates nothing.
void SBC_Encoder_Init(SBC_ENC_PARAMS* pstrEncParams);
// Encodes u8NumFramesPerCall frames from ps16PcmBuffer to pu8Packet, back to
// back; u16PacketLength is the last frame's length. A record that
// SBC_Encoder_Init could not have produced (subbands, blocks, mode out of
// range) encodes nothing and leaves length 0.
void SBC_Encoder(SBC_ENC_PARAMS* pstrEncParams);

// Frame length in bytes for the record's configuration and bitpool.
uint16_t sbc_enc_frame_len(const SBC_ENC_PARAMS* pstrEncParams);
