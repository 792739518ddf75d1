// AVCTP's L2CAP bindings: the control channel (basic mode) and the browsing
// channel (enhanced retransmission).
#include <cstring>

#include "avctp/avct_int.h"

namespace {

// Answers a peer's request for a control channel. If no block exists for the address, a new one is
// allocated, and the request is refused when none is free. If a block exists, the request is taken
// only when a CCB on it has AVCT_PASSIVE in its control and the channel is not yet open, which
// covers both sides connecting at once.
void avct_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  uint16_t result = L2CAP_CONN_OK;
  tAVCT_LCB* p_lcb = avct_lcb_by_bd(bd_addr);
  if (p_lcb == nullptr) {
    p_lcb = avct_lcb_alloc(bd_addr);
    if (p_lcb == nullptr) result = L2CAP_CONN_NO_RESOURCES;
  } else {
    const tAVCT_CCB* p_ct = nullptr;
    for (const tAVCT_CCB& c : avct_cb.ccb) {
      if (c.allocated == 0 || c.p_lcb != p_lcb) continue;
      AVCT_TRACE_DEBUG("avct_l2c_is_ct control:x%x", c.cc.control);
      if ((c.cc.control & AVCT_PASSIVE) != 0) {
        p_ct = &c;
        break;
      }
    }
    if (p_ct == nullptr || p_lcb->ch_state == AVCT_CH_OPEN) {
      result = L2CAP_CONN_NO_RESOURCES;
    } else {
      // The lcid of our own attempt is parked before ch_lcid is overwritten below, so
      // avct_l2c_connect_cfm_cback can still find the block by it. If ours was 0x41 and the peer's
      // is 0x42, the block ends with conflict_lcid 0x41 and ch_lcid 0x42.
      p_lcb->conflict_lcid = p_lcb->ch_lcid;
      AVCT_TRACE_DEBUG("avct_l2c_connect_ind_cback conflict_lcid:0x%x", p_lcb->conflict_lcid);
    }
  }
  L2CA_ConnectRsp(bd_addr, id, lcid, result, 0);
  if (result == L2CAP_CONN_OK) {
    // p_lcb is not null here, since result stays L2CAP_CONN_OK only when a block was found or
    // allocated. The flags must start at 0: a bit left from an earlier set-up would let one half
    // of the configuration exchange open the channel alone.
    p_lcb->ch_state = AVCT_CH_CFG;
    p_lcb->ch_flags = 0;
    p_lcb->ch_lcid = lcid;
    avct_l2c_send_cfg(lcid, FALSE);
  }
  AVCT_TRACE_DEBUG("avct_l2c_connect_ind_cback: 0x%x, res: %d, ch_state: %d", lcid, result,
                   p_lcb != nullptr ? p_lcb->ch_state : 0);
}

void avct_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  AVCT_TRACE_DEBUG("avct_l2c_connect_cfm_cback lcid:0x%x result: %d ch_state: %d, conflict_lcid:0x%x", lcid, result,
                   p_lcb->ch_state, p_lcb->conflict_lcid);
  if (p_lcb->ch_state == AVCT_CH_CONN) {
    if (result == L2CAP_CONN_OK) {
      p_lcb->ch_state = AVCT_CH_CFG;
      avct_l2c_send_cfg(lcid, FALSE);
    } else if (p_lcb->conflict_lcid == lcid) {
      // Only the parked channel failed, so the link gets no close event.
      p_lcb->conflict_lcid = 0;
    } else {
      tAVCT_LCB_EVT d;
      d.result = result;
      avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &d);
    }
  } else if (p_lcb->conflict_lcid == lcid) {
    AVCT_TRACE_DEBUG("avct_l2c_connect_cfm_cback ch_state: %d, conflict_lcid:0x%x", p_lcb->ch_state,
                     p_lcb->conflict_lcid);
    // The peer's channel has already taken over, so our own is closed as soon as it comes up. Once
    // conflict_lcid is 0, avct_lcb_by_lcid no longer matches this lcid through it.
    if (result == L2CAP_CONN_OK) L2CA_DisconnectReq(lcid);
    p_lcb->conflict_lcid = 0;
  }
}

