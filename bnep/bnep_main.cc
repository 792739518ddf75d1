// BNEP's start-up, its L2CAP callbacks, security, timers and API.
#include <cstring>

#include "bnep/bnep_int.h"
#include "runtime/btu/btu.h"

// Drives a connection from L2CAP channel to connected and back, and implements the user's calls.
// L2CAP callbacks find the block by CID, both directions of configuration meet in
// bnep_both_configured, and the security result decides whether a setup request is sent, answered
// or put to the user. A first setup that fails releases its block before the user is told, while a
// refused role change keeps the connection. All of this works on bnep_cb without locking, so
// callbacks, timers and API calls have to run one at a time.
tBNEP_CB bnep_cb;

namespace {

// Takes the result of the address read. A null or all-zero address is dropped and the flag stays
// clear, so the poll in bnep_process_timeout tries again.
void bnep_read_addr_cb(void* p_bda) {
  static const BD_ADDR kNone = {};
  if (p_bda != nullptr && std::memcmp(p_bda, kNone, BD_ADDR_LEN) != 0) {
    std::memcpy(bnep_cb.my_bda, p_bda, BD_ADDR_LEN);
    bnep_cb.got_my_bd_addr = TRUE;
  }
}

void bnep_report_state(uint16_t handle, const uint8_t* bda, tBNEP_RESULT res, BOOLEAN role_change) {
  if (bnep_cb.p_conn_state_cb != nullptr) bnep_cb.p_conn_state_cb(handle, bda, res, role_change);
}

// Releases the block, then reports (the user may reuse the block at once).
void bnep_release_and_report(tBNEP_CONN* p_bcb, tBNEP_RESULT res, BOOLEAN role_change) {
  // The address and handle are copied first because the release gives the block up, and the report
  // still needs both.
  BD_ADDR bda;
  std::memcpy(bda, p_bcb->rem_bda, BD_ADDR_LEN);
  const uint16_t h = p_bcb->handle;
  bnepu_release_bcb(p_bcb);
  bnep_report_state(h, bda, res, role_change);
}

// Reached from bnep_config_ind or bnep_config_cfm, whichever finishes second. The originator asks
// for security at once; the accepting side just waits in this state under the longer timer.
void bnep_both_configured(tBNEP_CONN* p_bcb) {
  p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_HOST_TIMEOUT);
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
    BNEP_TRACE_API("BNEP initiating security procedures for src uuid 0x%x", bnep_uuid16(p_bcb->src_uuid));
    bnep_start_sec_check(p_bcb, TRUE);
  }
}

void bnep_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_bd_addr(bd_addr);
  // The block is allocated last in this test, after registration and the rule of one connection
  // per address are checked, so a refusal has nothing to release.
  if (!bnep_cb.profile_registered || p_bcb != nullptr || (p_bcb = bnepu_allocate_bcb(bd_addr)) == nullptr) {
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_PSM, 0);
    return;
  }
  p_bcb->con_state = BNEP_STATE_CFG_SETUP;
  p_bcb->l2cap_cid = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  L2CA_ConfigReq(l2cap_cid, &bnep_cb.l2cap_my_cfg);
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP conn ind, CID: 0x%x", l2cap_cid);
}

void bnep_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  // An error result and a confirmation in the wrong state end alike. The user is told just when it
  // started the connection; it has not heard of an incoming one yet.
  if (result != L2CAP_CONN_OK || p_bcb->con_state != BNEP_STATE_CONN_START) {
    BNEP_TRACE_WARNING("BNEP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, p_bcb->l2cap_cid);
    const bool orig = (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) != 0;
    if (orig) {
      bnep_release_and_report(p_bcb, BNEP_CONN_FAILED, FALSE);
    } else {
      bnepu_release_bcb(p_bcb);
    }
    return;
  }
  p_bcb->con_state = BNEP_STATE_CFG_SETUP;
  L2CA_ConfigReq(l2cap_cid, &bnep_cb.l2cap_my_cfg);
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  BNEP_TRACE_EVENT("BNEP - got conn cnf, sent cfg req, CID: 0x%x", p_bcb->l2cap_cid);
}

