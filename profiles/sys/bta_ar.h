// The A/V registration arbiter: AVCTP and the AVRCP service records exist
// once, and the A/V modules (ids 18 and 19) share them through here.
#pragma once

#include <cstdint>

#include "avdtp/avdt_api.h"
#include "profiles/sys/bta_sys.h"

void bta_ar_init();
// AVDTP is registered by the first module (with its record) and deregistered
// after the last; AVDTP's control events reach every registered module.
void bta_ar_reg_avdt(const tAVDT_REG* p_reg, tAVDT_CTRL_CBACK p_cback, tBTA_SYS_ID sys_id);
void bta_ar_dereg_avdt(tBTA_SYS_ID sys_id);
// Tells the other module that sys_id has an AVDTP connection with the peer
// (event 22, handle 0, zeroed data).
void bta_ar_avdt_conn(tBTA_SYS_ID sys_id, const BD_ADDR bd_addr);
constexpr uint8_t BTA_AR_AVDT_CONN_EVT = AVDT_DELAY_REPORT_CFM_EVT + 1;
// AVCTP is registered by the first module and deregistered after the last.
void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, tBTA_SYS_ID sys_id);
void bta_ar_dereg_avct(tBTA_SYS_ID sys_id);
// Adds the module to the AVRCP target (0x110C) or controller (0x110E, 0x110F)
// record; the controller record carries the union of both modules' categories.
void bta_ar_reg_avrc(uint16_t service_uuid, const char* service_name, const char* provider_name, uint16_t categories,
                     tBTA_SYS_ID sys_id);
void bta_ar_dereg_avrc(uint16_t service_uuid, tBTA_SYS_ID sys_id);

// The arbiter's state, for tests.
struct tBTA_AR_CB {
  tAVDT_CTRL_CBACK p_av_conn_cback;   // module 18
  tAVDT_CTRL_CBACK p_avk_conn_cback;  // module 19
  uint8_t avdt_registered;  // bit 0 module 18, bit 1 module 19
  uint8_t avct_registered;
  uint32_t sdp_tg_handle;
  uint32_t sdp_ct_handle;
  uint16_t ct_categories[2];
  uint8_t tg_registered;  // 0 none, 1 module 18, 2 module 19
};
extern tBTA_AR_CB bta_ar_cb;
