/*
 * Passes link events on to the device manager and does no channel work: buffers handed in are
 * freed at once, timers are ignored, and disconnections arrive through the callback that l2c_init
 * registers.
 */
#include "l2cap/l2c_placeholder.h"

#include "devmgr/btm_int.h"

void l2c_init() { btm_register_l2c_link(l2c_link_hci_disc_comp, nullptr); }
void l2c_process_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void l2c_rcv_acl_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
void l2c_link_segments_xmitted(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
BOOLEAN l2c_link_acl_bufs_all_free() { return TRUE; }

void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* bda) {
  if (status != 0 || bda == nullptr) return;
  btm_acl_created(bda, nullptr, nullptr, handle, BTM_ROLE_MASTER);
}

BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  const uint8_t idx = btm_handle_to_acl_index(handle);
  if (idx >= MAX_L2CAP_LINKS) return FALSE;
  btm_cb.acl_disc_reason = reason;
  BD_ADDR bda;
  // Copied to a local, so btm_acl_removed is not handed a pointer into the entry it removes.
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) bda[i] = btm_cb.acl_db[idx].remote_addr[i];
  btm_acl_removed(bda);
  return TRUE;
}