// Stores the peer's MTU, by which avct_lcb_send_msg decides on fragmenting, and accepts the
// request. The channel opens when both halves of the exchange are done, in either order: this
// callback sets IND_DONE, avct_l2c_config_cfm_cback sets CFM_DONE, and whichever runs second moves
// ch_state to open and raises LL_OPEN.
void avct_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  AVCT_TRACE_DEBUG("avct_l2c_config_ind_cback: 0x%x, ch_state: %d", lcid, p_lcb->ch_state);
  // Fragmenting needs room for the start header and at least one byte;
  // a smaller MTU than L2CAP's least is taken as that least.
  uint16_t mtu = p_cfg->mtu_present ? p_cfg->mtu : L2CAP_DEFAULT_MTU;
  if (mtu < AVCT_MIN_CONTROL_MTU) mtu = AVCT_MIN_CONTROL_MTU;
  p_lcb->peer_mtu = mtu;
  tL2CAP_CFG_INFO rsp{};
  L2CA_ConfigRsp(lcid, &rsp);
  // A repeated request still updates peer_mtu and gets its response, but this test keeps it from
  // raising LL_OPEN twice.
  if (p_lcb->ch_state == AVCT_CH_CFG && (p_lcb->ch_flags & AVCT_L2C_CFG_IND_DONE) == 0) {
    p_lcb->ch_flags |= AVCT_L2C_CFG_IND_DONE;
    if ((p_lcb->ch_flags & AVCT_L2C_CFG_CFM_DONE) != 0) {
      p_lcb->ch_state = AVCT_CH_OPEN;
      avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
    }
  }
  AVCT_TRACE_DEBUG("ch_state cfi: %d ", p_lcb->ch_state);
}

void avct_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr) return;
  AVCT_TRACE_DEBUG("avct_l2c_config_cfm_cback: 0x%x, ch_state: %d, res: %d", lcid, p_lcb->ch_state, p_cfg->result);
  if (p_lcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    // The cause is saved because the disconnect is confirmed later with a result of its own;
    // avct_l2c_disconnect_cfm_cback then reports the saved one.
    p_lcb->ch_result = p_cfg->result;
    AVCT_TRACE_ERROR("ERROR avct_l2c_config_cfm_cback L2CA_DisconnectReq %d ", p_lcb->ch_state);
    L2CA_DisconnectReq(lcid);
  } else {
    p_lcb->ch_flags |= AVCT_L2C_CFG_CFM_DONE;
    if ((p_lcb->ch_flags & AVCT_L2C_CFG_IND_DONE) != 0) {
      p_lcb->ch_state = AVCT_CH_OPEN;
      avct_lcb_event(p_lcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
    }
  }
  AVCT_TRACE_DEBUG("ch_state cfc: %d ", p_lcb->ch_state);
}

// The response is sent before the block is checked, so an lcid that no block owns is answered too.
// avct_lcb_by_lcid also matches conflict_lcid, hence the test against ch_lcid: without it the end
// of a parked channel would close the live one.
void avct_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;  // a lost conflict channel
  AVCT_TRACE_DEBUG("avct_l2c_disconnect_ind_cback: 0x%x, ch_state: %d", lcid, p_lcb->ch_state);
  tAVCT_LCB_EVT d;
  d.result = AVCT_RESULT_FAIL;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &d);
  AVCT_TRACE_DEBUG("ch_state di: %d ", p_lcb->ch_state);
}

void avct_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  AVCT_TRACE_DEBUG("avct_l2c_disconnect_cfm_cback: 0x%x, ch_state: %d, res: %d", lcid, p_lcb->ch_state, result);
  tAVCT_LCB_EVT d;
  // A saved configuration failure wins over the result of the disconnect itself: with ch_result 2
  // and result 0, the users hear 2. It is cleared afterwards so that it cannot colour a later
  // close.
  d.result = p_lcb->ch_result != 0 ? p_lcb->ch_result : result;
  p_lcb->ch_result = 0;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CLOSE_EVT, &d);
  AVCT_TRACE_DEBUG("ch_state dc: %d ", p_lcb->ch_state);
}

