// PLACEHOLDER: see btm_placeholder.h.
#include "devmgr/btm_placeholder.h"

#include <cstring>

#include "runtime/hci/hcimsgs.h"
#include "devmgr/btm_api.h"

void btm_discovery_db_init() {}
void btm_discovery_db_reset() {}
void btm_discovery_timeout() {}
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY*) {}

void btm_amp_init() {}


// ---- Access checks (least forms until that part lands) ----
void btm_sec_init(uint8_t sec_mode) {
  btm_cb.security_mode = sec_mode;
  std::memset(btm_cb.pairing_bda, 0xFF, BD_ADDR_LEN);
  btm_cb.max_collision_delay = BTM_SEC_MAX_COLLISION_DELAY;
}

void btm_sec_dev_reset() {
  if (btm_cb.security_mode == BTM_SEC_MODE_LINK) {
    btsnd_hcic_write_auth_enable(TRUE);
    btsnd_hcic_write_encr_mode(TRUE);
  } else if (btm_local_ssp_supported()) {
    btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  }
}

// Authenticate, then encrypt, as the device's check requires; nothing else.
__attribute__((weak)) tBTM_STATUS btm_sec_execute_procedure(tBTM_SEC_DEV_REC* p) {
  if (p->sec_state != BTM_SEC_STATE_IDLE) return BTM_CMD_STARTED;
  const bool orig = p->is_originator != FALSE;
  const uint16_t auth = orig ? BTM_SEC_OUT_AUTHENTICATE : BTM_SEC_IN_AUTHENTICATE;
  const uint16_t encr = orig ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT;
  if (p->hci_handle != 0xFFFF && !(p->sec_flags & BTM_SEC_AUTHENTICATED) && (p->security_required & auth)) {
    if (!btsnd_hcic_auth_request(p->hci_handle)) return BTM_NO_RESOURCES;
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    return BTM_CMD_STARTED;
  }
  if (p->hci_handle != 0xFFFF && !(p->sec_flags & BTM_SEC_ENCRYPTED) && (p->security_required & encr)) {
    if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) return BTM_NO_RESOURCES;
    p->sec_state = BTM_SEC_STATE_ENCRYPTING;
    return BTM_CMD_STARTED;
  }
  p->security_required &= static_cast<uint16_t>(~0x0F3F);
  return BTM_SUCCESS;
}

__attribute__((weak)) void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* p, uint8_t res) {
  tBTM_SEC_CBACK* p_cb = p->p_callback;
  p->p_callback = nullptr;
  if (p_cb != nullptr) p_cb(p->bd_addr, p->p_ref_data, res);
  btm_sec_check_pending_reqs();
}

__attribute__((weak)) void btm_sec_check_pending_reqs() {}