void bnep_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  BNEP_TRACE_EVENT("BNEP - Rcvd cfg ind, CID: 0x%x", l2cap_cid);
  // A missing MTU counts as too small. An offer of 672 is answered as unacceptable with 1691 as
  // counter-proposal; HIS_CFG_DONE stays clear, so the connection waits for a new request from the
  // peer.
  if (!p_cfg->mtu_present || p_cfg->mtu < BNEP_MTU_SIZE) {
    const uint16_t mtu = p_cfg->mtu_present ? p_cfg->mtu : 0;
    p_cfg->mtu_present = TRUE;
    p_cfg->mtu = BNEP_MTU_SIZE;
    p_cfg->flush_to_present = FALSE;
    p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    L2CA_ConfigRsp(l2cap_cid, p_cfg);
    BNEP_TRACE_EVENT("BNEP - Rcvd cfg ind with bad MTU %d, CID: 0x%x", mtu, l2cap_cid);
    return;
  }
  p_bcb->rem_mtu_size = BNEP_MTU_SIZE;
  p_cfg->mtu_present = FALSE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  p_bcb->con_flags |= BNEP_FLAGS_HIS_CFG_DONE;
  if (p_bcb->con_flags & BNEP_FLAGS_MY_CFG_DONE) bnep_both_configured(p_bcb);
}

void bnep_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  BNEP_TRACE_EVENT("BNEP - Rcvd cfg cfm, CID: 0x%x  Result: %d", l2cap_cid, p_cfg->result);
  if (p_bcb == nullptr) return;
  // Our settings are fixed, so a refusal is not negotiated but ends the connection.
  if (p_cfg->result != L2CAP_CFG_OK) {
    L2CA_DisconnectReq(l2cap_cid);
    if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
      bnep_release_and_report(p_bcb, BNEP_CONN_FAILED_CFG, FALSE);
    } else {
      bnepu_release_bcb(p_bcb);
    }
    return;
  }
  p_bcb->con_flags |= BNEP_FLAGS_MY_CFG_DONE;
  if (p_bcb->con_flags & BNEP_FLAGS_HIS_CFG_DONE) bnep_both_configured(p_bcb);
}

void bnep_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  // The acknowledgement goes out first, so L2CAP gets it even when no block knows the CID.
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  // A working connection is reported as disconnected; one started here, or one in a role change,
  // as failed. A peer's first setup that did not finish is dropped silently: flags 0x46, both
  // sides configured and setup received, match neither 0x01 nor 0x80.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    bnep_release_and_report(p_bcb, BNEP_CONN_DISCONNECTED, FALSE);
  } else if (p_bcb->con_flags & (BNEP_FLAGS_IS_ORIG | BNEP_FLAGS_CONN_COMPLETED)) {
    bnep_release_and_report(p_bcb, BNEP_CONN_FAILED, FALSE);
  } else {
    bnepu_release_bcb(p_bcb);
  }
}

// Just traced: the code that calls L2CA_DisconnectReq releases the block right after, so there is
// nothing left to clear.
void bnep_disconnect_cfm(uint16_t l2cap_cid, uint16_t result) {
  BNEP_TRACE_EVENT("BNEP - Rcvd L2CAP disc cfm, CID: 0x%x, Result 0x%x", l2cap_cid, result);
}

void bnep_congestion_ind(uint16_t l2cap_cid, BOOLEAN is_congested) {
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_cid(l2cap_cid);
  if (p_bcb == nullptr) {
    BNEP_TRACE_WARNING("BNEP - Rcvd L2CAP cong, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (is_congested) {
    p_bcb->con_flags |= BNEP_FLAGS_L2CAP_CONGESTED;
    if (bnep_cb.p_tx_data_flow_cb != nullptr) bnep_cb.p_tx_data_flow_cb(p_bcb->handle, BNEP_TX_FLOW_OFF);
    return;
  }
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_L2CAP_CONGESTED);
  if (bnep_cb.p_tx_data_flow_cb != nullptr) bnep_cb.p_tx_data_flow_cb(p_bcb->handle, BNEP_TX_FLOW_ON);
  // Both conditions are read again on each pass, so the drain stops if congestion returns or the
  // block goes idle meanwhile. On renewed congestion the frames not yet taken stay queued.
  while (p_bcb->con_state != BNEP_STATE_IDLE && !(p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED)) {
    auto* p = static_cast<BT_HDR*>(GKI_dequeue(&p_bcb->xmit_q));
    if (p == nullptr) break;
    bnepu_check_send_packet(p_bcb, p);
  }
}

