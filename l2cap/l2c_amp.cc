// The L2CAP side of AMP channel moves: the AMP manager's hooks, the move
// API and the Move Channel builders. The signalling parser and the channel
// state machine drive the rest.
#include "devmgr/btm_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// Kept across l2c_init: l2cb.is_amp_registered says whether they are in force.
tL2CAP_AMP_HOOKS amp_hooks;

constexpr uint16_t kAmpMgrCid = 3;

// Initiator CID, then a result or a controller id (n bytes, 0 for none).
void send_move_cmd(tL2C_LCB* p_lcb, uint8_t code, uint8_t id, uint16_t cid, uint16_t value, uint8_t n) {
  BT_HDR* p = l2cu_build_header(p_lcb, static_cast<uint16_t>(2 + n), code, id);
  if (p == nullptr) {
    L2C_WARNING("L2CAP - no buffer for move cmd %d", code);
    return;
  }
  hvp::ByteWriter w = l2cu_cmd_writer(p, static_cast<uint16_t>(2 + n));
  w.u16le(cid);
  if (n == 1) w.u8(static_cast<uint8_t>(value));
  if (n == 2) w.u16le(value);
  l2c_link_check_send_pkts(p_lcb, nullptr, p);
}

tL2C_CCB* api_ccb(uint16_t lcid, const char* fn) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, lcid);
  if (p_ccb == nullptr || p_ccb->p_lcb == nullptr) {
    L2C_WARNING("%s - no CCB for CID: 0x%04x", fn, lcid);
    return nullptr;
  }
  return p_ccb;
}

}  // namespace

const tL2CAP_AMP_HOOKS* l2c_amp_hooks() { return l2cb.is_amp_registered ? &amp_hooks : nullptr; }

void l2cu_set_active_mode(tL2C_LCB* p_lcb) {
  if (p_lcb == nullptr) return;
  const tBTM_PM_PWR_MD active{};
  BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p_lcb->remote_bd_addr, &active);
}

BOOLEAN L2CA_AmpRegister(const tL2CAP_AMP_HOOKS* p_hooks, void (*p_conn_cb)(const BD_ADDR, BOOLEAN),
                         void (*p_data_cb)(const BD_ADDR, BT_HDR*)) {
  if (p_hooks == nullptr) return FALSE;
  amp_hooks = *p_hooks;
  l2cb.is_amp_registered = TRUE;
  tL2CAP_FIXED_CHNL_REG reg{};
  reg.pL2CA_FixedConn_Cb = p_conn_cb;
  reg.pL2CA_FixedData_Cb = p_data_cb;
  reg.fixed_chnl_opts = {L2CAP_FCR_ERTM_MODE, 1, 255, 2000, 12000, 670};
  reg.default_idle_tout = 0;
  return L2CA_RegisterFixedChannel(kAmpMgrCid, &reg);
}

BOOLEAN L2CA_AmpMoveChannel(uint16_t lcid, uint8_t rem_ctrl_id) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChannel()  CID: 0x%04x  rem_ctrlr: %u", lcid, rem_ctrl_id);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChannel");
  if (p_ccb == nullptr) return FALSE;
  if (p_ccb->chnl_state != CST_OPEN && p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChannel - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_req(p_ccb, rem_ctrl_id);
  p_ccb->chnl_state = CST_AMP_MOVING;
  btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_L2CAP_CHNL, 60);
  return TRUE;
}

BOOLEAN L2CA_AmpMoveChanRsp(uint16_t lcid, uint16_t result) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChanRsp()  CID: 0x%04x  result: %u", lcid, result);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChanRsp");
  if (p_ccb == nullptr) return FALSE;
  if (p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChanRsp - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_rsp(p_ccb, result);
  return TRUE;
}

