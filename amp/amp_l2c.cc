// The AMP manager as L2CAP's user: the record registered for every PSM, the
// creation and move hooks, and the A2MP fixed channel coming and going.
#include <cstring>

#include "amp/amp_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

// Gives null both for a null channel and for one without a registration block, so callers such as
// amp_congestion_ind can pass a lookup's result straight in. Each callback pointer inside the
// record may still be null and is tested separately.
const tAMP_APPL_INFO* cb_of(const tAMP_LLCB* p) { return p != nullptr && p->p_rcb != nullptr ? &p->p_rcb->cb : nullptr; }

void amp_connect_ind(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  // Both refusals go directly to L2CAP, because the state machine works on a channel block and
  // none exists yet.
  if (amp_find_rcb_by_psm(psm) == nullptr) {
    AMP_WARNING_LIMITED("AMP - no RCB for L2CA_conn_req, PSM: 0x%04x", psm);
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_PSM, 0, nullptr);
    return;
  }
  tAMP_LLCB* p_llcb = amp_allocate_llcb(lcid, psm);
  if (p_llcb == nullptr) {
    AMP_WARNING_LIMITED("AMP - no memory for LLCB in amp_connect_ind, LCID: 0x%04x", lcid);
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr);
    return;
  }
  // The record lives in this stack frame and is good only until amp_ll_sm_exec returns. ctrl_id
  // stays 0 here; amp_chan_create_ind fills it with the controller the peer named.
  tAMP_PEER_CONN c{};
  bdcpy(c.bd_addr, bd_addr);
  c.psm = psm;
  c.id = id;
  amp_ll_sm_exec(p_llcb, PEER_CONN_REQ, &c);
}

// The connect result bypasses the state machine: the profile hears it first, then a refused
// channel is taken down here.
void amp_connect_cfm(uint16_t lcid, uint16_t result) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    AMP_WARNING("AMP - no LLCB for amp_connect_cfm, CID: 0x%04x", lcid);
    return;
  }
  if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_ConnectCfm_Cb != nullptr) cb->pAMP_ConnectCfm_Cb(lcid, result);
  // The profile may have released the channel from its callback.
  if (result >= L2CAP_CONN_NO_PSM && amp_find_llcb_by_cid(lcid) == p) amp_go_to_full_disconn(p, FALSE);
}

// Each pending result on a channel with a physical link starts that link's inactivity time again
// at the full 30 seconds, so a slow peer does not lose the link halfway through set-up.
void amp_connect_pnd(uint16_t lcid) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return;
  // A channel still being connected on the link keeps it.
  if (p->p_pl != nullptr) amp_pl_start_inact_timer(p->p_pl, AMP_PL_INACT_TOUT);
  if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_ConnectPnd_Cb != nullptr) cb->pAMP_ConnectPnd_Cb(lcid);
}

void amp_config_ind(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP - no LLCB for amp_config_ind, CID: 0x%04x", lcid);
    return;
  }
  // This only warns; the request goes to the state machine either way. A request without the FCR
  // option counts as unsuitable too, and a channel with no physical link is not checked.
  if (p->p_pl != nullptr && !(p_cfg->fcr_present && (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE || p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE)))
    AMP_WARNING("AMP   CID 0x%04x mode is neither enhanced nor streaming. Is not supposed to use AMP", lcid);
  amp_ll_sm_exec(p, PEER_CONF_REQ, p_cfg);
}

void amp_config_cfm(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return;
  amp_ll_sm_exec(p, PEER_CONF_RESP, p_cfg);
}

void amp_disconnect_ind(uint16_t lcid, BOOLEAN ack_needed) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    // Even with no block left, a request that wants an acknowledgement is answered, or the peer
    // would be left waiting.
    if (ack_needed) L2CA_DisconnectRsp(lcid);
    return;
  }
  // The event carries no data, so ack_needed and disc_ind_owed must be in the block before the
  // state machine runs.
  p->ack_needed = ack_needed;
  if (!ack_needed) p->disc_ind_owed = TRUE;
  amp_ll_sm_exec(p, PEER_DISC_IND, nullptr);
}

