// Connection hooks: profiles report link events, the module that installed
// the matching hook hears them. A report without a hook is dropped.
#include "devmgr/btm_api.h"
#include "profiles/sys/bta_sys_int.h"

namespace {

// The voice links still up, as the device manager counts them.
uint8_t num_sco_links() { return BTM_GetNumScoLinks(); }

// The hook is read at the moment of the report, so replacing or clearing it takes effect with the
// next one. The peer pointer goes on unchanged, null included.
void rm(tBTA_SYS_CONN_STATUS st, uint8_t id, uint8_t app_id, const uint8_t* peer) {
  if (bta_sys_cb.prm_cb != nullptr) bta_sys_cb.prm_cb(st, id, app_id, peer);
}
void pm(tBTA_SYS_CONN_STATUS st, uint8_t id, uint8_t app_id, const uint8_t* peer) {
  if (bta_sys_cb.ppm_cb != nullptr) bta_sys_cb.ppm_cb(st, id, app_id, peer);
}
// The second argument is a number of voice links, not a module id as in rm and pm: 1 for an open
// or a use, the device manager's count for a close or an unuse.
void sco(tBTA_SYS_CONN_STATUS st, uint8_t num, uint8_t app_id, const uint8_t* peer) {
  if (bta_sys_cb.p_sco_cb != nullptr) bta_sys_cb.p_sco_cb(st, num, app_id, peer);
}
void policy(tBTA_SYS_CONN_STATUS st, uint8_t id, uint16_t bits, const uint8_t* peer) {
  if (bta_sys_cb.p_policy_cb != nullptr) bta_sys_cb.p_policy_cb(st, id, bits, peer);
}

}  // namespace

// Each register call fills a single slot: a second caller replaces the first, and null removes the
// hook. bta_sys_init clears these slots, so a hook installed before it is lost.
void bta_sys_rm_register(tBTA_SYS_CONN_CBACK* p_cback) { bta_sys_cb.prm_cb = p_cback; }
void bta_sys_pm_register(tBTA_SYS_CONN_CBACK* p_cback) { bta_sys_cb.ppm_cb = p_cback; }
void bta_sys_policy_register(tBTA_SYS_POLICY_CBACK* p_cback) { bta_sys_cb.p_policy_cb = p_cback; }
void bta_sys_sco_register(tBTA_SYS_CONN_CBACK* p_cback) { bta_sys_cb.p_sco_cb = p_cback; }
void bta_sys_role_chg_register(tBTA_SYS_CONN_CBACK* p_cback) { bta_sys_cb.p_role_cb = p_cback; }
void bta_sys_eir_register(tBTA_SYS_EIR_CBACK* p_cback) { bta_sys_cb.eir_cb = p_cback; }

// Open, close, idle and busy go to both hooks, role management first and power management second.
void bta_sys_conn_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  rm(BTA_SYS_CONN_OPEN, id, app_id, peer_addr);
  pm(BTA_SYS_CONN_OPEN, id, app_id, peer_addr);
}
void bta_sys_conn_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  rm(BTA_SYS_CONN_CLOSE, id, app_id, peer_addr);
  pm(BTA_SYS_CONN_CLOSE, id, app_id, peer_addr);
}
void bta_sys_idle(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  rm(BTA_SYS_CONN_IDLE, id, app_id, peer_addr);
  pm(BTA_SYS_CONN_IDLE, id, app_id, peer_addr);
}
void bta_sys_busy(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  rm(BTA_SYS_CONN_BUSY, id, app_id, peer_addr);
  pm(BTA_SYS_CONN_BUSY, id, app_id, peer_addr);
}
// Application open and close, like the AMP report below, reach only the power management hook.
void bta_sys_app_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) { pm(BTA_SYS_APP_OPEN, id, app_id, peer_addr); }
void bta_sys_app_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  pm(BTA_SYS_APP_CLOSE, id, app_id, peer_addr);
}
void bta_sys_amp(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) { pm(BTA_SYS_CONN_AMP, id, app_id, peer_addr); }

void bta_sys_sco_open(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  // The audio gateway reports its own use of the link (bta_sys_sco_use).
  if (id != BTA_ID_AG) sco(BTA_SYS_SCO_OPEN, 1, app_id, peer_addr);
  // Power management hears of the audio gateway's voice links too, and gets the module id rather
  // than a count.
  pm(BTA_SYS_SCO_OPEN, id, app_id, peer_addr);
}
void bta_sys_sco_close(uint8_t id, uint8_t app_id, const BD_ADDR peer_addr) {
  // The count is read at the time of the report: with one link still counted the hook sees 1, with
  // none it sees 0.
  if (id != BTA_ID_AG) sco(BTA_SYS_SCO_CLOSE, num_sco_links(), app_id, peer_addr);
  pm(BTA_SYS_SCO_CLOSE, id, app_id, peer_addr);
}
// The module id is dropped because the hook's second argument holds the link count. This is the
// way the audio gateway reaches the SCO hook, which its open and close reports skip.
void bta_sys_sco_use(uint8_t, uint8_t app_id, const BD_ADDR peer_addr) { sco(BTA_SYS_SCO_OPEN, 1, app_id, peer_addr); }
void bta_sys_sco_unuse(uint8_t, uint8_t app_id, const BD_ADDR peer_addr) {
  sco(BTA_SYS_SCO_CLOSE, num_sco_links(), app_id, peer_addr);
}

void bta_sys_set_policy(uint8_t id, uint16_t bits, const BD_ADDR peer_addr) { policy(BTA_SYS_PLCY_SET, id, bits, peer_addr); }
void bta_sys_clear_policy(uint8_t id, uint16_t bits, const BD_ADDR peer_addr) {
  policy(BTA_SYS_PLCY_CLR, id, bits, peer_addr);
}
// A default policy concerns no single peer, so the hook gets a null address.
void bta_sys_set_default_policy(uint8_t id, uint16_t bits) { policy(BTA_SYS_PLCY_DEF_SET, id, bits, nullptr); }
void bta_sys_clear_default_policy(uint8_t id, uint16_t bits) { policy(BTA_SYS_PLCY_DEF_CLR, id, bits, nullptr); }

// The general connection signature is reused: the new role travels in the id argument and the HCI
// status in app_id.
void bta_sys_notify_role_chg(const BD_ADDR peer_addr, uint8_t new_role, uint8_t hci_status) {
  if (bta_sys_cb.p_role_cb != nullptr) bta_sys_cb.p_role_cb(BTA_SYS_ROLE_CHANGE, new_role, hci_status, peer_addr);
}

void bta_sys_add_uuid(uint16_t uuid16) {
  if (bta_sys_cb.eir_cb != nullptr) bta_sys_cb.eir_cb(uuid16, 1);
}
void bta_sys_remove_uuid(uint16_t uuid16) {
  if (bta_sys_cb.eir_cb != nullptr) bta_sys_cb.eir_cb(uuid16, 0);
}