// Passes ownership of p_buf to the state machine: the row for the current state either reassembles
// and routes the packet or frees it. A packet on an lcid that is not a block's ch_lcid is freed
// here.
void avct_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  AVCT_TRACE_DEBUG("avct_l2c_data_ind_cback: 0x%x", lcid);
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) {
    AVCT_PEER_WARNING("ERROR -> avct_l2c_data_ind_cback drop buffer");
    GKI_freebuf(p_buf);
    return;
  }
  tAVCT_LCB_EVT d;
  d.p_buf = p_buf;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_MSG_EVT, &d);
}

void avct_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  AVCT_TRACE_DEBUG("avct_l2c_congestion_ind_cback: 0x%x", lcid);
  tAVCT_LCB* p_lcb = avct_lcb_by_lcid(lcid);
  if (p_lcb == nullptr || p_lcb->ch_lcid != lcid) return;
  tAVCT_LCB_EVT d;
  d.cong = is_congested;
  avct_lcb_event(p_lcb, AVCT_LCB_LL_CONG_EVT, &d);
}

// ---- browsing channel ----

void avct_l2c_br_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t, uint8_t id) {
  // A browsing channel needs a control link that already has a block, and a browse block not yet
  // in use; otherwise it is refused.
  tAVCT_LCB* p_lcb = avct_lcb_by_bd(bd_addr);
  tAVCT_BCB* p_bcb = p_lcb != nullptr ? avct_bcb_by_lcb(p_lcb) : nullptr;
  if (p_bcb == nullptr || p_bcb->allocated != 0) {
    L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_RESOURCES, 0, &avct_l2c_br_etm_opt);
    return;
  }
  // The browse block takes over the link's number, which avct_lcb_alloc set to the table index
  // plus one. Being other than 0, it also marks the browse block as taken.
  p_bcb->allocated = p_lcb->allocated;
  L2CA_ErtmConnectRsp(bd_addr, id, lcid, L2CAP_CONN_OK, 0, &avct_l2c_br_etm_opt);
  p_bcb->ch_state = AVCT_CH_CFG;
  p_bcb->ch_flags = 0;
  p_bcb->ch_lcid = lcid;
  avct_l2c_send_cfg(lcid, TRUE);
}

void avct_l2c_br_connect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CONN) return;
  if (result != L2CAP_CONN_OK) {
    tAVCT_LCB_EVT d;
    d.result = result;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &d);
    return;
  }
  p_bcb->ch_state = AVCT_CH_CFG;
  avct_l2c_send_cfg(lcid, TRUE);
}

// Builds the response by editing the peer's own request. An MTU above 4089 is lowered and sent
// back with an OK result, one within the limit is accepted without being repeated, and a missing
// one counts as L2CAP_DEFAULT_MTU. A request for 5000 thus gives peer_mtu 4089 and an MTU of 4089
// in the response.
void avct_l2c_br_config_ind_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  constexpr uint16_t kMaxBrMtu = 4089;
  p_cfg->qos_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  uint16_t mtu = L2CAP_DEFAULT_MTU;
  if (p_cfg->mtu_present) {
    mtu = p_cfg->mtu;
    if (mtu > kMaxBrMtu) {
      mtu = kMaxBrMtu;
      p_cfg->mtu = kMaxBrMtu;
    } else {
      p_cfg->mtu_present = FALSE;
    }
  }
  AVCT_TRACE_DEBUG("avct_l2c_br_config_ind_cback peer_mtu:%d use:%d", p_cfg->mtu_present ? p_cfg->mtu : mtu, mtu);
  if (mtu < AVCT_MIN_BROWSE_MTU) {
    // The refusal names the least MTU that would do. peer_mtu and the flags are left alone, so the
    // channel stays in configuration and a further request can still complete it.
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p_cfg->mtu_present = TRUE;
    p_cfg->mtu = AVCT_MIN_BROWSE_MTU;
    p_cfg->fcr_present = FALSE;
    p_cfg->fcs_present = FALSE;
    p_cfg->ext_flow_spec_present = FALSE;
    L2CA_ConfigRsp(lcid, p_cfg);
    return;
  }
  p_bcb->peer_mtu = mtu;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(lcid, p_cfg);
  if (p_bcb->ch_state == AVCT_CH_CFG && (p_bcb->ch_flags & AVCT_L2C_CFG_IND_DONE) == 0) {
    p_bcb->ch_flags |= AVCT_L2C_CFG_IND_DONE;
    if ((p_bcb->ch_flags & AVCT_L2C_CFG_CFM_DONE) != 0) {
      p_bcb->ch_state = AVCT_CH_OPEN;
      avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
    }
  }
}

