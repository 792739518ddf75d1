// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"
#include "runtime/hci/hcimsgs.h"

#include <cstring>

void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  // Type 9 also guards the inquiry's transmit-power read.
  if (p_tle == &btm_cb.btm_inq_vars.txpwer_timer) btm_read_linq_tx_power_timeout();
}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
uint16_t BTM_GetNumAclLinks() { return 0; }

void btm_acl_init() {}
void btm_acl_device_down() {}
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

// ACL links: no link yet, nothing busy.
uint16_t BTM_GetHCIConnHandle(const uint8_t*) { return 0xFFFF; }
BOOLEAN BTM_IsAclConnectionUp(const uint8_t*) { return FALSE; }
void btm_acl_update_busy_level(uint8_t) {}
// SCO links: none.
BOOLEAN btm_is_sco_active_by_bdaddr(const uint8_t*) { return FALSE; }
// Security manager: nothing waits on a name yet. Weak, so that a test can
// stand in for the security manager and see what it is told.
__attribute__((weak)) void btm_sec_rmt_name_request_complete(const uint8_t*, const uint8_t*, uint8_t) {}

// The ACL part's bookkeeping of links L2CAP makes and loses.
void btm_acl_created(const uint8_t*, const uint8_t*, const uint8_t*, uint16_t, uint8_t) {}
void btm_acl_removed(const uint8_t*) {}
// Disconnecting a link: HCI Disconnect, under way until Disconnection Complete.
tBTM_STATUS btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  return btsnd_hcic_disconnect(handle, reason) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}
