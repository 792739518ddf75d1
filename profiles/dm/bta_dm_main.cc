// The device-management module's control blocks, configuration, service
// tables and event handler.
#include <cstring>

#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

// Messages for the module reach bta_dm_sm_execute, which uses the low byte of the event as an
// index into bta_dm_action and calls the handler found there. The handlers share bta_dm_cb, and
// bta_dm_cb_clear returns it to zero once its timers and its one buffer are released. Calls out to
// the adaptation go through the table that bta_dm_co_if returns, which is a built-in set of
// defaults unless bta_dm_co_install has put another in place.
tBTA_DM_CB bta_dm_cb;
tBTA_DM_DI_CB bta_dm_di_cb;
// Kept outside bta_dm_cb, because an atomic must not be written by the memset that clears that
// block; bta_dm_cb_clear resets it with its own store.
std::atomic<uint8_t> bta_dm_disabling{0};

bool bta_dm_trace_on(uint8_t level) { return appl_trace_level.load(std::memory_order_relaxed) >= level; }

namespace {
// A slot is 0.625 ms, so 0x2000 (8192 slots) is 5.12 s and 0x1F40 (8000 slots) is 5 s.
constexpr tBTA_DM_CFG bta_dm_cfg = {
    {0x40, 0x02, 0x0C},  // class of device
    0x000F,              // role switch, hold, sniff, park
    0x2000,              // page time-out (slots)
    0x1F40,              // link supervision time-out (slots)
    1,                   // avoid scatternet during inquiry
};
}  // namespace
const tBTA_DM_CFG* const p_bta_dm_cfg = &bta_dm_cfg;

// The position in the table is the service id, so entries can't be reordered. An initialiser left
// out would silently become 0 at the end.
const uint16_t bta_service_id_to_uuid_lkup_tbl[BTA_DM_NUM_UUID_SERVICES] = {
    0x1200, 0x1101, 0x1103, 0x1111, 0x1102, 0x1108, 0x111E, 0x1105, 0x1106, 0x1109,
    0x1110, 0x1104, 0x1118, 0x111B, 0x1115, 0x1116, 0x1117, 0x112D, 0x110B, 0x110E,
    0x1124, 0x1304, 0x112F, 0x1112, 0x111F, 0x1132, 0x1400, 0x112E,
};

// Also indexed by position. The value 37 stands at both 18 and 21, so the table can't be read
// backwards.
const uint8_t bta_service_id_to_btm_srv_id_lkup_tbl[BTA_DM_NUM_SEC_SERVICES] = {
    0, 1, 3, 11, 2, 12, 29, 6, 7, 9, 10, 4, 22, 35, 25, 27, 26, 40, 37, 39, 32, 37, 41, 8, 28, 44, 48,
};

// The order is the event numbering: an event whose low byte is 15 runs bta_dm_pm_btm_status. A new
// handler needs its event number to match its place here.
const tBTA_DM_ACTION bta_dm_action[BTA_DM_NUM_ACTIONS] = {
    bta_dm_enable,            // 0
    bta_dm_disable,           // 1
    bta_dm_set_dev_name,      // 2
    bta_dm_set_visibility,    // 3
    bta_dm_set_afhchannels,   // 4
    bta_dm_reg_wifichannotif, // 5
    bta_dm_signal_strength,   // 6
    bta_dm_tx_inqpower,       // 7
    bta_dm_acl_change,        // 8
    bta_dm_add_device,        // 9
    bta_dm_bond,              // 10
    bta_dm_bond_cancel,       // 11
    bta_dm_pin_reply,         // 12
    bta_dm_link_policy,       // 13
    bta_dm_auth_reply,        // 14
    bta_dm_pm_btm_status,     // 15
    bta_dm_pm_timer,          // 16
    bta_dm_confirm,           // 17
    bta_dm_passkey_cancel,    // 18
    bta_dm_loc_oob,           // 19
    bta_dm_ci_io_req_act,     // 20
    bta_dm_ci_rmt_oob_act,    // 21
    bta_dm_add_ampkey,        // 22
    bta_dm_update_eir_uuid,   // 23
    bta_dm_enable_test_mode,  // 24
    bta_dm_disable_test_mode, // 25
    bta_dm_set_afh_channel_assesment,  // 26
};

BOOLEAN bta_dm_sm_execute(BT_HDR* p_msg) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_DM_TRACE_EVENT, "bta_dm_sm_execute event:0x%x", p_msg->event);
  const uint8_t action = static_cast<uint8_t>(p_msg->event & 0x00FF);
  // A low byte past the table's end is ignored, yet the result is still TRUE.
  if (action < BTA_DM_NUM_ACTIONS) bta_dm_action[action](reinterpret_cast<tBTA_DM_MSG*>(p_msg));
  return TRUE;
}

const tBTA_SYS_REG bta_dm_reg = {bta_dm_sm_execute, nullptr};

void bta_dm_sm_disable() { bta_sys_deregister(BTA_ID_DM); }

void bta_dm_cb_clear() {
  // A running timer is linked into the framework's list: take it out first.
  bta_sys_stop_timer(&bta_dm_cb.disable_timer);
  bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
  bta_sys_stop_timer(&bta_dm_cb.app_ready_timer);
  for (tBTA_PM_TIMER& t : bta_dm_cb.pm_timer) bta_sys_stop_timer(&t.timer);
  // Freed before the memset below, which wipes the only pointer to it used here.
  if (bta_dm_cb.p_qlmr_data != nullptr) GKI_freebuf(bta_dm_cb.p_qlmr_data);
  std::memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
  bta_dm_disabling.store(0);
}

// ---- Call-out table ----

namespace {
// Without an adaptation: no OOB data, and a peer's OOB request is refused at
// once so that no pairing waits for an answer that never comes.
void no_io_req(const BD_ADDR, uint8_t*, uint8_t* p_oob_data, uint8_t*, BOOLEAN) { *p_oob_data = 0; }
void no_io_rsp(const BD_ADDR, uint8_t, uint8_t, uint8_t) {}
void no_loc_oob(BOOLEAN, const BT_OCTET16, const BT_OCTET16) {}
void no_rmt_oob(const BD_ADDR bd_addr) {
  const BT_OCTET16 zero = {};
  bta_dm_ci_rmt_oob(FALSE, bd_addr, zero, zero);
}
// Writes nothing, so whatever the caller put in the flag stands.
void no_lk_upgrade(const BD_ADDR, BOOLEAN*) {}
void no_amp_state_changed(uint8_t, const BD_ADDR, uint8_t) {}
BOOLEAN no_compress_memory(uint8_t, uint8_t**, uint32_t*) { return FALSE; }
constexpr tBTA_DM_CO_IF kNoCo = {no_io_req,     no_io_rsp,           no_loc_oob,        no_rmt_oob,
                                 no_lk_upgrade, no_amp_state_changed, no_compress_memory};
std::atomic<const tBTA_DM_CO_IF*> g_co_if{&kNoCo};
}  // namespace

// Only the pointer is kept: the table must outlive its use, and its members are not checked for
// null. Passing null brings the defaults back.
void bta_dm_co_install(const tBTA_DM_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoCo); }
const tBTA_DM_CO_IF* bta_dm_co_if() { return g_co_if.load(); }