// What a timeout means depends on the state: the originator's setup request or a filter message is
// repeated, and other steps end the connection. The repeat counter lives in the block, so it spans
// several timer runs.
void bnep_conn_timeout(tBNEP_CONN* p_bcb) {
  BNEP_TRACE_EVENT("BNEP - CCB timeout in state: %d  CID: 0x%x flags %x, re_transmit %d", p_bcb->con_state,
                   p_bcb->l2cap_cid, p_bcb->con_flags, p_bcb->re_transmits);
  if (p_bcb->con_state == BNEP_STATE_CONN_SETUP) {
    if (!(p_bcb->con_flags & BNEP_FLAGS_IS_ORIG)) {
      L2CA_DisconnectReq(p_bcb->l2cap_cid);
      bnepu_release_bcb(p_bcb);
      return;
    }
    // The old value is compared and then raised: 0, 1 and 2 resend, 3 gives up. With
    // BNEP_CONN_TIMEOUT started anew each time, an unanswered setup ends after four runs of 20, 80
    // in all.
    if (p_bcb->re_transmits++ < BNEP_MAX_RETRANSMITS) {
      bnep_send_conn_req(p_bcb);
      btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
      return;
    }
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    bnep_release_and_report(p_bcb, BNEP_CONN_FAILED, FALSE);
    return;
  }
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    // Both filter kinds share the counter: if both answers are missing, one timeout resends both
    // and counts once.
    const uint8_t pend = p_bcb->con_flags & (BNEP_FLAGS_FILTER_RESP_PEND | BNEP_FLAGS_MULTI_RESP_PEND);
    if (pend == 0) return;
    if (p_bcb->re_transmits++ < BNEP_MAX_RETRANSMITS) {
      if (pend & BNEP_FLAGS_FILTER_RESP_PEND) bnepu_send_peer_our_filters(p_bcb);
      if (pend & BNEP_FLAGS_MULTI_RESP_PEND) bnepu_send_peer_our_multi_filters(p_bcb);
      return;
    }
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    bnep_release_and_report(p_bcb, BNEP_SET_FILTER_FAIL, FALSE);
    return;
  }
  BNEP_TRACE_EVENT("BNEP - CCB timeout in state: %d  CID: 0x%x", p_bcb->con_state, p_bcb->l2cap_cid);
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  if (p_bcb->con_flags & BNEP_FLAGS_IS_ORIG) {
    bnep_release_and_report(p_bcb, BNEP_CONN_FAILED, FALSE);
  } else {
    bnepu_release_bcb(p_bcb);
  }
}

// Handles run from 1 to 7 and callers index bcb with handle - 1, so 0 must be refused here to keep
// the index in range.
bool bnep_valid_handle(uint16_t handle) { return handle >= 1 && handle <= BNEP_MAX_CONNECTIONS; }

}  // namespace

void bnep_start_sec_check(tBNEP_CONN* p_bcb, BOOLEAN is_originator) {
  btm_sec_mx_access_request(p_bcb->rem_bda, BNEP_PSM, is_originator, BTM_SEC_PROTO_BNEP, bnep_uuid16(p_bcb->src_uuid),
                            bnep_sec_check_complete, p_bcb);
}