void amp_disconnect_cfm(uint16_t lcid, uint16_t result) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return;
  // As with the indication, the result travels in the block and has to be stored before the event.
  p->disc_result = result;
  p->disc_cfm_owed = TRUE;
  amp_ll_sm_exec(p, PEER_DISC_CFM, nullptr);
}

void amp_qos_violation(const BD_ADDR bd_addr) {
  // The walk goes by index and resumes at i + 1, so it does not depend on the current block
  // surviving its callback. A profile with two channels to this peer is called twice with the same
  // address.
  for (uint16_t i = amp_find_llcb_by_bd_addr(0, bd_addr); i != AMP_INVALID_IND;
       i = amp_find_llcb_by_bd_addr(static_cast<uint16_t>(i + 1), bd_addr)) {
    const tAMP_APPL_INFO* cb = cb_of(&amp_cb.llcb[i]);
    AMP_EVENT("amp_qos_violation() notifies CID: 0x%04x", amp_cb.llcb[i].lcid);
    if (cb != nullptr && cb->pAMP_QoSViolationInd_Cb != nullptr) cb->pAMP_QoSViolationInd_Cb(bd_addr);
  }
}

void amp_data_ind(uint16_t lcid, BT_HDR* p_buf) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP - no LLCB for amp_data_ind, CID: %d", lcid);
    // With no channel to take it, the buffer is freed here; otherwise it is handed on with the
    // event and must not be touched afterwards.
    GKI_freebuf(p_buf);
    return;
  }
  amp_ll_sm_exec(p, PEER_DATA_IND, p_buf);
}

// Congestion does not pass through the state machine; it goes straight to the profile, or is
// dropped when the channel or callback is missing.
void amp_congestion_ind(uint16_t lcid, BOOLEAN congested) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  const tAMP_APPL_INFO* cb = cb_of(p);
  if (cb == nullptr || cb->pAMP_CongestionStatus_Cb == nullptr) {
    AMP_DEBUG("amp_congestion_ind() ignored CID: 0x%04x", lcid);
    return;
  }
  AMP_DEBUG("amp_congestion_ind() notifies CID: 0x%04x", lcid);
  cb->pAMP_CongestionStatus_Cb(lcid, congested);
}

void amp_tx_complete_ind(uint16_t lcid, uint16_t) {
  if (amp_find_llcb_by_cid(lcid) == nullptr) AMP_DEBUG("amp_tx_complete_ind() unknown CID: 0x%04x", lcid);
}

void amp_chan_create_ind(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id, uint8_t ctrl_id) {
  tAMP_LLCB* p = amp_allocate_llcb(lcid, psm);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP - no memory for LLCB in amp_chan_create_ind, LCID: 0x%04x", lcid);
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr);
    return;
  }
  tAMP_PEER_CONN c{};
  bdcpy(c.bd_addr, bd_addr);
  c.psm = psm;
  c.id = id;
  c.ctrl_id = ctrl_id;
  amp_ll_sm_exec(p, PEER_CREATE_CHAN_REQ, &c);
}

void amp_chan_create_cfm(uint16_t lcid, uint16_t result) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return;
  if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_ConnectCfm_Cb != nullptr) cb->pAMP_ConnectCfm_Cb(lcid, result);
  if (result >= L2CAP_CONN_NO_PSM && amp_find_llcb_by_cid(lcid) == p) {
    // The test keeps the unsigned count from wrapping from 0 to 65535.
    if (p->p_pl != nullptr && p->p_pl->num_llcbs > 0) {
      p->p_pl->num_llcbs--;
    } else {
      AMP_WARNING("AMP - no PhL for CID: %d in amp_chan_create_cfm()", lcid);
    }
    // Unlike amp_connect_cfm, a failed creation frees the block directly instead of going through
    // amp_go_to_full_disconn. p is stale after this call.
    amp_deallocate_llcb(lcid);
  }
}

