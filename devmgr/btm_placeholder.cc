// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"
#include "runtime/hci/hcimsgs.h"

#include <cstring>

#include "devmgr/btm_api.h"

void btm_discovery_db_init() {}
void btm_discovery_db_reset() {}
void btm_discovery_timeout() {}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}

void btm_amp_init() {}

void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len) {
  // No Write PIN Type yet: the security part decides when the type changes.
  if (pin_code_len > sizeof(btm_cb.pin_code)) pin_code_len = sizeof(btm_cb.pin_code);
  btm_cb.pin_type = pin_type;
  btm_cb.pin_code_len = pin_code_len;
  if (pin_code != nullptr && pin_code != btm_cb.pin_code && pin_code_len != 0) {
    std::memcpy(btm_cb.pin_code, pin_code, pin_code_len);
  }
}

void btm_sec_connected(const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t) {
  if (bda != nullptr) {
    // The peer's own connection, admitted by btm_sec_conn_req, has ended.
    if (tBTM_SEC_DEV_REC* p = btm_find_dev(bda)) p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
  }
  if (status == HCI_SUCCESS && bda != nullptr) {
    if (tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda)) p->hci_handle = handle;
  }
  btm_acl_resubmit_page();
}

// Weak, so that a test can stand in for the security manager and see what
// it is told.
__attribute__((weak)) void btm_sec_rmt_name_request_complete(const uint8_t*, const uint8_t*, uint8_t) {
  btm_acl_resubmit_page();
}

void btm_sec_disconnected(uint16_t handle, uint8_t) {
  if (tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle)) p->hci_handle = BTM_INVALID_HCI_HANDLE;
  if (btm_cb.discing) {
    btm_acl_set_discing(FALSE);
    btm_acl_resubmit_page();
  }
}

// Disconnecting a link: HCI Disconnect, under way until Disconnection Complete.
tBTM_STATUS btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  return btsnd_hcic_disconnect(handle, reason) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}