void bnep_sec_check_complete(const uint8_t*, void* p_ref_data, tBTM_STATUS result) {
  auto* p_bcb = static_cast<tBNEP_CONN*>(p_ref_data);
  BNEP_TRACE_EVENT("BNEP security callback returned result %d", result);
  // A result may arrive after the step was abandoned, for instance by a timeout, and is then
  // ignored. The state can still be read because the blocks are a fixed array in bnep_cb.
  if (p_bcb == nullptr || p_bcb->con_state != BNEP_STATE_SEC_CHECKING) {
    BNEP_TRACE_ERROR("BNEP Connection in wrong state %d when security is completed",
                     p_bcb != nullptr ? p_bcb->con_state : 0);
    return;
  }
  const bool ok = result == BTM_SUCCESS;
  const bool role_change = (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) != 0;
  // The peer asked for this setup, so it gets an answer. With a connect callback the user decides
  // and replies through BNEP_ConnectResp; without one the setup is accepted here.
  if (p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD) {
    if (ok && bnep_cb.p_conn_ind_cb != nullptr) {
      // Set before the callback, so that the user can call BNEP_ConnectResp from inside it; that
      // call demands this state.
      p_bcb->con_state = BNEP_STATE_CONN_SETUP;
      bnep_cb.p_conn_ind_cb(p_bcb->handle, p_bcb->rem_bda, &p_bcb->dst_uuid, &p_bcb->src_uuid, role_change);
    } else if (ok) {
      bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_OK);
      bnep_connected(p_bcb);
      bnep_process_pending_ext(p_bcb);
    } else {
      bnep_send_conn_responce(p_bcb, BNEP_SETUP_CONN_NOT_ALLOWED);
      // A refused role change keeps the channel and goes back to the old roles; a refused first
      // setup has nothing to return to and is dropped.
      if (role_change) {
        p_bcb->src_uuid = p_bcb->prv_src_uuid;
        p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
        p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
        p_bcb->con_state = BNEP_STATE_CONNECTED;
      } else {
        L2CA_DisconnectReq(p_bcb->l2cap_cid);
        bnepu_release_bcb(p_bcb);
      }
    }
    return;
  }
  if (ok) {
    p_bcb->con_state = BNEP_STATE_CONN_SETUP;
    bnep_send_conn_req(p_bcb);
    btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  } else if (role_change) {
    // State and roles are put back before the report, so a callback that asks BNEP_GetStatus sees
    // the old roles. The connection itself goes on.
    p_bcb->con_state = BNEP_STATE_CONNECTED;
    p_bcb->src_uuid = p_bcb->prv_src_uuid;
    p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
    bnep_report_state(p_bcb->handle, p_bcb->rem_bda, BNEP_SECURITY_FAIL, TRUE);
  } else {
    L2CA_DisconnectReq(p_bcb->l2cap_cid);
    bnep_release_and_report(p_bcb, BNEP_SECURITY_FAIL, FALSE);
  }
}

void bnep_connected(tBNEP_CONN* p_bcb) {
  // Has to be read before the flag is set, otherwise a first connection would be reported as a
  // role change.
  const BOOLEAN is_role_change = (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) ? TRUE : FALSE;
  p_bcb->con_state = BNEP_STATE_CONNECTED;
  p_bcb->con_flags |= BNEP_FLAGS_CONN_COMPLETED;
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
  btu_stop_timer(&p_bcb->conn_tle);
  p_bcb->re_transmits = 0;
  bnep_report_state(p_bcb->handle, p_bcb->rem_bda, BNEP_SUCCESS, is_role_change);
}

tBNEP_RESULT bnep_register_with_l2cap() {
  std::memset(&bnep_cb.l2cap_my_cfg, 0, sizeof(bnep_cb.l2cap_my_cfg));
  bnep_cb.l2cap_my_cfg.mtu_present = TRUE;
  bnep_cb.l2cap_my_cfg.mtu = BNEP_MTU_SIZE;
  bnep_cb.l2cap_my_cfg.flush_to_present = TRUE;
  bnep_cb.l2cap_my_cfg.flush_to = 0xFFFF;
  // The record lives in bnep_cb, not on the stack, so the pointer handed to L2CA_Register stays
  // valid after the return.
  tL2CAP_APPL_INFO& r = bnep_cb.reg_info;
  r = tL2CAP_APPL_INFO{};
  r.pL2CA_ConnectInd_Cb = bnep_connect_ind;
  r.pL2CA_ConnectCfm_Cb = bnep_connect_cfm;
  r.pL2CA_ConfigInd_Cb = bnep_config_ind;
  r.pL2CA_ConfigCfm_Cb = bnep_config_cfm;
  r.pL2CA_DisconnectInd_Cb = bnep_disconnect_ind;
  r.pL2CA_DisconnectCfm_Cb = bnep_disconnect_cfm;
  r.pL2CA_DataInd_Cb = bnep_data_ind;
  r.pL2CA_CongestionStatus_Cb = bnep_congestion_ind;
  if (L2CA_Register(BNEP_PSM, &bnep_cb.reg_info) == 0) {
    BNEP_TRACE_ERROR("BNEP - Registration failed");
    return BNEP_SECURITY_FAIL;
  }
  return BNEP_SUCCESS;
}

void BNEP_Init() {
  // Wipes connections, callbacks and the registration, so a user has to register after this call.
  // The timer entries are initialised afterwards because the wipe would undo that.
  std::memset(&bnep_cb, 0, sizeof(bnep_cb));
  BNEP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  for (tBNEP_CONN& b : bnep_cb.bcb) GKI_init_timer_list_entry(&b.conn_tle);
  GKI_init_timer_list_entry(&bnep_cb.bnep_tle);
  // Starts the address poll. The entry gets no param here, which is how bnep_process_timeout tells
  // it from a connection's timer.
  btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_ADDR_POLL_SECS);
}

