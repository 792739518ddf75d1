// The device manager's control block, its initialisation and the callbacks
// the layers above register with it.
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"

// Holds the control block the device manager's parts share and brings it to its starting state.
// btm_init stops the timers that live inside the block, zeroes it, sets the few defaults that are
// not zero, then runs the parts' own initialisers, btm_dev_init among them. The register functions
// only store pointers; nothing is called at registration.
tBTM_CB btm_cb;

namespace {

constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
constexpr uint8_t BTM_SEC_MODE_SP = 4;

}  // namespace

// Outside btm_cb: btm_init clears the control block, not the registrations.
void (*btm_l2c_device_reset_fn)() = nullptr;
void (*btm_l2c_set_non_flushable_pbf_fn)(BOOLEAN supported) = nullptr;

void (*btm_l2c_num_bufs_fn)(uint16_t) = nullptr;
void btm_register_l2c_num_bufs(void (*p_num_bufs)(uint16_t)) { btm_l2c_num_bufs_fn = p_num_bufs; }

// Both pointers are replaced on each call, so passing null for one drops what was registered for
// it before.
void btm_register_l2c_reset(void (*p_device_reset)(), void (*p_set_non_flushable_pbf)(BOOLEAN supported)) {
  btm_l2c_device_reset_fn = p_device_reset;
  btm_l2c_set_non_flushable_pbf_fn = p_set_non_flushable_pbf;
}

void btm_register_post_reset_init(void (*p_fn)()) { btm_post_reset_init_fn = p_fn; }

void btm_register_gps_tunnel(void (*p_open)(), void (*p_send)(const uint8_t* p, uint16_t len)) {
  btm_gps_open_fn = p_open;
  btm_gps_send_fn = p_send;
}

// Gives each entry the same timer type, so on expiry only the entry's param can tell one device
// timer from another.
void btm_start_dev_timer(tGKI_TIMER_LIST_ENTRY* p_tle, int32_t timeout_sec) {
  btu_start_timer(p_tle, BTM_DEV_CTL_TTYPE, timeout_sec);
}

void btm_stop_dev_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  btu_stop_timer(p_tle);
}

// Can run again on a block already in use, which is why the stops come first. The part
// initialisers must follow the memset, or it would wipe what they set up.
void btm_init() {
  // Entries still in the timer list would be lost with the block.
  btm_stop_dev_timer(&btm_cb.devcb.reset_timer);
  btm_stop_dev_timer(&btm_cb.devcb.rln_timer);
  btm_stop_dev_timer(&btm_cb.devcb.rlinkp_timer);
  btm_sec_stop_timers();
  btu_stop_timer(&btm_cb.btm_inq_vars.rmt_name_timer_ent);
  btu_stop_timer(&btm_cb.btm_inq_vars.txpwer_timer);
  std::memset(&btm_cb, 0, sizeof(btm_cb));
  // Set before the initialisers below, because btm_dev_init already tests the trace level.
  btm_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  btm_cb.acl_disc_reason = 0xFF;

  btm_inq_db_init();
  btm_acl_init();
  btm_sec_init(BTM_SEC_MODE_SP);
  btm_sco_init();
  btm_dev_init();
  btm_amp_init();
}

void btm_dev_init() {
  tBTM_DEVCB& dev = btm_cb.devcb;
  std::memset(btm_cb.local_name, 0, sizeof(btm_cb.local_name));
  btm_cb.first_disabled_channel = BTM_AFH_NONE;
  btm_cb.last_disabled_channel = BTM_AFH_NONE;
  dev.btm_acl_pkt_types_supported = BTM_ACL_DEFAULT_PKT_TYPES;
  dev.btm_sco_pkt_types_supported = BTM_SCO_DEFAULT_PKT_TYPES;
  GKI_init_timer_list_entry(&dev.reset_timer);
  GKI_init_timer_list_entry(&dev.rln_timer);
  GKI_init_timer_list_entry(&dev.rlinkp_timer);
  // These values tell the three timers apart, as btm_start_dev_timer starts them under one shared
  // type.
  dev.reset_timer.param = BTM_DEV_TIMER_RESET;
  dev.rln_timer.param = BTM_DEV_TIMER_LOCAL_NAME;
  dev.rlinkp_timer.param = BTM_DEV_TIMER_LINK_POLICY;
  if (btm_cb.trace_level > BT_TRACE_LEVEL_API) {
    LogMsg(kBtmDebug, "BTM_AUTOMATIC_HCI_RESET is FALSE, so skip btm reset for now");
  }
}

// 0xFF only asks for the current level and changes nothing; another value, such as 3, is stored
// and returned.
uint8_t BTM_SetTraceLevel(uint8_t new_level) {
  if (new_level != 0xFF) btm_cb.trace_level = new_level;
  return btm_cb.trace_level;
}
