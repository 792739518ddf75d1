// The remaining property readers: the indexed Bluetooth keys, the small
// getters the profiles and the adaptation poll, the inquiry address filter,
// and the FM receiver's tuning keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "adaptation/btapp/ksn_appl_cfg.h"
#include "profiles/fm/bta_fm_api.h"
#include "runtime/gki/bt_types.h"

// Indexes of property_names.
enum : int {
  HVP_PROP_IDX_BDA = 0,
  HVP_PROP_IDX_BDA_PERSIST,
  HVP_PROP_IDX_PATCHFILE,
  HVP_PROP_IDX_BT_WAKE_POLAR,
  HVP_PROP_IDX_HOST_WAKE_POLAR,
  HVP_PROP_IDX_3WAY,
  HVP_PROP_IDX_PCM_CLK,
  HVP_PROP_IDX_PCM_ROLE,
  HVP_PROP_IDX_CONTACTS_DB,
  HVP_PROP_IDX_HWTUN_PORT,
  HVP_PROP_IDX_USE_AMP,
  HVP_PROP_IDX_COUNT,
};
struct tHVP_PROP_NAME {
  const char* key;
  const char* def;  // null: none
};
extern const tHVP_PROP_NAME property_names[HVP_PROP_IDX_COUNT];

// The value of key idx (or its default) in p_value (PROP_VALUE_MAX bytes):
// its length, 0 when empty or idx is no index.
int get_property_by_key(int idx, char* p_value);

void hvp_cfg_get_3way_conf_support(uint8_t* p_support);
void hvp_cfg_get_lpm_params(uint8_t* p_bt_wake, uint8_t* p_host_wake);
// Clock, then the role twice (KSN_SCO_PCM_LEN bytes).
void hvp_cfg_get_sco_pcm_params(uint8_t* p_pcm);
// Path of KSN_CONTACTS_DB_LEN bytes: the property when set, else left as it is.
void hvp_cfg_get_contacts_db(char* p_path);
void hvp_cfg_get_patchram_path(tKSN_APPL_CFG* p_cfg);
int hvp_cfg_get_avrcp_pass_thru_status();
int hvp_cfg_get_call_active_status();
int hvp_cfg_get_btport_redirection_enable();
// 1 with the address when "service.qlmr.bt.INQ_FILTER_BDA" holds six
// two-digit hexadecimal fields separated by ':'; else 0.
int hvp_cfg_getBDAFilterCond(BD_ADDR bd_addr);

// FM keys ("service.qlmr.fm.*").

// The key's value into p_value, or the default (logged either way).
void hvp_cfg_get_fm_property(const char* key, char* p_value, const char* default_value);
uint32_t HVP_CfgGetFmPiMatchTimeout();
uint8_t HVP_CfgGetFmAfSnrTolerance();
int8_t HVP_CfgGetFmAfSnrThresh();
uint8_t HVP_CfgGetFmScanStep();
uint8_t HVP_CfgGetFmAfRssiThresh();
int8_t HVP_CfgGetFmSnrThresh();
void hvp_cfg_get_fm_blndmute_config(tBTA_FM_BLEND_MUTE* p_cfg);
// Reads and logs the set_blndmute key, then fills the record from the eight blend/mute keys.
void HVP_CfgGetFmBlndmuteIfNeeded(tBTA_FM_BLEND_MUTE* p_cfg);