BOOLEAN L2CA_AmpMoveChanCfm(uint16_t lcid, uint16_t result) {
  L2C_TRACE(BT_TRACE_LEVEL_WARNING, kL2cApi, "L2CA_AmpMoveChanCfm()  CID: 0x%04x  result: %u", lcid, result);
  tL2C_CCB* p_ccb = api_ccb(lcid, "L2CA_AmpMoveChanCfm");
  if (p_ccb == nullptr) return FALSE;
  if (p_ccb->chnl_state != CST_AMP_MOVING) {
    L2C_WARNING("L2CA_AmpMoveChanCfm - CID: 0x%04x in wrong state: %u", lcid, p_ccb->chnl_state);
    return FALSE;
  }
  l2cu_send_peer_move_cfm(p_ccb, result);
  return TRUE;
}

void l2cu_send_peer_move_req(tL2C_CCB* p_ccb, uint8_t dest_ctrl_id) {
  l2cu_set_active_mode(p_ccb->p_lcb);
  p_ccb->local_id = l2cu_next_id(p_ccb->p_lcb);
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_REQ, p_ccb->local_id, p_ccb->local_cid, dest_ctrl_id, 1);
}

void l2cu_send_peer_move_rsp(tL2C_CCB* p_ccb, uint16_t result) {
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_RSP, p_ccb->remote_id, p_ccb->remote_cid, result, 2);
}

void l2cu_send_peer_move_cfm(tL2C_CCB* p_ccb, uint16_t result) {
  p_ccb->local_id = l2cu_next_id(p_ccb->p_lcb);
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_CFM, p_ccb->local_id, p_ccb->local_cid, result, 2);
}

void l2cu_send_peer_move_cfm_rsp(tL2C_CCB* p_ccb, uint8_t id) {
  send_move_cmd(p_ccb->p_lcb, L2CAP_CMD_AMP_MOVE_CFM_RSP, id, p_ccb->remote_cid, 0, 0);
}

// --- channels the AMP manager sets up ---------------------------------------------

namespace {

// The one AMP controller record: controller id and its block accounting.
struct tL2C_AMP_CTRL {
  uint8_t ctrl_id;
  uint16_t unacked_blocks;
};
tL2C_AMP_CTRL amp_ctrl;

void copy_ertm(tL2C_CCB* p_ccb, const tL2CAP_ERTM_INFO* p_ertm) {
  p_ccb->ertm_info = *p_ertm;
  uint8_t* pools[] = {&p_ccb->ertm_info.user_rx_pool_id, &p_ccb->ertm_info.user_tx_pool_id,
                      &p_ccb->ertm_info.fcr_rx_pool_id, &p_ccb->ertm_info.fcr_tx_pool_id};
  for (uint8_t* p : pools)
    if (*p == 0xFF) *p = L2CAP_DEFAULT_POOL;
  p_ccb->max_rx_sdu = static_cast<uint16_t>(GKI_get_pool_bufsize(p_ccb->ertm_info.user_rx_pool_id) - 19);
}

}  // namespace

BOOLEAN L2CA_AmpAddLc(uint8_t local_amp_id) {
  L2C_API("L2CA_AmpAddLc local_amp_id=%d", local_amp_id);
  amp_ctrl.ctrl_id = local_amp_id;
  amp_ctrl.unacked_blocks = 0;
  return TRUE;
}

uint16_t L2CA_ReserveCID(const tL2CAP_ERTM_INFO* p_ertm_info) {
  tL2C_CCB* p_ccb = l2cu_allocate_ccb(nullptr, 0);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_ReserveCID() - no CCB");
    return 0;
  }
  if (p_ertm_info != nullptr) p_ccb->ertm_info = *p_ertm_info;
  return p_ccb->local_cid;
}

BOOLEAN L2CA_UnreserveCID(uint16_t cid, tL2CAP_ERTM_INFO* p_ertm_out) {
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr) {
    L2C_WARNING("L2CA_UnreserveCID() - no CCB for CID: 0x%04x", cid);
    return FALSE;
  }
  if (p_ertm_out != nullptr) *p_ertm_out = p_ccb->ertm_info;
  if (p_ccb->p_lcb != nullptr) {
    L2C_WARNING("L2CA_UnreserveCID() - CCB linked for CID: 0x%04x", cid);
    return TRUE;
  }
  l2cu_release_ccb(p_ccb);
  return TRUE;
}

