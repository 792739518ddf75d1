// The FM receiver adaptation: sub-system FM of the host bridge (one client).
// Framework requests become FM module requests through the application
// task; module results and the decoded RDS items go back to the framework.
#pragma once

#include <cstdint>

#include "profiles/fm/bta_fm_api.h"
#include "profiles/fm/bta_rds_api.h"
#include "runtime/gki/bt_types.h"

enum : uint16_t {
  HVPIF_FM_ENABLE = 4362,
  HVPIF_FM_DISABLE = 4363,
  HVPIF_FM_TUNE = 4364,
  HVPIF_FM_MUTE = 4365,
  HVPIF_FM_SEARCH = 4366,
  HVPIF_FM_SEARCH_ABORT = 4367,
  HVPIF_FM_SET_RDS_MODE = 4368,
  HVPIF_FM_SET_RDS_RBDS = 4369,
  HVPIF_FM_RDS_UPDATE = 4370,
  HVPIF_FM_AUDIO_MODE = 4371,
  HVPIF_FM_AUDIO_PATH = 4372,
  HVPIF_FM_SCAN_STEP = 4373,
  HVPIF_FM_SET_REGION = 4374,
  HVPIF_FM_CONFIGURE_DEEMPHASIS = 4375,
  // 4376 HVPIF_FM_ESTIMATE_NFL is in hvp_test.h, shared with the test sub-system.
  HVPIF_FM_GET_AUDIO_QUALITY = 4377,
  HVPIF_FM_CONFIGURE_SIGNAL_NOTIFICATION = 4378,
  HVPIF_FM_AF_JMP_EVT = 4379,
  HVPIF_FM_SET_VOLUME = 4380,
  HVPIF_FM_SET_VOLUME_EVT = 4381,
  HVPIF_FM_SEARCH_CMPL_EVT = 4382,
};

// The RDS record of HVPIF_FM_RDS_UPDATE: three u32 words, then 65 text bytes.
constexpr uint16_t HVPIF_FM_RDS_UPDATE_LEN = 77;
constexpr int BTAPP_FM_RDS_TEXT = 65;

void btapp_fm_init();
void btapp_fm_disable();
int BTAPP_FmHandleEvents(BT_HDR* p_msg);  // application-task mail 0x021F
void btapp_fm_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btui_fm_cback(uint8_t event, tBTA_FM* p_data);
void btapp_fm_rdsp_cback(uint8_t event, tBTA_RDS* p_data, uint8_t app_id);

// The module's RDS call-outs (protocol task).
void bta_fm_co_init(uint8_t rbds);
void bta_fm_co_close();
void bta_fm_co_reset_rds_engine();
void bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len);