void bnep_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle->param != 0) {
    bnep_conn_timeout(reinterpret_cast<tBNEP_CONN*>(p_tle->param));
    return;
  }
  if (bnep_cb.got_my_bd_addr) return;
  // The address may come during this call or later. If later, the timer is started once more and
  // the next expiry ends at the flag test above.
  if (BTM_IsDeviceUp()) BTM_ReadLocalDeviceAddr(bnep_read_addr_cb);
  // Once the address is known the poll ends: no timer is left running for it.
  if (!bnep_cb.got_my_bd_addr) btu_start_timer(&bnep_cb.bnep_tle, BTU_TTYPE_BNEP, BNEP_ADDR_POLL_SECS);
}

const uint8_t* BNEP_GetMyBdAddr() { return bnep_cb.got_my_bd_addr ? bnep_cb.my_bda : nullptr; }

tBNEP_RESULT BNEP_Register(const tBNEP_REGISTER* p_reg_info) {
  if (p_reg_info == nullptr || p_reg_info->p_conn_state_cb == nullptr) return BNEP_SECURITY_FAIL;
  bnep_cb.p_conn_ind_cb = p_reg_info->p_conn_ind_cb;
  bnep_cb.p_conn_state_cb = p_reg_info->p_conn_state_cb;
  bnep_cb.p_data_ind_cb = p_reg_info->p_data_ind_cb;
  bnep_cb.p_data_buf_cb = p_reg_info->p_data_buf_cb;
  bnep_cb.p_filter_ind_cb = p_reg_info->p_filter_ind_cb;
  bnep_cb.p_mfilter_ind_cb = p_reg_info->p_mfilter_ind_cb;
  bnep_cb.p_tx_data_flow_cb = p_reg_info->p_tx_data_flow_cb;
  if (bnep_register_with_l2cap() != BNEP_SUCCESS) return BNEP_SECURITY_FAIL;
  bnep_cb.profile_registered = TRUE;
  return BNEP_SUCCESS;
}

void BNEP_Deregister() {
  // New connections are refused from here on, in both directions. Later events meet null
  // callbacks, which bnep_report_state and bnep_congestion_ind skip.
  bnep_cb.profile_registered = FALSE;
  bnep_cb.p_conn_ind_cb = nullptr;
  bnep_cb.p_conn_state_cb = nullptr;
  bnep_cb.p_data_ind_cb = nullptr;
  bnep_cb.p_data_buf_cb = nullptr;
  bnep_cb.p_filter_ind_cb = nullptr;
  bnep_cb.p_mfilter_ind_cb = nullptr;
  bnep_cb.p_tx_data_flow_cb = nullptr;
  L2CA_Deregister(BNEP_PSM);
}

