// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"

#include <cstring>

void btm_discovery_db_init() {}
void btm_discovery_db_reset() {}
void btm_discovery_timeout() {}
void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_inq_rmt_name_failed() {}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
uint16_t BTM_GetNumAclLinks() { return 0; }

void btm_inq_db_init() {}
void btm_inq_db_reset() {}
void btm_acl_init() {}
void btm_acl_device_down() {}
void btm_sec_init(uint8_t) {}
void btm_sec_dev_reset() {}
void btm_sco_init() {}
void btm_amp_init() {}
void btm_pm_reset() {}

void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len) {
  // No Write PIN Type yet: the security part decides when the type changes.
  if (pin_code_len > sizeof(btm_cb.pin_code)) pin_code_len = sizeof(btm_cb.pin_code);
  btm_cb.pin_type = pin_type;
  btm_cb.pin_code_len = pin_code_len;
  if (pin_code != nullptr && pin_code != btm_cb.pin_code && pin_code_len != 0) {
    std::memcpy(btm_cb.pin_code, pin_code, pin_code_len);
  }
}