void amp_chan_move_ind(uint16_t lcid, uint8_t ctrl_id) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    L2CA_AmpMoveChanRsp(lcid, 4);
    return;
  }
  // The profile hears of the move before the state machine has decided on it.
  if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_MoveInd_Cb != nullptr) cb->pAMP_MoveInd_Cb(lcid, ctrl_id);
  uint8_t c = ctrl_id;
  amp_ll_sm_exec(p, PEER_MOVE_REQ, &c);
}

void amp_chan_move_conf_resp(uint16_t lcid) {
  AMP_EVENT("AMP   MOVE CONFIRMATION RESPONSE is rcvd for CID 0x%04x", lcid);
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_MoveCfmRsp_Cb != nullptr) cb->pAMP_MoveCfmRsp_Cb(lcid);
}

// The transmit flow parameters of a logical link: that of a channel running on it.
BOOLEAN amp_get_tx_ext_flow_spec(uint8_t ctrl_id, uint16_t ll_handle, tL2CAP_EXT_FLOW_SPEC* p_spec) {
  if (p_spec == nullptr) return FALSE;
  for (const tAMP_LLCB& l : amp_cb.llcb) {
    // A handle counts only together with its controller id, and only while the channel's logical
    // link is marked valid.
    if (!l.in_use || l.p_pl == nullptr || !l.ll_valid || l.ll_handle != ll_handle || l.ctrl_id != ctrl_id) continue;
    // Several channels can share one logical link, so a channel without a flow specification does
    // not end the search. The first match that has one wins; on FALSE the caller's record is left
    // unwritten.
    if (!l.own_cfg.ext_flow_spec_present) continue;
    *p_spec = l.own_cfg.ext_flow_spec;
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void amp_chan_move_resp_conf(uint16_t lcid, uint16_t result, uint8_t is_rsp) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  // Only a confirmation is reported to the profile here; a response goes to the state machine
  // alone.
  if (!is_rsp) {
    if (const tAMP_APPL_INFO* cb = cb_of(p); cb != nullptr && cb->pAMP_MoveRspCfm_Cb != nullptr)
      cb->pAMP_MoveRspCfm_Cb(lcid, static_cast<uint8_t>(result));
  }
  AMP_EVENT("AMP   MOVE %s with result %d is received for CID 0x%04x.", is_rsp ? "response" : "confirmation", result, lcid);
  if (p == nullptr) {
    // A move response calls for a confirmation even when the channel is unknown; an unknown
    // channel's confirmation needs no answer.
    if (is_rsp) L2CA_AmpMoveChanCfm(lcid, 1);
    return;
  }
  // The data's width depends on the event: two bytes here, one byte for PEER_MOVE_REQ.
  uint16_t r = result;
  amp_ll_sm_exec(p, is_rsp ? PEER_MOVE_RSP : PEER_MOVE_CFM, &r);
}

uint8_t amp_chan_move_req(uint16_t cid) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(cid);
  if (p == nullptr) {
    AMP_WARNING("AMP   CID 0x%04x is not in use - move fails", cid);
    return 0;
  }
  // A repeated request during a move counts as success and raises no second UL_MOVE_REQ.
  if (p->state == LOG_LINK_MOVING) return 1;
  if (p->state != BR_EDR && p->state != LOG_LINK_OPERATIONAL) {
    AMP_WARNING("AMP   CID 0x%04x is in wrong state 0x%02x - move fails", cid, p->state);
    return 0;
  }
  uint8_t lc_id = 0, rc_id = 0;
  if (!amp_find_pair_to_move_to(cid, &lc_id, &rc_id)) {
    AMP_WARNING("AMP    no controller to move to for CID 0x%04x, criteria 0x%08x", cid, p->criteria);
    return 0;
  }
  // The order is fixed: local controller id first, remote second.
  uint8_t pair[2] = {lc_id, rc_id};
  AMP_EVENT("AMP - Go to SM to move CID 0x%04x to Ctrlr IDs: local 0x%02x, remote: 0x%02x", cid, lc_id, rc_id);
  // The result is inverted for callers: AMP_SM_OK (0) becomes 1, while any other result, such as
  // AMP_SM_REFUSED (2), becomes 0.
  return amp_ll_sm_exec(p, UL_MOVE_REQ, pair) == AMP_SM_OK ? 1 : 0;
}

