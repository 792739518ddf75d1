// AVCTP's API and its connection blocks.
#include <cstring>

#include "avctp/avct_int.h"
#include "devmgr/btm_api.h"

// Holds the control block that AVCTP runs on and the calls an upper layer makes on it.
// AVCT_Register must come first, since it clears and sets up that block. AVCT_CreateConn then
// hands out a handle, the index of a connection block, which later calls turn back into the block
// with avct_ccb_by_idx. Calls that change a connection check their arguments and raise an event on
// its link or browse block, whose state machine does the work. Later outcomes reach the user
// through the connection's control callback.
tAVCT_CB avct_cb;

// The wipe drops earlier connections, links and settings, so the queues, MTUs and trace level have
// to be set after it. An MTU below its minimum is raised: mtu 30 becomes 48, and mtu_br 100
// becomes 335.
void AVCT_Register(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask) {
  AVCT_TRACE_API("AVCT_Register");
  L2CA_Register(AVCT_PSM, &avct_l2c_appl);
  BTM_SetSecurityLevel(TRUE, "", AVCT_SEC_SERVICE, sec_mask, AVCT_PSM, 0, 0);
  BTM_SetSecurityLevel(FALSE, "", AVCT_SEC_SERVICE, sec_mask, AVCT_PSM, 0, 0);
  std::memset(&avct_cb, 0, sizeof avct_cb);
  L2CA_Register(AVCT_BR_PSM, &avct_l2c_br_appl);
  BTM_SetSecurityLevel(TRUE, "", AVCT_BR_SEC_SERVICE, sec_mask, AVCT_BR_PSM, 0, 0);
  BTM_SetSecurityLevel(FALSE, "", AVCT_BR_SEC_SERVICE, sec_mask, AVCT_BR_PSM, 0, 0);
  for (tAVCT_LCB& l : avct_cb.lcb) GKI_init_q(&l.tx_q);
  avct_cb.mtu = mtu < AVCT_MIN_CONTROL_MTU ? AVCT_MIN_CONTROL_MTU : mtu;
  avct_cb.mtu_br = mtu_br < AVCT_MIN_BROWSE_MTU ? AVCT_MIN_BROWSE_MTU : mtu_br;
  avct_cb.trace_level = 2;
}

// Both PSMs AVCT_Register registered go, so neither is left pointing here.
void AVCT_Deregister() {
  AVCT_TRACE_API("AVCT_Deregister");
  L2CA_Deregister(AVCT_PSM);
  L2CA_Deregister(AVCT_BR_PSM);
}

// An acceptor gets a handle with no link attached; an initiator is tied to the peer's link, found
// or newly allocated, if its PID is not yet in use there. The handle is written before the later
// checks, so it counts only when the result is AVCT_SUCCESS.
uint16_t AVCT_CreateConn(uint8_t* p_handle, const tAVCT_CONN_REG* p_cc, const BD_ADDR peer_addr) {
  if (p_handle == nullptr || p_cc == nullptr) return AVCT_NO_RESOURCES;
  AVCT_TRACE_API("AVCT_CreateConn: %d, control:%d", p_cc->role, p_cc->control);
  tAVCT_CCB* p_ccb = avct_ccb_alloc(p_cc);
  if (p_ccb == nullptr) return AVCT_NO_RESOURCES;
  *p_handle = avct_ccb_to_idx(p_ccb);
  if (p_cc->role == AVCT_ACP) return AVCT_SUCCESS;
  if (peer_addr == nullptr) {
    // AVCT_NO_EVT keeps the control callback silent, so the caller learns of the failure from the
    // return value alone.
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
    return AVCT_NO_RESOURCES;
  }
  tAVCT_LCB* p_lcb = avct_lcb_by_bd(peer_addr);
  if (p_lcb == nullptr) p_lcb = avct_lcb_alloc(peer_addr);
  if (p_lcb == nullptr) {
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
    return AVCT_NO_RESOURCES;
  }
  if (avct_lcb_has_pid(p_lcb, p_cc->pid) != nullptr) {
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
    return AVCT_PID_IN_USE;
  }
  p_ccb->p_lcb = p_lcb;
  AVCT_TRACE_DEBUG("ch_state: %d", p_lcb->ch_state);
  tAVCT_LCB_EVT d;
  d.p_ccb = p_ccb;
  avct_lcb_event(p_lcb, AVCT_LCB_UL_BIND_EVT, &d);
  return AVCT_SUCCESS;
}

uint16_t AVCT_RemoveConn(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveConn");
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  if (p_ccb->p_lcb == nullptr) {
    avct_ccb_dealloc(p_ccb, AVCT_NO_EVT, 0, nullptr);
  } else {
    tAVCT_LCB_EVT d;
    d.p_ccb = p_ccb;
    avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_UNBIND_EVT, &d);
  }
  return AVCT_SUCCESS;
}

uint16_t AVCT_CreateBrowse(uint8_t handle, uint8_t role) {
  AVCT_TRACE_API("AVCT_CreateBrowse: %d", role);
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  // The bit lets AVCT_MsgReq accept browse messages before a browse block is attached, and
  // AVCT_RemoveBrowse leaves it set. An acceptor needs no more here, because avct_bcb_open_ind
  // attaches it when the channel opens.
  p_ccb->allocated |= AVCT_ALOC_BCB;
  if (role != AVCT_INT) return AVCT_SUCCESS;
  tAVCT_LCB* p_lcb = p_ccb->p_lcb;
  if (p_lcb == nullptr) return AVCT_NOT_OPEN;
  if (p_lcb->allocated == 0 || p_lcb->allocated > AVCT_NUM_LINKS) return AVCT_BAD_HANDLE;
  tAVCT_BCB* p_bcb = avct_bcb_by_lcb(p_lcb);
  // avct_lcb_by_bcb reads this number as link index plus one, so 2 leads back to lcb[1]. It must
  // be set before the bind event, or avct_bcb_chnl_open would find no link and fail.
  p_bcb->allocated = p_lcb->allocated;
  p_ccb->p_bcb = p_bcb;
  AVCT_TRACE_DEBUG("ch_state: %d", p_bcb->ch_state);
  tAVCT_LCB_EVT d;
  d.p_ccb = p_ccb;
  avct_bcb_event(p_bcb, AVCT_LCB_UL_BIND_EVT, &d);
  return AVCT_SUCCESS;
}