tBNEP_RESULT BNEP_Connect(const uint8_t* p_rem_bda, const tSDP_UUID* src_uuid, const tSDP_UUID* dst_uuid,
                          uint16_t* p_handle) {
  if (p_rem_bda == nullptr || src_uuid == nullptr || dst_uuid == nullptr) return BNEP_NO_RESOURCES;
  BNEP_TRACE_API("BNEP_Connect()  BDA: %02x-%02x-%02x-%02x-%02x-%02x", p_rem_bda[0], p_rem_bda[1], p_rem_bda[2],
                 p_rem_bda[3], p_rem_bda[4], p_rem_bda[5]);
  if (!bnep_cb.profile_registered) return BNEP_WRONG_STATE;
  // Both UUIDs must have the same length of 2, 4 or 16 bytes: 2 with 16 is refused here, 3 with 3
  // by the next test.
  if (src_uuid->len != dst_uuid->len) return BNEP_CONN_FAILED_UUID_SIZE;
  if (src_uuid->len != 2 && src_uuid->len != 4 && src_uuid->len != 16) return BNEP_CONN_FAILED_UUID_SIZE;
  tBNEP_CONN* p_bcb = bnepu_find_bcb_by_bd_addr(p_rem_bda);
  if (p_bcb != nullptr) {
    if (p_bcb->con_state != BNEP_STATE_CONNECTED) return BNEP_WRONG_STATE;
    p_bcb->prv_src_uuid = p_bcb->src_uuid;
    p_bcb->prv_dst_uuid = p_bcb->dst_uuid;
  } else if ((p_bcb = bnepu_allocate_bcb(p_rem_bda)) == nullptr) {
    return BNEP_NO_RESOURCES;
  }
  p_bcb->con_flags |= BNEP_FLAGS_IS_ORIG;
  p_bcb->src_uuid = *src_uuid;
  p_bcb->dst_uuid = *dst_uuid;
  // A role change keeps its L2CAP channel, so it skips connecting and configuration and goes
  // straight to security.
  if (p_bcb->con_state == BNEP_STATE_CONNECTED) {
    p_bcb->con_state = BNEP_STATE_SEC_CHECKING;
    BNEP_TRACE_API("BNEP initiating security procedures for src uuid 0x%x", bnep_uuid16(p_bcb->src_uuid));
    if (p_handle != nullptr) *p_handle = p_bcb->handle;
    bnep_start_sec_check(p_bcb, TRUE);
    return BNEP_SUCCESS;
  }
  p_bcb->con_state = BNEP_STATE_CONN_START;
  const uint16_t cid = L2CA_ConnectReq(BNEP_PSM, p_bcb->rem_bda);
  if (cid == 0) {
    BNEP_TRACE_ERROR("BNEP - Originate failed");
    // The user hears of this failure twice, through the state callback and the return value.
    // *p_handle is left unwritten.
    bnep_release_and_report(p_bcb, BNEP_CONN_FAILED, FALSE);
    return BNEP_CONN_FAILED;
  }
  p_bcb->l2cap_cid = cid;
  btu_start_timer(&p_bcb->conn_tle, BTU_TTYPE_BNEP, BNEP_CONN_TIMEOUT);
  if (p_handle != nullptr) *p_handle = p_bcb->handle;
  return BNEP_SUCCESS;
}

tBNEP_RESULT BNEP_ConnectResp(uint16_t handle, tBNEP_RESULT resp) {
  if (!bnep_valid_handle(handle)) return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  // CONN_SETUP is also the state of an originator waiting for the peer, so the flag must show that
  // the setup came from the peer. Once it is cleared, a second answer fails with BNEP_WRONG_STATE.
  if (p_bcb->con_state != BNEP_STATE_CONN_SETUP || !(p_bcb->con_flags & BNEP_FLAGS_SETUP_RCVD))
    return BNEP_WRONG_STATE;
  BNEP_TRACE_API("BNEP_ConnectResp()  for handle %d, responce %d", handle, resp);
  // Refusals without a code of their own go out as not allowed, for example BNEP_NO_RESOURCES as
  // 4.
  uint16_t code = BNEP_SETUP_CONN_NOT_ALLOWED;
  if (resp == BNEP_SUCCESS) code = BNEP_SETUP_CONN_OK;
  else if (resp == BNEP_CONN_FAILED_DST_UUID) code = BNEP_SETUP_INVALID_DEST_UUID;
  else if (resp == BNEP_CONN_FAILED_SRC_UUID) code = BNEP_SETUP_INVALID_SRC_UUID;
  else if (resp == BNEP_CONN_FAILED_UUID_SIZE) code = BNEP_SETUP_INVALID_UUID_SIZE;
  bnep_send_conn_responce(p_bcb, code);
  p_bcb->con_flags &= static_cast<uint8_t>(~BNEP_FLAGS_SETUP_RCVD);
  // A refused role change falls back to the old roles. A refused first setup keeps its channel and
  // stays in CONN_SETUP, where bnep_conn_timeout closes it if the timer runs out.
  if (resp == BNEP_SUCCESS) {
    bnep_connected(p_bcb);
  } else if (p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED) {
    p_bcb->src_uuid = p_bcb->prv_src_uuid;
    p_bcb->dst_uuid = p_bcb->prv_dst_uuid;
    p_bcb->con_state = BNEP_STATE_CONNECTED;
  }
  bnep_process_pending_ext(p_bcb);
  return BNEP_SUCCESS;
}

tBNEP_RESULT BNEP_Disconnect(uint16_t handle) {
  if (!bnep_valid_handle(handle)) return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  if (p_bcb->con_state == BNEP_STATE_IDLE) return BNEP_WRONG_HANDLE;
  BNEP_TRACE_API("BNEP_Disconnect()  for handle %d", handle);
  // No state callback is made here: the caller has the return value, and the block is given up
  // before L2CAP confirms.
  L2CA_DisconnectReq(p_bcb->l2cap_cid);
  bnepu_release_bcb(p_bcb);
  return BNEP_SUCCESS;
}

