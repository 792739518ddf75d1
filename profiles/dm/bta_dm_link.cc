// Link events, roles, policy, EIR and AMP settings: the least the module
// needs until they are here. The peer list is kept and link up/down are
// reported, so that a disable with links up still ends.
#include <cstring>

#include "devmgr/btm_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "runtime/gki/gki.h"

void bta_dm_bl_change_cback(tBTM_BL_EVENT_DATA* p_data) {
  auto* p_msg = static_cast<tBTA_DM_ACL_CHANGE*>(GKI_getbuf(sizeof(tBTA_DM_ACL_CHANGE)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_ACL_CHANGE_EVT;
  p_msg->event = p_data->event;
  switch (p_data->event) {
    case BTM_BL_CONN_EVT:
      p_msg->is_new = TRUE;
      std::memcpy(p_msg->bd_addr, p_data->conn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_DISCN_EVT:
      std::memcpy(p_msg->bd_addr, p_data->discn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_UPDATE_EVT:
      p_msg->busy_level = p_data->update.busy_level;
      break;
    case BTM_BL_ROLE_CHG_EVT:
      p_msg->new_role = p_data->role_chg.new_role;
      p_msg->hci_status = p_data->role_chg.hci_status;
      std::memcpy(p_msg->bd_addr, p_data->role_chg.p_bda, BD_ADDR_LEN);
      break;
    default:
      break;
  }
  bta_sys_sendmsg(p_msg);
}

tBTA_DM_PEER_DEVICE* bta_dm_find_peer_device(const BD_ADDR peer_addr) {
  for (int i = 0; i < bta_dm_cb.device_list.count; i++) {
    if (std::memcmp(bta_dm_cb.device_list.peer_device[i].peer_bdaddr, peer_addr, BD_ADDR_LEN) == 0) {
      return &bta_dm_cb.device_list.peer_device[i];
    }
  }
  return nullptr;
}

void bta_dm_acl_change(tBTA_DM_MSG* p_data) {
  const tBTA_DM_ACL_CHANGE& m = p_data->acl_change;
  tBTA_DM_SEC_CBACK_DATA sec{};
  tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  if (m.event == BTM_BL_CONN_EVT) {
    tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
    if (p_dev == nullptr && list.count < BTA_DM_NUM_PEER_DEVICE) {
      p_dev = &list.peer_device[list.count++];
      std::memset(p_dev, 0, sizeof(*p_dev));
      std::memcpy(p_dev->peer_bdaddr, m.bd_addr, BD_ADDR_LEN);
      p_dev->link_policy = bta_dm_cb.cur_policy;
    }
    if (p_dev != nullptr) p_dev->conn_state = BTA_DM_CONNECTED;
    std::memcpy(sec.link_up.bd_addr, m.bd_addr, BD_ADDR_LEN);
    if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(BTA_DM_LINK_UP_EVT, &sec);
  } else if (m.event == BTM_BL_DISCN_EVT) {
    for (int i = 0; i < list.count; i++) {
      if (std::memcmp(list.peer_device[i].peer_bdaddr, m.bd_addr, BD_ADDR_LEN) != 0) continue;
      for (int j = i; j + 1 < list.count; j++) list.peer_device[j] = list.peer_device[j + 1];
      list.count--;
      break;
    }
    if (bta_dm_disabling.load() && BTM_GetNumAclLinks() == 0) bta_dm_disable_restart_conn_down_timer();
    std::memcpy(sec.link_down.bd_addr, m.bd_addr, BD_ADDR_LEN);
    sec.link_down.reason = btm_get_acl_disc_reason_code();
    if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(BTA_DM_LINK_DOWN_EVT, &sec);
  }
}

void bta_dm_signal_strength(tBTA_DM_MSG*) {}
void bta_dm_link_policy(tBTA_DM_MSG*) {}
void bta_dm_update_eir_uuid(tBTA_DM_MSG*) {}
void bta_dm_rm_cback(tBTA_SYS_CONN_STATUS, uint8_t, uint8_t, const uint8_t*) {}
void bta_dm_policy_cback(tBTA_SYS_CONN_STATUS, uint8_t, uint16_t, const uint8_t*) {}
void bta_dm_set_eir(const char*) {}
void bta_dm_eir_update_uuid(uint16_t, uint8_t) {}
void bta_dm_app_ready_timer_cback(void*) {}
void bta_dm_update_as_threshold() {}
BOOLEAN BTA_DmNeedAmp(uint32_t) { return FALSE; }
void BTA_DmSetASWeight(uint16_t) {}
uint8_t bta_dm_eir_add_qlmr_spec(uint8_t, uint8_t, const uint8_t*) { return 0; }
uint8_t bta_dm_eir_remove_qlmr_spec(uint8_t, uint8_t, const uint8_t*) { return 0; }