uint16_t AVCT_RemoveBrowse(uint8_t handle) {
  AVCT_TRACE_API("AVCT_RemoveBrowse");
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb == nullptr) return AVCT_BAD_HANDLE;
  if (p_ccb->p_bcb != nullptr) {
    tAVCT_LCB_EVT d;
    d.p_ccb = p_ccb;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &d);
  }
  return AVCT_SUCCESS;
}

uint16_t AVCT_GetBrowseMtu(uint8_t handle) {
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb != nullptr && p_ccb->p_bcb != nullptr) return p_ccb->p_bcb->peer_mtu;
  return AVCT_MIN_BROWSE_MTU;
}

uint16_t AVCT_GetPeerMtu(uint8_t handle) {
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  if (p_ccb != nullptr && p_ccb->p_lcb != nullptr) return p_ccb->p_lcb->peer_mtu;
  return L2CAP_DEFAULT_MTU;
}

// Takes over p_msg: an error result frees it here, otherwise the event's actions own it.
// AVCT_SUCCESS means handed on, not sent, as avct_bcb_send_msg can still drop a message too long
// for the peer.
uint16_t AVCT_MsgReq(uint8_t handle, uint8_t label, uint8_t cr, BT_HDR* p_msg) {
  AVCT_TRACE_API("AVCT_MsgReq");
  if (p_msg == nullptr) return AVCT_NO_RESOURCES;
  AVCT_TRACE_API("len: %d", p_msg->len);
  tAVCT_CCB* p_ccb = avct_ccb_by_idx(handle);
  uint16_t result = AVCT_SUCCESS;
  if (p_ccb == nullptr) {
    result = AVCT_BAD_HANDLE;
  } else if (p_ccb->p_lcb == nullptr) {
    result = AVCT_NOT_OPEN;
  } else {
    tAVCT_LCB_EVT d;
    d.ul_msg = {p_msg, p_ccb, static_cast<uint8_t>(label & 0x0F), cr};
    if (p_msg->layer_specific == AVCT_DATA_BROWSE) {
      if (p_ccb->p_bcb == nullptr && (p_ccb->allocated & AVCT_ALOC_BCB) == 0) {
        result = AVCT_BAD_HANDLE;
      } else {
        p_ccb->p_bcb = avct_bcb_by_lcb(p_ccb->p_lcb);
        avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_MSG_EVT, &d);
      }
    } else {
      avct_lcb_event(p_ccb->p_lcb, AVCT_LCB_UL_MSG_EVT, &d);
    }
  }
  if (result != AVCT_SUCCESS) GKI_freebuf(p_msg);
  return result;
}

// ---- connection blocks ----

tAVCT_CCB* avct_ccb_alloc(const tAVCT_CONN_REG* p_cc) {
  // The slot's position becomes the handle, so a released handle can be given out again.
  for (tAVCT_CCB& c : avct_cb.ccb) {
    if (c.allocated == 0) {
      c = {};
      c.allocated = AVCT_ALOC_LCB;
      c.cc = *p_cc;
      return &c;
    }
  }
  AVCT_TRACE_WARNING("Out of ccbs");
  return nullptr;
}

// The callback is saved first because the block may be cleared before it runs. A connection on a
// browsing channel loses its link but may keep its slot: if p_bcb is still set after the unbind
// event, avct_bcb_close_cfm later sees the null p_lcb and clears the slot.
void avct_ccb_dealloc(tAVCT_CCB* p_ccb, uint8_t event, uint16_t result, const BD_ADDR bd_addr) {
  tAVCT_CTRL_CBACK* p_cback = p_ccb->cc.p_ctrl_cback;
  const uint8_t idx = avct_ccb_to_idx(p_ccb);
  AVCT_TRACE_DEBUG("avct_ccb_dealloc %d", idx);
  if (p_ccb->p_bcb == nullptr) {
    *p_ccb = {};
  } else {
    // The browsing side finishes the release.
    tAVCT_LCB_EVT d;
    d.p_ccb = p_ccb;
    p_ccb->p_lcb = nullptr;
    avct_bcb_event(p_ccb->p_bcb, AVCT_LCB_UL_UNBIND_EVT, &d);
    if (p_ccb->p_bcb == nullptr) *p_ccb = {};  // the browsing channel was not open
  }
  if (event != AVCT_NO_EVT && p_cback != nullptr) p_cback(idx, event, result, bd_addr);
}

uint8_t avct_ccb_to_idx(const tAVCT_CCB* p_ccb) { return static_cast<uint8_t>(p_ccb - avct_cb.ccb); }

tAVCT_CCB* avct_ccb_by_idx(uint8_t idx) {
  if (idx >= AVCT_NUM_CONN) {
    AVCT_TRACE_WARNING("No ccb for idx %d", idx);
    return nullptr;
  }
  tAVCT_CCB* p = &avct_cb.ccb[idx];
  if (p->allocated == 0) {
    AVCT_TRACE_WARNING("ccb %d not allocated", idx);
    return nullptr;
  }
  return p;
}