void avct_l2c_br_config_cfm_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr || p_bcb->ch_state != AVCT_CH_CFG) return;
  if (p_cfg->result != L2CAP_CFG_OK) {
    p_bcb->ch_result = p_cfg->result;
    L2CA_DisconnectReq(lcid);
    return;
  }
  p_bcb->ch_flags |= AVCT_L2C_CFG_CFM_DONE;
  if ((p_bcb->ch_flags & AVCT_L2C_CFG_IND_DONE) != 0) {
    p_bcb->ch_state = AVCT_CH_OPEN;
    avct_bcb_event(p_bcb, AVCT_LCB_LL_OPEN_EVT, nullptr);
  }
}

void avct_l2c_br_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed) {
  if (ack_needed) L2CA_DisconnectRsp(lcid);
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT d;
  d.result = AVCT_RESULT_FAIL;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &d);
}

void avct_l2c_br_disconnect_cfm_cback(uint16_t lcid, uint16_t result) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT d;
  d.result = p_bcb->ch_result != 0 ? p_bcb->ch_result : result;
  p_bcb->ch_result = 0;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CLOSE_EVT, &d);
}

void avct_l2c_br_data_ind_cback(uint16_t lcid, BT_HDR* p_buf) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  tAVCT_LCB_EVT d;
  d.p_buf = p_buf;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_MSG_EVT, &d);
}

void avct_l2c_br_congestion_ind_cback(uint16_t lcid, BOOLEAN is_congested) {
  tAVCT_BCB* p_bcb = avct_bcb_by_lcid(lcid);
  if (p_bcb == nullptr) return;
  tAVCT_LCB_EVT d;
  d.cong = is_congested;
  avct_bcb_event(p_bcb, AVCT_LCB_LL_CONG_EVT, &d);
}

}  // namespace

// The slots are positional, so the order must follow tL2CAP_APPL_INFO; nullptr marks a callback
// that is not provided.
const tL2CAP_APPL_INFO avct_l2c_appl = {
    avct_l2c_connect_ind_cback,    avct_l2c_connect_cfm_cback,    nullptr,
    avct_l2c_config_ind_cback,     avct_l2c_config_cfm_cback,     avct_l2c_disconnect_ind_cback,
    avct_l2c_disconnect_cfm_cback, nullptr,                       avct_l2c_data_ind_cback,
    avct_l2c_congestion_ind_cback, nullptr,
};

const tL2CAP_APPL_INFO avct_l2c_br_appl = {
    avct_l2c_br_connect_ind_cback,    avct_l2c_br_connect_cfm_cback,    nullptr,
    avct_l2c_br_config_ind_cback,     avct_l2c_br_config_cfm_cback,     avct_l2c_br_disconnect_ind_cback,
    avct_l2c_br_disconnect_cfm_cback, nullptr,                          avct_l2c_br_data_ind_cback,
    avct_l2c_br_congestion_ind_cback, nullptr,
};

const tL2CAP_ERTM_INFO avct_l2c_br_etm_opt = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, GKI_POOL_ID_3,
                                              GKI_POOL_ID_3,       GKI_POOL_ID_3,           GKI_POOL_ID_3};
const tL2CAP_FCR_OPTS avct_l2c_br_fcr_opts_def = {L2CAP_FCR_ERTM_MODE, 10, 20, 2000, 12000, 0};

// Sends our half of the configuration, whichever side opened the channel. The zeroed cfg leaves
// the remaining options marked absent, so control proposes just an MTU, while browsing adds the
// retransmission options.
void avct_l2c_send_cfg(uint16_t lcid, BOOLEAN browse) {
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  if (browse) {
    cfg.mtu = avct_cb.mtu_br;
    cfg.fcr_present = TRUE;
    cfg.fcr = avct_l2c_br_fcr_opts_def;
  } else {
    cfg.mtu = avct_cb.mtu;
    AVCT_TRACE_DEBUG("avct_l2c snd Cfg Req");
  }
  L2CA_ConfigReq(lcid, &cfg);
}
