// FM receiver, profile module 31: the user's API, callback events and data.
// Frequencies are in 10 kHz units (8750 = 87.5 MHz); RSSI is the positive
// magnitude 128 - (raw & 0x7F), larger being weaker.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

using tBTA_FM_STATUS = uint8_t;
enum : uint8_t {
  BTA_FM_OK = 0,
  BTA_FM_SCAN_FAIL = 2,
  BTA_FM_SCAN_ABORT = 3,
  BTA_FM_ERR_PARAM = 5,
  BTA_FM_ERR_NO_RDS = 6,
  BTA_FM_FLAG_TOUT = 7,
  BTA_FM_ERR_FREQ = 8,
  BTA_FM_ERR_CMD = 9,
  BTA_FM_BUSY = 10,
};

// Callback events (also the running operation's `pending_evt`).
enum : uint8_t {
  BTA_FM_ENABLE_EVT = 0,
  BTA_FM_DISABLE_EVT = 1,
  BTA_FM_RDS_UPD_EVT = 2,
  BTA_FM_SEARCH_CMPL_EVT = 3,
  BTA_FM_TUNE_EVT = 4,
  BTA_FM_AUD_MODE_EVT = 5,
  BTA_FM_MUTE_AUD_EVT = 6,
  BTA_FM_SCAN_STEP_EVT = 7,
  BTA_FM_RDS_MODE_EVT = 8,
  BTA_FM_AUD_PATH_EVT = 9,
  BTA_FM_AUD_DATA_EVT = 10,
  BTA_FM_SET_DEEMPH_EVT = 11,
  BTA_FM_SET_REGION_EVT = 12,
  BTA_FM_NFL_EVT = 13,
  BTA_FM_RDS_TYPE_EVT = 14,
  BTA_FM_CFG_BLEND_MUTE_EVT = 15,
  BTA_FM_VOLUME_EVT = 16,
  BTA_FM_SEARCH_EVT = 17,
  BTA_FM_AF_JMP_EVT = 18,
};

// Function mask bits of the enable.
constexpr uint8_t BTA_FM_REGION_MASK = 0x07;
constexpr uint8_t BTA_FM_RDS_BIT = 0x10;
constexpr uint8_t BTA_FM_RBDS_BIT = 0x20;

// Search modes.
enum : uint8_t { BTA_FM_SCAN_DOWN = 0x00, BTA_FM_SCAN_UP = 0x80, BTA_FM_PRESET_SCAN = 0x81, BTA_FM_FULL_SCAN = 0x82 };

struct tBTA_FM_CHNL_DATA {
  uint8_t status;
  uint8_t rssi;
  uint16_t freq;
};
struct tBTA_FM_SCAN_DATA {
  uint8_t rssi;
  uint8_t pad;
  uint16_t freq;
  int8_t cos;
  int8_t snr;
};
struct tBTA_FM_AUD_DATA {
  uint8_t status;
  uint8_t rssi;
  uint8_t audio_mode;
  int8_t snr;
};
struct tBTA_FM_VOLUME {
  uint8_t status;
  uint8_t pad;
  uint16_t volume;
};
struct tBTA_FM_RDS_MODE_INFO {
  uint8_t status;
  uint8_t rds_on;
  uint8_t af_on;
};
struct tBTA_FM_VALUE {
  uint8_t status;
  uint8_t value;
};
union tBTA_FM {
  uint8_t status;
  tBTA_FM_CHNL_DATA chnl_info;
  tBTA_FM_SCAN_DATA scan_data;
  tBTA_FM_AUD_DATA audio_data;
  tBTA_FM_VOLUME volume;
  tBTA_FM_RDS_MODE_INFO rds_mode;
  tBTA_FM_VALUE value;
  uint8_t bytes[8];
};
using tBTA_FM_CBACK = void(uint8_t event, tBTA_FM* p_data);

// Condition of an RDS-qualified search: type 0 any RDS, 1 programme type, 2 traffic.
struct tBTA_FM_SCH_RDS_COND {
  uint8_t cond_type;
  uint8_t cond_val;
};

// Blend and soft-mute record for register 0xF9, in this order.
struct tBTA_FM_BLEND_MUTE {
  uint8_t start_snr;
  uint8_t stop_snr;
  int8_t start_rssi;
  int8_t stop_rssi;
  uint8_t start_mute;
  int8_t stop_atten;
  uint8_t mute_rate;
  int8_t snr40;
};
static_assert(sizeof(tBTA_FM_BLEND_MUTE) == 8);

void BTA_FmEnable(uint8_t func_mask, tBTA_FM_CBACK* p_cback, uint8_t app_id);
void BTA_FmDisable();
void BTA_FmReadRDS();
void BTA_FmSearchFreq(uint8_t scn_mode, uint8_t rssi_thresh, const tBTA_FM_SCH_RDS_COND* p_rds_cond);
void BTA_FmComboSearch(uint16_t start_freq, uint16_t end_freq, uint8_t rssi_thresh, uint8_t direction,
                       uint8_t scn_method, uint8_t multi_ch, const tBTA_FM_SCH_RDS_COND* p_rds_cond);
void BTA_FmTuneFreq(uint16_t freq);
void BTA_FmSearchAbort();
void BTA_FmSetAudioMode(uint8_t mode);
void BTA_FmMute(uint8_t on);
void BTA_FmSetScanStep(uint8_t step);
void BTA_FmSetRDSMode(uint8_t rds_on, uint8_t af_on, const void* p_af_info);
void BTA_FmConfigAudioPath(uint8_t path);
void BTA_FmReadAudioQuality(uint8_t on);
void BTA_FmConfigDeemphasis(uint8_t tc);
void BTA_FmSetRegion(uint8_t region);
void BTA_FmEstNoiseFloor(uint8_t level);
void BTA_FmSetRdsRbds(uint8_t type);
uint8_t BTA_FmConfigBlendSoftMuteParams(const tBTA_FM_BLEND_MUTE* p_record);
void BTA_FmVolumeControl(uint16_t volume);
// Direct setters; posted to the protocol task (see the .cc for why).
tBTA_FM_STATUS BTA_FmSetSchCriteria(uint8_t type, const uint8_t* p_value);
tBTA_FM_STATUS BTA_FmSetSignalNotifSetting(int32_t interval_ms);
void BTA_FMclearMargin();