void amp_sign_connect_ind(const BD_ADDR bd_addr, BOOLEAN connected) {
  // Splits the address for the %08x%04x traces: bytes 1 to 6 give 0x01020304 and 0x0506, printed
  // as 010203040506.
  const uint32_t hi = (bd_addr[0] << 24) | (bd_addr[1] << 16) | (bd_addr[2] << 8) | bd_addr[3];
  const uint32_t lo = (bd_addr[4] << 8) | bd_addr[5];
  uint16_t i_rh = amp_find_i_rh_by_bd_addr(bd_addr);
  if (connected) {
    AMP_EVENT("AMP   AMP protocol channel with BDA: %08x%04x is connected", hi, lo);
    if (i_rh != AMP_INVALID_IND) {
      // A host whose Discover Request came first already has an entry but still needs ours, so it
      // goes on. In any other state the indication is a duplicate, and a second request is not
      // sent.
      if (amp_cb.rh[i_rh].state != AMP_RH_DISC_REQ_FIRST) {
        AMP_EVENT("AMP   Ignore connection request. Sign Conn already exists with this BDA");
        return;
      }
      AMP_EVENT("AMP   Rcvd DISCOVER REQ from BDA before AMP sign chan ind.");
    } else {
      i_rh = amp_add_rh(bd_addr);
      if (i_rh == AMP_INVALID_IND) return;
    }
    amp_cb.rh[i_rh].state = AMP_RH_DISC_SENT;
    // The link keeps the idle time-out its users gave it: SDP drops a
    // discovery's link at once, and a longer hold here kept every
    // discovered peer's link up for seconds.
    amp_send_discov_request(&amp_cb.rh[i_rh]);
    return;
  }
  AMP_EVENT("AMP   AMP protocol channel with BDA: %08x%04x %s", hi, lo,
            i_rh != AMP_INVALID_IND ? "is disconnected" : "can't be established");
  if (i_rh != AMP_INVALID_IND) {
    amp_remove_rh(bd_addr);
    return;
  }
  // The host is named for the moment only, so that its waiting channels hear.
  i_rh = amp_add_rh(bd_addr);
  if (i_rh == AMP_INVALID_IND) {
    AMP_WARNING("AMP   Can't temporary add remote host");
    return;
  }
  AMP_EVENT("AMP   AMP signaling is absent on rem host");
  AMP_EVENT("AMP   AMP mgr removes rem host info");
  // The entry is released by hand before the waiting channels are told. Clearing in_use leaves the
  // slot's other fields alone, so i_rh can still be passed on.
  amp_cb.rh[i_rh].in_use = FALSE;
  if (amp_cb.rhs_num > 0) amp_cb.rhs_num--;
  amp_amp_mgr_is_absent_on_rh(i_rh);
}

void amp_l2cap_if_init() {
  // The entries are positional and must keep the member order of tL2CAP_AMP_HOOKS. L2CAP is given
  // the address of the record in amp_cb, so it is filled before registering.
  amp_cb.l2c_hooks = {amp_chan_create_ind, amp_chan_create_cfm,     amp_chan_move_ind,
                      amp_chan_move_resp_conf, amp_chan_move_conf_resp, amp_get_tx_ext_flow_spec};
  L2CA_AmpRegister(&amp_cb.l2c_hooks, amp_sign_connect_ind, amp_sig_data_ind);
  amp_l2cap_reg_fill();
}

void amp_l2cap_reg_fill() {
  // Also positional: swapping handlers of the same signature, such as amp_connect_cfm and
  // amp_disconnect_cfm, would still compile and send events to the wrong one.
  amp_cb.l2c_reg = {amp_connect_ind,    amp_connect_cfm,   amp_connect_pnd, amp_config_ind,
                    amp_config_cfm,     amp_disconnect_ind, amp_disconnect_cfm, amp_qos_violation,
                    amp_data_ind,       amp_congestion_ind, amp_tx_complete_ind};
}