uint16_t L2CA_AmpCreateChannel(uint16_t psm, const BD_ADDR bd_addr, uint8_t rem_ctrl_id, uint16_t reserved_cid,
                               const tL2CAP_ERTM_INFO* p_ertm_info) {
  L2C_API("L2CA_AmpCreateChannel()  PSM: 0x%04x  rem_ctrlr: %u  reserved_cid: 0x%04x ERTM:%p BDA: %08x%04x", psm,
          rem_ctrl_id, reserved_cid, static_cast<const void*>(p_ertm_info),
          (bd_addr[0] << 24) | (bd_addr[1] << 16) | (bd_addr[2] << 8) | bd_addr[3], (bd_addr[4] << 8) | bd_addr[5]);
  if (!BTM_IsDeviceUp()) {
    L2C_WARNING("L2CA_AmpCreateChannel() - BTU not ready");
    return 0;
  }
  tL2C_RCB* p_rcb = l2cu_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    L2C_WARNING("L2CA_AmpCreateChannel() - no RCB for PSM: 0x%04x", psm);
    return 0;
  }
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr || p_lcb->link_state != LINK_CONNECTED ||
      (rem_ctrl_id != 0 && !(p_lcb->peer_chnl_mask[0] & (1u << kAmpMgrCid)))) {
    L2C_WARNING("L2CA_AmpCreateChannel() - not a valid AMP peer p_lcb: 0x%08x",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_lcb)));
    return 0;
  }
  tL2C_CCB* p_ccb = nullptr;
  if (reserved_cid != 0) {
    p_ccb = l2cu_find_ccb_by_cid(nullptr, reserved_cid);
    if (p_ccb != nullptr && p_ccb->p_lcb == nullptr) {
      p_ccb->p_lcb = p_lcb;
      l2cu_enqueue_ccb(p_ccb);
    } else if (p_ccb != nullptr && p_ccb->p_lcb != p_lcb) {
      // Tied to another peer's link: not ours to use.
      p_ccb = nullptr;
    } else if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() - CCB was not found for CID: 0x%08x allocating", reserved_cid);
      p_ccb = l2cu_allocate_ccb(p_lcb, reserved_cid);
    }
    if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() failed to allocate CCB  reserved_cid: 0x%04x", reserved_cid);
      return 0;
    }
  } else {
    p_ccb = l2cu_allocate_ccb(p_lcb, 0);
    if (p_ccb == nullptr) {
      L2C_WARNING("L2CA_AmpCreateChannel() no free CCB  reserved_cid: 0x%04x", reserved_cid);
      return 0;
    }
  }
  p_ccb->p_rcb = p_rcb;
  p_ccb->create_ctrl_id = rem_ctrl_id;
  if (p_ertm_info != nullptr) copy_ertm(p_ccb, p_ertm_info);
  l2c_csm_execute(p_ccb, L2CEVT_L2CA_CONNECT_REQ, nullptr);
  return p_ccb->local_cid;
}

BOOLEAN L2CA_AmpAssignment(uint16_t lcid, uint8_t local_ctrl_id, uint16_t ll_handle) {
  L2C_API("L2CA_AmpAssignment()  CID: 0x%04x controller:%u  ll_handle:%u", lcid, local_ctrl_id, ll_handle);
  if (l2cu_find_ccb_by_cid(nullptr, lcid) == nullptr) return FALSE;
  if (local_ctrl_id == 0) {
    L2C_WARNING("move from BR/EDR to BR/EDR doesn't make sense and crashes the system");
    return TRUE;
  }
  L2C_WARNING("Cannot allocate LLCB, local_amp_id(%d) LLCB handle(0x%04X)", local_ctrl_id, ll_handle);
  return FALSE;
}

BOOLEAN L2CA_AmpRemoveChannel(uint8_t, uint16_t) { return FALSE; }