// Each refusal frees p_buf before returning. The payload may start at any offset, so the size test
// asks for room as if it had to move: 1500 bytes need a buffer of BT_HDR_SIZE + 1530.
tBNEP_RESULT BNEP_WriteBuf(uint16_t handle, const uint8_t* p_dest_addr, BT_HDR* p_buf, uint16_t protocol,
                           const uint8_t* p_src_addr, BOOLEAN fw_ext_present) {
  if (p_buf == nullptr) return BNEP_NO_RESOURCES;
  if (!bnep_valid_handle(handle) || p_dest_addr == nullptr) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_HANDLE;
  }
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  if (p_buf->len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", p_buf->len, BNEP_MTU_SIZE);
    GKI_freebuf(p_buf);
    return BNEP_MTU_EXCEDED;
  }
  if (p_bcb->con_state != BNEP_STATE_CONNECTED) {
    GKI_freebuf(p_buf);
    return BNEP_WRONG_HANDLE;
  }
  // Room for the payload moved behind the largest header.
  if (GKI_get_buf_size(p_buf) < BT_HDR_SIZE + BNEP_WRITE_OFFSET + p_buf->len) {
    GKI_freebuf(p_buf);
    return BNEP_NO_RESOURCES;
  }
  // Protocol and length go in by address, so the filter check may alter both; the header must
  // therefore be built after it, from the new values.
  const tBNEP_RESULT allowed =
      bnep_is_packet_allowed(p_bcb, p_dest_addr, &protocol, fw_ext_present, bt_hdr_data(p_buf), &p_buf->len);
  if (allowed != BNEP_SUCCESS) {
    GKI_freebuf(p_buf);
    return allowed;
  }
  // The limit applies while congested: the frame that would be the 21st in the queue is refused.
  if ((p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED) && p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH) {
    GKI_freebuf(p_buf);
    return BNEP_Q_SIZE_EXCEEDED;
  }
  bnepu_build_bnep_hdr(p_bcb, p_buf, protocol, p_src_addr, p_dest_addr, fw_ext_present);
  bnepu_check_send_packet(p_bcb, p_buf);
  return BNEP_SUCCESS;
}

tBNEP_RESULT BNEP_Write(uint16_t handle, const uint8_t* p_dest_addr, const uint8_t* p_data, uint16_t len,
                        uint16_t protocol, const uint8_t* p_src_addr, BOOLEAN fw_ext_present) {
  if (len > BNEP_MTU_SIZE) {
    BNEP_TRACE_ERROR("BNEP_Write() length %d exceeded MTU %d", len, BNEP_MTU_SIZE);
    return BNEP_MTU_EXCEDED;
  }
  // These tests repeat those of BNEP_WriteBuf, so a write that is bound to fail takes no buffer
  // from the pool. An empty payload may come with a null p_data.
  if (!bnep_valid_handle(handle) || p_dest_addr == nullptr || (p_data == nullptr && len != 0))
    return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  if (p_bcb->con_state != BNEP_STATE_CONNECTED) return BNEP_WRONG_HANDLE;
  if ((p_bcb->con_flags & BNEP_FLAGS_L2CAP_CONGESTED) && p_bcb->xmit_q.count >= BNEP_MAX_XMITQ_DEPTH)
    return BNEP_Q_SIZE_EXCEEDED;
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (p_buf == nullptr) {
    BNEP_TRACE_ERROR("BNEP_Write() not able to get buffer");
    return BNEP_NO_RESOURCES;
  }
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  p_buf->offset = BNEP_WRITE_OFFSET;
  p_buf->len = len;
  if (len != 0) std::memcpy(bt_hdr_data(p_buf), p_data, len);
  return BNEP_WriteBuf(handle, p_dest_addr, p_buf, protocol, p_src_addr, fw_ext_present);
}

tBNEP_RESULT BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                     const uint16_t* p_end_array) {
  if (!bnep_valid_handle(handle)) return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  // The flag admits filters during a role change, when the state is not connected for a while.
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED))
    return BNEP_WRONG_STATE;
  if (num_filters != 0 && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  // Checked before the copy, because the arrays in the block hold BNEP_MAX_PROT_FILTERS entries. 0
  // is allowed, needs no arrays and replaces the earlier list with an empty one.
  if (num_filters > BNEP_MAX_PROT_FILTERS) return BNEP_TOO_MANY_FILTERS;
  p_bcb->sent_num_filters = num_filters;
  for (uint16_t i = 0; i < num_filters; ++i) {
    p_bcb->sent_prot_filter_start[i] = p_start_array[i];
    p_bcb->sent_prot_filter_end[i] = p_end_array[i];
  }
  bnepu_send_peer_our_filters(p_bcb);
  return BNEP_SUCCESS;
}

