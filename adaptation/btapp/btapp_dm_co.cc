/*
 * Answers the device-management layer's questions during simple pairing and mirrors the exchange
 * to the framework as tunnel signals. A callback table registered at start-up leads into these
 * functions. The IO capability request settles our OOB flag and authentication requirement, while
 * the response stores what the peer announced. The two meet in btui_cb.is_dd_bond: a response
 * asking for dedicated bonding sets it, and later requests read it to choose their answer.
 */
#include "adaptation/btapp/btapp_dm_co.h"

#include <cstring>

#include "adaptation/bta_co/bta_dm_co_app.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr tBT_TRACE_TYPE kCoEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
// Authentication requirement values (bit 0 MITM, bits 1-2 bonding).
constexpr uint8_t kAuthMitm = 0x01;
constexpr uint8_t kAuthDedicated = 0x02;
constexpr uint8_t kAuthGeneral = 0x04;
constexpr uint8_t kAuthBondingBits = kAuthDedicated | kAuthGeneral;

bool co_trace() { return appl_trace_level > BT_TRACE_LEVEL_API; }

// Only a yes or no leaves the GKI_disable section, so no record pointer is used after the lock is
// released.
bool has_device_record(const BD_ADDR bd_addr) {
  GKI_disable();
  const bool found = btui_get_device_record(bd_addr) != nullptr;
  GKI_enable();
  return found;
}

// The asking peer's address is stored before the lookup, so it is updated even when FALSE is
// returned. A successful read consumes the data, and a second call needs a fresh supply from the
// framework.
BOOLEAN take_rmt_oob(const BD_ADDR bd_addr, BT_OCTET16 c, BT_OCTET16 r) {
  std::memcpy(btui_cb.oob_bdaddr, bd_addr, BD_ADDR_LEN);  // the peer that last asked
  if (!btui_dm_get_rmt_oob(bd_addr, c, r)) return FALSE;
  btui_dm_clear_rmt_oob(bd_addr);  // one pairing's data
  return TRUE;
}

uint8_t sp_auth_req() { return btui_cfg.sp_auth_req; }

// The payload fills the 14 bytes exactly: 6 of address, then app_id and state each widened to 32
// bits little-endian.
void amp_state_changed(uint8_t app_id, const BD_ADDR bd_addr, uint8_t state) {
  uint8_t p[14];
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(bd_addr, BD_ADDR_LEN);
  w.u32le(app_id);
  w.u32le(state);
  dtun_server_send_signal(BTAPP_SIG_DM_AMP_STATE_CHANGED, p, static_cast<uint16_t>(w.pos()));
}

// The initializers are positional, so their order must match the fields of tBTA_DM_CO_APP.
constexpr tBTA_DM_CO_APP btapp_dm_co_app = {
    btapp_dm_proc_io_req, btapp_dm_proc_io_rsp, btapp_dm_return_loc_oob, take_rmt_oob, sp_auth_req,
    amp_state_changed,
};

}  // namespace

void btapp_dm_co_init() { bta_dm_co_register_app(&btapp_dm_co_app); }

void btapp_dm_proc_io_req(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req,
                          BOOLEAN) {
  // OOB data is present only when the framework supplied it for this peer.
  *p_oob_data = btui_dm_get_rmt_oob(bd_addr, nullptr, nullptr) ? 1 : 0;
  const uint8_t cfg = btui_cfg.sp_auth_req;
  if (co_trace()) LogMsg(kCoEvent, "btapp_dm_proc_io_req cfg:%d, auth_req:%d, oob:%d", cfg, *p_auth_req, *p_oob_data);
  const bool dd = btui_cb.is_dd_bond != 0;
  switch (cfg) {
    case 0:
    case 1:
      *p_auth_req = cfg;
      break;
    // Without a device record the caller's requirement stays as it came. With one and no dedicated
    // bond, MITM is kept and general bonding forced: 3 becomes 5.
    case 2:
    case 4:
      if (has_device_record(bd_addr)) {
        *p_auth_req = dd ? (cfg == 4 ? 3 : 2) : static_cast<uint8_t>((*p_auth_req & kAuthMitm) | kAuthGeneral);
      }
      break;
    default:
      // For example, cfg 5 gives 3 and cfg 3 gives 2, but only during a dedicated bond.
      if (dd) *p_auth_req = (cfg & kAuthGeneral) ? 3 : 2;
      break;
  }
  if (co_trace()) {
    LogMsg(kCoEvent, "auth_req:%d", *p_auth_req);
    LogMsg(kCoEvent, "%s: Sending io_cap_req DTUN signal", "btapp_dm_proc_io_req");
  }
  uint8_t p[9];
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(bd_addr, BD_ADDR_LEN);
  w.u8(*p_io_cap);
  w.u8(*p_oob_data);
  w.u8(*p_auth_req);
  dtun_server_send_signal(BTAPP_SIG_DM_IO_CAP_REQ, p, static_cast<uint16_t>(w.pos()));
}

void btapp_dm_proc_io_rsp(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t auth_req) {
  GKI_disable();
  if (tBTUI_DEVICE_RECORD* rec = btui_get_device_record(bd_addr)) rec->peer_io_cap = io_cap;
  GKI_enable();
  // An auth_req of 3 sets is_dd_bond and stores 2; 5 stores 4 and leaves the flag as it was.
  if (auth_req & kAuthBondingBits) {
    if (auth_req & kAuthDedicated) btui_cb.is_dd_bond = 1;
    std::memcpy(btui_cb.dd_bd_addr, bd_addr, BD_ADDR_LEN);
    btui_cb.dd_auth_req = auth_req & kAuthBondingBits;
    btui_cb.dd_io_cap = io_cap;
  }
  if (co_trace()) LogMsg(kCoEvent, "%s: Sending io_cap_rsp DTUN signal", "btapp_dm_proc_io_rsp");
  uint8_t p[8];
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(bd_addr, BD_ADDR_LEN);
  w.u8(io_cap);
  w.u8(auth_req);
  dtun_server_send_signal(BTAPP_SIG_DM_IO_CAP_RSP, p, static_cast<uint16_t>(w.pos()));
  if (co_trace()) LogMsg(kCoEvent, "btapp_dm_proc_io_rsp auth_req:%d, is_dd_bond:%d", auth_req, btui_cb.is_dd_bond);
}

void btapp_dm_return_loc_oob(BOOLEAN valid, const BT_OCTET16 c, const BT_OCTET16 r) {
  if (btui_dm_has_loc_oob()) return;  // the data handed over already stays
  btui_dm_proc_loc_oob(valid, c, r);
  if (co_trace()) LogMsg(kCoEvent, "btapp_dm_return_loc_oob");
  uint8_t p[2 * BT_OCTET16_LEN];
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(c, BT_OCTET16_LEN);
  w.bytes(r, BT_OCTET16_LEN);
  dtun_server_send_signal(BTAPP_SIG_DM_LOCAL_OOB_KEYS, p, static_cast<uint16_t>(w.pos()));
}