tBNEP_RESULT BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const uint8_t* p_start_array,
                                      const uint8_t* p_end_array) {
  if (!bnep_valid_handle(handle)) return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED))
    return BNEP_WRONG_STATE;
  if (num_filters != 0 && (p_start_array == nullptr || p_end_array == nullptr)) return BNEP_SET_FILTER_FAIL;
  if (num_filters > BNEP_MAX_MULTI_FILTERS) return BNEP_TOO_MANY_FILTERS;
  p_bcb->sent_mcast_filters = num_filters;
  for (uint16_t i = 0; i < num_filters; ++i) {
    // The input is one flat array of addresses: at 6 bytes each, entry 2 begins at byte 12.
    std::memcpy(p_bcb->sent_mcast_filter_start[i], p_start_array + i * BD_ADDR_LEN, BD_ADDR_LEN);
    std::memcpy(p_bcb->sent_mcast_filter_end[i], p_end_array + i * BD_ADDR_LEN, BD_ADDR_LEN);
  }
  bnepu_send_peer_our_multi_filters(p_bcb);
  return BNEP_SUCCESS;
}

// Clears the record before the state test, so a caller that gets BNEP_WRONG_STATE finds con_status
// 0 and no stale data. A bad handle returns earlier and leaves the record untouched.
tBNEP_RESULT BNEP_GetStatus(uint16_t handle, tBNEP_STATUS* p_status) {
  if (p_status == nullptr) return BNEP_NO_RESOURCES;
  if (!bnep_valid_handle(handle)) return BNEP_WRONG_HANDLE;
  tBNEP_CONN* p_bcb = &bnep_cb.bcb[handle - 1];
  *p_status = tBNEP_STATUS{};
  if (p_bcb->con_state != BNEP_STATE_CONNECTED && !(p_bcb->con_flags & BNEP_FLAGS_CONN_COMPLETED))
    return BNEP_WRONG_STATE;
  p_status->con_status = 1;
  p_status->l2cap_cid = p_bcb->l2cap_cid;
  std::memcpy(p_status->rem_bda, p_bcb->rem_bda, BD_ADDR_LEN);
  p_status->rem_mtu_size = p_bcb->rem_mtu_size;
  p_status->xmit_q_depth = p_bcb->xmit_q.count;
  p_status->sent_num_filters = p_bcb->sent_num_filters;
  p_status->sent_mcast_filters = p_bcb->sent_mcast_filters;
  p_status->rcvd_num_filters = p_bcb->rcvd_num_filters;
  p_status->rcvd_mcast_filters = p_bcb->rcvd_mcast_filters;
  p_status->src_uuid = p_bcb->src_uuid;
  p_status->dst_uuid = p_bcb->dst_uuid;
  return BNEP_SUCCESS;
}

void bnep_dump_status() {
  const uint8_t* a = bnep_cb.my_bda;
  BNEP_TRACE_DEBUG("BNEP my BD Addr %x.%x.%x.%x.%x.%x", a[0], a[1], a[2], a[3], a[4], a[5]);
  BNEP_TRACE_DEBUG("profile registered %d, trace %d, got_my_bd_addr %d", bnep_cb.profile_registered,
                   bnep_trace_level.load(), bnep_cb.got_my_bd_addr);
  // Idle blocks are printed too. The first number is the index, so connection 3 in the output has
  // handle 4.
  for (uint16_t i = 0; i < BNEP_MAX_CONNECTIONS; ++i) {
    const tBNEP_CONN& b = bnep_cb.bcb[i];
    BNEP_TRACE_DEBUG("%d state %d, flags 0x%x, cid %d, pfilts %d, mfilts %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x",
                     i, b.con_state, b.con_flags, b.l2cap_cid, b.rcvd_num_filters, b.rcvd_mcast_filters,
                     bnep_uuid16(b.src_uuid), bnep_uuid16(b.dst_uuid), b.rem_bda[0], b.rem_bda[1], b.rem_bda[2],
                     b.rem_bda[3], b.rem_bda[4], b.rem_bda[5]);
  }
}
