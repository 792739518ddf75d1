// The channel state machine (one handler per state) and configuration
// negotiation.
#include <cstring>

#include "devmgr/btm_api.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Indexed by chnl_state, so the order must follow the CST_ values, as kStateHandlers does. A new
// state needs an entry in both tables and a higher bound in l2c_csm_state_name and
// l2c_csm_execute.
constexpr const char* kStateNames[] = {"CLOSED", "ORIG_W4_SEC_COMP", "TERM_W4_SEC_COMP", "W4_L2CAP_CON_RSP",
                                       "W4_L2CA_CON_RSP", "CONFIG", "OPEN", "W4_L2CAP_DISC_RSP",
                                       "W4_L2CA_DISC_RSP", "AMP_MOVING"};

void restart_fcr_timer(tL2C_CCB* p_ccb) {
  l2c_fcr_stop_timer(p_ccb);
  l2c_fcr_start_timer(p_ccb);
}

// The channel has one timer_entry for whatever its current state waits for. Handlers start it
// again without stopping it first, so each start has to replace the earlier deadline.
void start_timer(tL2C_CCB* p_ccb, int32_t secs) { btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_L2CAP_CHNL, secs); }
void stop_timer(tL2C_CCB* p_ccb) { btu_stop_timer(&p_ccb->timer_entry); }

// Active mode for the link before talking on it.
void set_active_mode(tL2C_CCB* p_ccb) { l2cu_set_active_mode(p_ccb->p_lcb); }

// The result comes through l2c_link_sec_comp with p_ccb as its reference, possibly before this
// call returns. A caller must therefore set chnl_state beforehand and not rely on the channel
// afterwards.
void sec_check(tL2C_CCB* p_ccb, bool is_orig) {
  btm_sec_l2cap_access_req(p_ccb->p_lcb->remote_bd_addr, p_ccb->p_rcb->psm, p_ccb->p_lcb->handle, is_orig,
                           l2c_link_sec_comp, p_ccb);
}

// Callbacks are taken before the release and called after it.
void release_disc_ind(tL2C_CCB* p_ccb) {
  // Copied because the control block no longer belongs to this channel once it is released, while
  // the callback still has to name the channel.
  const uint16_t cid = p_ccb->local_cid;
  tL2C_RCB* p_rcb = p_ccb->p_rcb;
  auto cb = p_rcb != nullptr ? p_rcb->api.pL2CA_DisconnectInd_Cb : nullptr;
  l2cu_release_ccb(p_ccb);
  // FALSE tells the upper layer that no answer is expected, as the channel is already gone. Where
  // the peer asks to disconnect, the handlers pass TRUE and wait for the answer.
  if (cb != nullptr) cb(cid, FALSE);
}

// The result is not always an L2CAP code: csm_closed passes on the HCI status of a failed link
// through here.
void release_conn_cfm(tL2C_CCB* p_ccb, uint16_t result) {
  const uint16_t cid = p_ccb->local_cid;
  auto cb = p_ccb->p_rcb != nullptr ? p_ccb->p_rcb->api.pL2CA_ConnectCfm_Cb : nullptr;
  l2cu_release_ccb(p_ccb);
  if (cb != nullptr) cb(cid, result);
}

void release_disc_cfm(tL2C_CCB* p_ccb, uint16_t result) {
  const uint16_t cid = p_ccb->local_cid;
  auto cb = p_ccb->p_rcb != nullptr ? p_ccb->p_rcb->api.pL2CA_DisconnectCfm_Cb : nullptr;
  l2cu_release_ccb(p_ccb);
  if (cb != nullptr) cb(cid, result);
}

void free_data(uint16_t event, void* p_data) {
  // Just these two events carry a buffer that the handler owns. With other events p_data may point
  // to a structure of the sender, even on its stack, which must not be freed.
  if ((event == L2CEVT_L2CAP_DATA || event == L2CEVT_L2CA_DATA_WRITE) && p_data != nullptr) GKI_freebuf(p_data);
}

// Connection request once security passed (both CLOSED and ORIG_W4_SEC_COMP).
void send_conn_req_or_fail(tL2C_CCB* p_ccb) {
  // Set before the early return below, so that the information response finds
  // csm_w4_l2cap_connect_rsp, which repeats the mode check and sends the request.
  p_ccb->chnl_state = CST_W4_L2CAP_CONNECT_RSP;
  if (p_ccb->p_lcb->w4_info_rsp) return;  // the request goes with the information response
  if (l2c_fcr_chk_chan_modes(p_ccb)) {
    start_timer(p_ccb, 60);
    l2cu_send_peer_connect_req(p_ccb);
  } else {
    release_conn_cfm(p_ccb, L2CAP_CONN_NO_LINK);
  }
}

void connect_ind(tL2C_CCB* p_ccb) {
  // Started before the indication because the upper layer may answer inside the callback. That
  // answer starts its own timer or releases the channel, and a later start here would overwrite
  // that.
  start_timer(p_ccb, 60);
  // A Create Channel Request goes to the AMP manager when one is registered.
  const tL2CAP_AMP_HOOKS* amp = l2c_amp_hooks();
  if (p_ccb->create_ctrl_id != 0 && amp != nullptr && amp->pL2CA_AmpCreateChnlInd_Cb != nullptr) {
    amp->pL2CA_AmpCreateChnlInd_Cb(p_ccb->p_lcb->remote_bd_addr, p_ccb->local_cid, p_ccb->p_rcb->psm,
                                   p_ccb->remote_id, p_ccb->create_ctrl_id);
    // Just one of the two indications is given, so a single party answers the request.
    return;
  }
  p_ccb->p_rcb->api.pL2CA_ConnectInd_Cb(p_ccb->p_lcb->remote_bd_addr, p_ccb->local_cid, p_ccb->p_rcb->psm,
                                        p_ccb->remote_id);
}

// The move value of an event (controller id or result).
uint16_t move_value(void* p_data) { return p_data != nullptr ? *static_cast<uint16_t*>(p_data) : 0; }

// Takes ownership of p_buf: it is either handed to a callback, which then owns it, or freed here.
void deliver_data(tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  if (p_ccb->local_cid < L2CAP_BASE_APPL_CID) {
    // Signed on purpose: a CID below the first fixed channel gives a negative index, which the
    // range check rejects instead of wrapping to a large number.
    const int i = p_ccb->local_cid - L2CAP_FIRST_FIXED_CHNL;
    if (i >= 0 && i < L2CAP_NUM_FIXED_CHNLS && l2cb.fixed_reg[i].pL2CA_FixedData_Cb != nullptr) {
      l2cb.fixed_reg[i].pL2CA_FixedData_Cb(p_ccb->p_lcb->remote_bd_addr, p_buf);
    } else {
      GKI_freebuf(p_buf);
    }
    return;
  }
  // Without a registration there is nobody to take the data.
  if (p_ccb->p_rcb == nullptr) {
    GKI_freebuf(p_buf);
    return;
  }
  p_ccb->p_rcb->api.pL2CA_DataInd_Cb(p_ccb->local_cid, p_buf);
}

// The second of the two acceptances: open, or end an incompatible channel.
// Returns false when the channel is gone.
bool open_channel(tL2C_CCB* p_ccb) {
  // Both directions must have settled on the same mode. On a mismatch the channel is released
  // here, so a caller that gets false must return without touching p_ccb.
  if (p_ccb->our_cfg.fcr.mode != p_ccb->peer_cfg.fcr.mode) {
    // Sent first, since the request is built from the channel that release_disc_ind gives up.
    l2cu_send_peer_disc_req(p_ccb);
    L2C_WARNING_LIMITED("L2CAP - Calling Disconnect_Ind_Cb(Incompatible CFG), CID: 0x%04x  No Conf Needed", p_ccb->local_cid);
    release_disc_ind(p_ccb);
    return false;
  }
  // Stays set from the first opening on: later renegotiations clear just the IB_CFG_DONE and
  // OB_CFG_DONE bits.
  p_ccb->config_done |= RECONFIG_FLAG;
  p_ccb->chnl_state = CST_OPEN;
  l2c_link_adjust_chnl_allocation();
  // Ends the configuration deadline. Left running, it would expire in CST_OPEN, where a timeout is
  // taken as a retransmission timeout in ERTM mode.
  stop_timer(p_ccb);
  return true;
}

void csm_closed(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  // The cases below use p_rcb without checking it, so this test has to stay ahead of the switch. A
  // data buffer is still freed on this path.
  if (p_ccb->p_rcb == nullptr) {
    L2C_ERROR("L2CAP - LCID: 0x%04x  st: CLOSED  evt: %s p_rcb == NULL", p_ccb->local_cid, l2c_csm_event_name(event));
    free_data(event, p_data);
    return;
  }
  switch (event) {
    case L2CEVT_LP_CONNECT_CFM:
      // Changed before the check, because the result may arrive inside the call and must then be
      // handled by csm_orig_w4_sec_comp.
      p_ccb->chnl_state = CST_ORIG_W4_SEC_COMP;
      sec_check(p_ccb, true);
      break;
    case L2CEVT_LP_CONNECT_CFM_NEG: {
      const auto* ci = static_cast<const tL2C_CONN_INFO*>(p_data);
      const uint8_t status = ci != nullptr ? ci->status : 0;
      // The channel is kept in CLOSED here, so a later connect confirmation for the link can still
      // carry it on.
      if (status == L2C_HCI_ERR_CONNECTION_EXISTS) {
        L2C_API("L2CAP - Received HCI_ERR_CONNECTION_EXISTS(0x%x), CID: 0x%04x", status, p_ccb->local_cid);
      } else {
        release_conn_cfm(p_ccb, status);
      }
      break;
    }
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    // Reached when the check started by L2CEVT_L2CA_CONNECT_REQ completes within the call, while
    // the state is still CLOSED.
    case L2CEVT_SEC_COMP:
      send_conn_req_or_fail(p_ccb);
      break;
    case L2CEVT_SEC_COMP_NEG:
      release_conn_cfm(p_ccb, L2CAP_CONN_SECURITY_BLOCK);
      break;
    case L2CEVT_L2CAP_CONNECT_REQ:
      set_active_mode(p_ccb);
      // Set before the check so that an immediate result goes to csm_term_w4_sec_comp.
      p_ccb->chnl_state = CST_TERM_W4_SEC_COMP;
      if (btm_sec_l2cap_access_req(p_ccb->p_lcb->remote_bd_addr, p_ccb->p_rcb->psm, p_ccb->p_lcb->handle, FALSE,
                                   l2c_link_sec_comp, p_ccb) == BTM_CMD_STARTED) {
        // The channel may have gone inside the check; the response needs it.
        if (p_ccb->in_use && p_ccb->chnl_state == CST_TERM_W4_SEC_COMP) {
          // Tells the peer that the request is being worked on while the security check runs. The
          // final answer follows from a later state.
          l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
        }
      }
      break;
    case L2CEVT_L2CA_CONNECT_REQ:
      set_active_mode(p_ccb);
      if (btm_sec_l2cap_access_req(p_ccb->p_lcb->remote_bd_addr, p_ccb->p_rcb->psm, p_ccb->p_lcb->handle, TRUE,
                                   l2c_link_sec_comp, p_ccb) == BTM_CMD_STARTED) {
        // The check may already have moved the channel to CST_W4_L2CAP_CONNECT_RSP or released it.
        // Setting the state without this test would throw it back, and the peer's response would
        // be ignored.
        if (p_ccb->in_use && p_ccb->chnl_state == CST_CLOSED) p_ccb->chnl_state = CST_ORIG_W4_SEC_COMP;
      }
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      // No callback is made, as the upper layer itself asked for the end.
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_TIMEOUT:
      release_conn_cfm(p_ccb, L2CAP_CONN_TIMEOUT);
      break;
  }
}

void csm_orig_w4_sec_comp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_LP_CONNECT_CFM:
    // A repeated link confirmation or a resend command simply runs the check again; the state
    // stays as it is until a result arrives.
    case L2CEVT_SEC_RE_SEND_CMD:
      sec_check(p_ccb, true);
      break;
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_SEC_COMP:
      send_conn_req_or_fail(p_ccb);
      break;
    case L2CEVT_SEC_COMP_NEG:
      // When this is the sole channel on the link, the link has no reason to linger idle
      // afterwards. The test needs both list ends and p_lcb, so it comes before the release.
      if (p_ccb->p_lcb->p_first_ccb == p_ccb && p_ccb->p_lcb->p_last_ccb == p_ccb) p_ccb->p_lcb->idle_timeout = 0;
      release_conn_cfm(p_ccb, L2CAP_CONN_NO_RESOURCES + 1);  // 5: security failed while waiting
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      // Cancelled before the release, while p_lcb can still be reached, so that the check does not
      // go on for a channel that has ended.
      btm_sec_abort_access_req(p_ccb->p_lcb->remote_bd_addr);
      l2cu_release_ccb(p_ccb);
      break;
  }
}

void csm_term_w4_sec_comp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_SEC_COMP:
      // The upper layer may accept inside connect_ind, and its response is understood only in this
      // state, so the change comes first.
      p_ccb->chnl_state = CST_W4_L2CA_CONNECT_RSP;
      if (p_ccb->p_lcb->w4_info_rsp) {
        // The peer's features are not known yet. The peer is told to wait, and connect_ind runs
        // once L2CEVT_L2CAP_INFO_RSP reaches csm_w4_l2ca_connect_rsp.
        l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_PENDING, 0);
      } else {
        connect_ind(p_ccb);
      }
      break;
    case L2CEVT_SEC_COMP_NEG:
      // Just the peer is told: the upper layer has had no indication of this channel yet, so there
      // is nothing to take back.
      l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_SECURITY_BLOCK, 0);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      // The peer gets its answer first; the rest of the cleanup is the same as for a lost link.
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      [[fallthrough]];
    case L2CEVT_LP_DISCONNECT_IND:
      btm_sec_abort_access_req(p_ccb->p_lcb->remote_bd_addr);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
    case L2CEVT_TIMEOUT:
      // Security did not finish in time, so the whole link is taken down. The channel itself is
      // released when the disconnect indication arrives; if the command could not be sent, the
      // timer tries again after 1 second.
      if (!btsnd_hcic_disconnect(p_ccb->p_lcb->handle, L2C_HCI_ERR_AUTH_FAILURE)) {
        L2C_API("L2CAP - Calling btsnd_hcic_disconnect for handle %i failed", p_ccb->p_lcb->handle);
        start_timer(p_ccb, 1);
      }
      break;
    case L2CEVT_SEC_RE_SEND_CMD:
      sec_check(p_ccb, false);
      break;
  }
}

void csm_w4_l2cap_connect_rsp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  // p_data has a different type per event: a tL2C_CONN_INFO for the connect responses, but a
  // single reason byte for the link loss. ci must not be read in the latter case.
  const auto* ci = static_cast<const tL2C_CONN_INFO*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND: {
      p_ccb->chnl_state = CST_CLOSED;
      const uint8_t* reason = static_cast<const uint8_t*>(p_data);
      // The channel survives one link loss, provided the peer's user ended it. The flag is tested
      // here before it is set below, so the first such loss keeps the channel in CLOSED, ready for
      // a new link, and the second releases it.
      const bool keep = !(p_ccb->flags & CCB_FLAG_NO_RETRY) && reason != nullptr && *reason == L2C_HCI_ERR_PEER_USER;
      p_ccb->flags |= CCB_FLAG_NO_RETRY;
      if (!keep) release_disc_ind(p_ccb);
      break;
    }
    case L2CEVT_L2CAP_CONNECT_RSP:
      p_ccb->remote_cid = ci->remote_cid;
      // State and timer are in place before the confirmation, because the upper layer may send its
      // configuration request from inside the callback.
      p_ccb->chnl_state = CST_CONFIG;
      start_timer(p_ccb, 30);
      p_ccb->p_rcb->api.pL2CA_ConnectCfm_Cb(p_ccb->local_cid, L2CAP_CONN_OK);
      break;
    case L2CEVT_L2CAP_CONNECT_RSP_PND:
      // Kept even though the answer is not final: a later disconnect request looks at remote_cid
      // to decide whether the peer must be told.
      p_ccb->remote_cid = ci->remote_cid;
      // Gives the peer 120 seconds for its final answer in place of the 60 given to the request.
      start_timer(p_ccb, 120);
      if (p_ccb->p_rcb->api.pL2CA_ConnectPnd_Cb != nullptr) p_ccb->p_rcb->api.pL2CA_ConnectPnd_Cb(p_ccb->local_cid);
      break;
    case L2CEVT_L2CAP_CONNECT_RSP_NEG:
      release_conn_cfm(p_ccb, ci->l2cap_result);
      break;
    case L2CEVT_L2CAP_INFO_RSP:
      // Carries on what send_conn_req_or_fail put off while the information response was
      // outstanding.
      if (l2c_fcr_chk_chan_modes(p_ccb)) {
        start_timer(p_ccb, 60);
        l2cu_send_peer_connect_req(p_ccb);
      } else {
        release_conn_cfm(p_ccb, L2CAP_CONN_NO_LINK);
      }
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      // Zero means that the peer has not named its end of the channel, so there is nothing a
      // disconnect request could refer to and the channel is dropped locally.
      if (p_ccb->remote_cid == 0) {
        l2cu_release_ccb(p_ccb);
      } else {
        l2cu_send_peer_disc_req(p_ccb);
        p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
        start_timer(p_ccb, 10);
      }
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
    case L2CEVT_TIMEOUT:
      release_conn_cfm(p_ccb, L2CAP_CONN_TIMEOUT);
      break;
  }
}

void csm_w4_l2ca_connect_rsp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  const auto* ci = static_cast<const tL2C_CONN_INFO*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_L2CAP_INFO_RSP:
      connect_ind(p_ccb);
      break;
    case L2CEVT_L2CA_CONNECT_RSP:
      // A result other than OK on this event is an interim one, such as pending: it is passed to
      // the peer and the state stays, with 120 seconds for the final answer. A missing ci counts
      // as acceptance. Refusals come as L2CEVT_L2CA_CONNECT_RSP_NEG.
      if (ci != nullptr && ci->l2cap_result != L2CAP_CONN_OK) {
        l2cu_send_peer_connect_rsp(p_ccb, ci->l2cap_result, ci->l2cap_status);
        start_timer(p_ccb, 120);
      } else {
        p_ccb->chnl_state = CST_CONFIG;
        l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_OK, 0);
        start_timer(p_ccb, 30);
      }
      break;
    case L2CEVT_L2CA_CONNECT_RSP_NEG:
      l2cu_send_peer_connect_rsp(p_ccb, ci->l2cap_result, ci->l2cap_status);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      start_timer(p_ccb, 10);
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
    case L2CEVT_TIMEOUT:
      // The upper layer did not answer in time, so the peer is refused on its behalf before the
      // channel goes.
      l2cu_send_peer_connect_rsp(p_ccb, L2CAP_CONN_NO_PSM, 0);
      release_disc_ind(p_ccb);
      break;
  }
}

void peer_config_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  // 1 leaves the answer to the upper layer, which replies with L2CEVT_L2CA_CONFIG_RSP. 2 ends the
  // channel. 0 means p_cfg has been rewritten into a counter-proposal, which is sent without
  // asking the upper layer.
  switch (l2cu_process_peer_cfg_req(p_ccb, p_cfg)) {
    case 1:
      p_ccb->p_rcb->api.pL2CA_ConfigInd_Cb(p_ccb->local_cid, p_cfg);
      break;
    case 2:
      l2cu_disconnect_chnl(p_ccb);
      break;
    default:
      L2C_EVENT("L2CAP - incompatible configurations trying reconfig");
      l2cu_send_peer_config_rsp(p_ccb, p_cfg);
      break;
  }
}

// The channel opens when both bits are set: OB_CFG_DONE when the peer accepts our request,
// IB_CFG_DONE when we accept the peer's. They can arrive in either order, so each of the two
// response cases sets its own bit, tests the other, and calls open_channel if it came second.
void csm_config(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  auto* p_cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_L2CAP_CONFIG_REQ:
      peer_config_req(p_ccb, p_cfg);
      break;
    case L2CEVT_L2CAP_CONFIG_RSP:
      l2cu_process_peer_cfg_rsp(p_ccb, p_cfg);
      // A pending answer is reported to the upper layer but accepts nothing, so it must not set
      // the bit.
      if (p_cfg->result != L2CAP_CFG_PENDING) {
        p_ccb->config_done |= OB_CFG_DONE;
        if (p_ccb->config_done & IB_CFG_DONE) {
          // The channel has been released, and the upper layer was told of the disconnect; the
          // confirmation below would use p_ccb after that.
          if (!open_channel(p_ccb)) return;
          if (p_ccb->fcrb.wait_ack) restart_fcr_timer(p_ccb);
          // Data written while the channel was being configured has been waiting in this queue,
          // and opening does not send it by itself.
          if (!GKI_queue_is_empty(&p_ccb->xmit_hold_q)) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
        }
      }
      p_ccb->p_rcb->api.pL2CA_ConfigCfm_Cb(p_ccb->local_cid, p_cfg);
      break;
    case L2CEVT_L2CAP_CONFIG_RSP_NEG:
      // The peer has answered, so the deadline ends. A new request from the upper layer starts it
      // again.
      stop_timer(p_ccb);
      // An incompatible channel is gone already (disconnect indication given).
      if (!l2c_fcr_renegotiate_chan(p_ccb, p_cfg) && p_ccb->in_use && p_ccb->p_rcb != nullptr) {
        p_ccb->p_rcb->api.pL2CA_ConfigCfm_Cb(p_ccb->local_cid, p_cfg);
      }
      break;
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      // Timer and state are set before the callback, since the upper layer may answer at once and
      // release the channel from within it.
      start_timer(p_ccb, 10);
      p_ccb->chnl_state = CST_W4_L2CA_DISCONNECT_RSP;
      p_ccb->p_rcb->api.pL2CA_DisconnectInd_Cb(p_ccb->local_cid, TRUE);
      break;
    case L2CEVT_L2CAP_DATA:
      // Accepted before our side is open, as the peer may already regard the configuration as
      // complete.
      deliver_data(p_ccb, static_cast<BT_HDR*>(p_data));
      break;
    case L2CEVT_L2CA_CONFIG_REQ:
      p_ccb->config_done &= static_cast<uint8_t>(~OB_CFG_DONE);  // open again only on its answer
      // Changes p_cfg in place, dropping options that must not go out, so it has to run before the
      // request is sent.
      l2cu_process_our_cfg_req(p_ccb, p_cfg);
      l2cu_send_peer_config_req(p_ccb, p_cfg);
      start_timer(p_ccb, 30);
      break;
    case L2CEVT_L2CA_CONFIG_RSP:
      l2cu_process_our_cfg_rsp(p_ccb, p_cfg);
      // The lowest flag bit marks an answer that is continued in another one. Neither that nor a
      // pending result is final, so it goes out without setting IB_CFG_DONE.
      if ((p_cfg->flags & 0x0001) || p_cfg->result == L2CAP_CFG_PENDING) {
        l2cu_send_peer_config_rsp(p_ccb, p_cfg);
        break;
      }
      // l2cu_process_peer_cfg_req fills options missing from a request with those remembered from
      // an earlier one. Clearing the marks after the final answer keeps them out of the next
      // negotiation.
      p_ccb->peer_cfg.mtu_present = FALSE;
      p_ccb->peer_cfg.flush_to_present = FALSE;
      p_ccb->peer_cfg.qos_present = FALSE;
      p_ccb->config_done |= IB_CFG_DONE;
      if (p_ccb->config_done & OB_CFG_DONE) {
        // Checked before the response is sent: with incompatible modes the peer gets a disconnect
        // request instead of an acceptance.
        if (!open_channel(p_ccb)) return;
      }
      // Must go before the held data, so that the peer learns of the acceptance before frames sent
      // under it.
      l2cu_send_peer_config_rsp(p_ccb, p_cfg);
      if (p_ccb->fcrb.wait_ack) restart_fcr_timer(p_ccb);
      // The state is tested because the other acceptance may still be missing; the queue then
      // waits for the peer's response.
      if (p_ccb->chnl_state == CST_OPEN && !GKI_queue_is_empty(&p_ccb->xmit_hold_q)) {
        l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
      }
      break;
    case L2CEVT_L2CA_CONFIG_RSP_NEG:
      l2cu_send_peer_config_rsp(p_ccb, p_cfg);
      start_timer(p_ccb, 30);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      start_timer(p_ccb, 10);
      break;
    case L2CEVT_L2CA_DATA_WRITE:
      // Once the peer has accepted our settings, data may be queued here until the channel opens.
      // Before that it is dropped.
      if (p_ccb->config_done & OB_CFG_DONE) {
        l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR*>(p_data));
      } else {
        GKI_freebuf(p_data);
      }
      break;
    case L2CEVT_TIMEOUT:
      l2cu_send_peer_disc_req(p_ccb);
      release_disc_ind(p_ccb);
      break;
  }
}

void csm_open(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  auto* p_cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_LP_QOS_VIOLATION_IND:
      if (p_ccb->p_rcb->api.pL2CA_QoSViolationInd_Cb != nullptr) {
        p_ccb->p_rcb->api.pL2CA_QoSViolationInd_Cb(p_ccb->p_lcb->remote_bd_addr);
      }
      break;
    case L2CEVT_L2CAP_CONFIG_REQ: {
      // The peer renegotiates what it receives; what it accepted of ours
      // stands until we ask again, so our answer reopens the channel and
      // what is written meanwhile waits for that.
      const uint8_t old_done = p_ccb->config_done;
      p_ccb->config_done &= static_cast<uint8_t>(~IB_CFG_DONE);
      // Set before the request is processed, because the upper layer may answer inside the
      // callback and csm_config has to receive that answer.
      p_ccb->chnl_state = CST_CONFIG;
      start_timer(p_ccb, 30);
      const uint8_t r = l2cu_process_peer_cfg_req(p_ccb, p_cfg);
      if (r == 1) {
        p_ccb->p_rcb->api.pL2CA_ConfigInd_Cb(p_ccb->local_cid, p_cfg);
      } else if (r == 2) {
        l2cu_disconnect_chnl(p_ccb);
      } else {
        // A counter-proposal leaves nothing for the upper layer to answer, so state, timer and
        // both bits go back to what they were and the channel carries on under the old settings.
        stop_timer(p_ccb);
        p_ccb->chnl_state = CST_OPEN;
        p_ccb->config_done = old_done;
        l2cu_send_peer_config_rsp(p_ccb, p_cfg);
      }
      break;
    }
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      set_active_mode(p_ccb);
      start_timer(p_ccb, 10);
      p_ccb->chnl_state = CST_W4_L2CA_DISCONNECT_RSP;
      p_ccb->p_rcb->api.pL2CA_DisconnectInd_Cb(p_ccb->local_cid, TRUE);
      break;
    case L2CEVT_L2CAP_DATA:
      deliver_data(p_ccb, static_cast<BT_HDR*>(p_data));
      break;
    case L2CEVT_L2CA_CONFIG_REQ:
      // Our own request reopens both directions: the channel returns to CST_OPEN after the peer's
      // acceptance and a fresh acceptance from our side.
      p_ccb->config_done &= static_cast<uint8_t>(~(IB_CFG_DONE | OB_CFG_DONE));
      l2cu_process_our_cfg_req(p_ccb, p_cfg);
      l2cu_send_peer_config_req(p_ccb, p_cfg);
      p_ccb->chnl_state = CST_CONFIG;
      start_timer(p_ccb, 30);
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      set_active_mode(p_ccb);
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      start_timer(p_ccb, 10);
      break;
    case L2CEVT_L2CA_DATA_WRITE:
      l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR*>(p_data));
      // Queueing alone does not send; this starts transmission if the link has room.
      l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
      break;
    case L2CEVT_AMP_MOVE_REQ: {
      set_active_mode(p_ccb);
      // Limits the whole move: if it has not ended after 60 seconds, csm_amp_moving disconnects
      // the channel.
      start_timer(p_ccb, 60);
      p_ccb->chnl_state = CST_AMP_MOVING;
      const tL2CAP_AMP_HOOKS* amp = l2c_amp_hooks();
      if (amp != nullptr && amp->pL2CA_AmpMoveInd_Cb != nullptr) {
        amp->pL2CA_AmpMoveInd_Cb(p_ccb->local_cid, static_cast<uint8_t>(move_value(p_data)));
      }
      break;
    }
    case L2CEVT_TIMEOUT:
      // In this state the channel timer serves retransmission, which has a meaning in ERTM mode
      // alone.
      if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE) l2c_fcr_proc_tout(p_ccb);
      break;
    case L2CEVT_ACK_TIMEOUT:
      l2c_fcr_proc_ack_tout(p_ccb);
      break;
  }
}

void csm_w4_l2cap_disconnect_rsp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    // The peer can no longer answer or did not do so in time. The upper layer still gets its
    // confirmation, with a result that tells it apart from an orderly end.
    case L2CEVT_LP_DISCONNECT_IND:
    case L2CEVT_TIMEOUT:
      release_disc_cfm(p_ccb, L2CAP_CONN_TIMEOUT);
      break;
    // Both ends asked to disconnect at the same time. The peer's request is answered and also
    // taken as the end of ours, without waiting for its response.
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      release_disc_cfm(p_ccb, L2CAP_CONN_OK);
      break;
    case L2CEVT_L2CAP_DISCONNECT_RSP:
      release_disc_cfm(p_ccb, L2CAP_CONN_OK);
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
  }
}

void csm_w4_l2ca_disconnect_rsp(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    // The upper layer was already told of the disconnect, so either call from it counts as its
    // consent, and it gets no further callback.
    case L2CEVT_L2CA_DISCONNECT_REQ:
    case L2CEVT_L2CA_DISCONNECT_RSP:
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      l2cu_release_ccb(p_ccb);
      break;
    case L2CEVT_TIMEOUT:
      // The upper layer did not answer in time. The peer is answered for it, and the indication is
      // given again with FALSE, as no answer is wanted any more.
      l2cu_send_peer_disc_rsp(p_ccb->p_lcb, p_ccb->remote_id, p_ccb->local_cid, p_ccb->remote_cid);
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_L2CAP_DATA:
    case L2CEVT_L2CA_DATA_WRITE:
      free_data(event, p_data);
      break;
  }
}

// A move is under way: data is queued, not sent, until the move ends.
// Open again on whichever controller the move left it: what waited goes,
// and frames still unacknowledged are timed again.
void move_ended(uint16_t cid) {
  // Looked up again by CID because the AMP callback that ran just before may have released the
  // channel. The state test covers a callback that began a disconnect or a new configuration.
  tL2C_CCB* p_ccb = l2cu_find_ccb_by_cid(nullptr, cid);
  if (p_ccb == nullptr || p_ccb->chnl_state != CST_OPEN) return;
  // Frames without an acknowledgement exist just in ERTM mode, and with an empty queue there is
  // nothing to time.
  if (p_ccb->peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE && !GKI_queue_is_empty(&p_ccb->fcrb.wait_ack_q))
    restart_fcr_timer(p_ccb);
  if (p_ccb->p_lcb != nullptr) l2c_link_check_send_pkts(p_ccb->p_lcb, nullptr, nullptr);
}

void csm_amp_moving(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  const tL2CAP_AMP_HOOKS* amp = l2c_amp_hooks();
  // Taken at the start so that it can still be used after a callback that may have released p_ccb.
  const uint16_t cid = p_ccb->local_cid;
  switch (event) {
    case L2CEVT_LP_DISCONNECT_IND:
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_L2CAP_DISCONNECT_REQ:
      start_timer(p_ccb, 10);
      p_ccb->chnl_state = CST_W4_L2CA_DISCONNECT_RSP;
      p_ccb->p_rcb->api.pL2CA_DisconnectInd_Cb(cid, TRUE);
      break;
    case L2CEVT_L2CAP_DATA:
      deliver_data(p_ccb, static_cast<BT_HDR*>(p_data));
      break;
    case L2CEVT_L2CA_DATA_WRITE:
      // Queued without the send call that csm_open makes; move_ended sends it.
      l2c_enqueue_peer_data(p_ccb, static_cast<BT_HDR*>(p_data));
      break;
    case L2CEVT_L2CA_DISCONNECT_REQ:
      l2cu_send_peer_disc_req(p_ccb);
      p_ccb->chnl_state = CST_W4_L2CAP_DISCONNECT_RSP;
      start_timer(p_ccb, 10);
      break;
    case L2CEVT_TIMEOUT:
      l2cu_send_peer_disc_req(p_ccb);
      release_disc_ind(p_ccb);
      break;
    case L2CEVT_AMP_MOVE_REQ:
      if (amp != nullptr && amp->pL2CA_AmpMoveInd_Cb != nullptr) {
        amp->pL2CA_AmpMoveInd_Cb(cid, static_cast<uint8_t>(move_value(p_data)));
      }
      break;
    case L2CEVT_AMP_MOVE_RSP:
      // Response and confirmation share this callback and are told apart by the last argument, 1
      // here and 0 below. The channel stays in the moving state, since the confirmation is still
      // to come.
      if (amp != nullptr && amp->pL2CA_AmpMoveRspCfm_Cb != nullptr) amp->pL2CA_AmpMoveRspCfm_Cb(cid, move_value(p_data), 1);
      break;
    case L2CEVT_AMP_MOVE_CFM:
      stop_timer(p_ccb);
      // Opened before the callback, so that whatever the AMP manager calls from it is handled by
      // csm_open.
      p_ccb->chnl_state = CST_OPEN;
      if (amp != nullptr && amp->pL2CA_AmpMoveRspCfm_Cb != nullptr) amp->pL2CA_AmpMoveRspCfm_Cb(cid, move_value(p_data), 0);
      move_ended(cid);
      break;
    case L2CEVT_AMP_MOVE_CFM_RSP:
      stop_timer(p_ccb);
      p_ccb->chnl_state = CST_OPEN;
      if (amp != nullptr && amp->pL2CA_AmpMoveCfmRsp_Cb != nullptr) amp->pL2CA_AmpMoveCfmRsp_Cb(cid);
      move_ended(cid);
      break;
  }
}

using tCSM_HANDLER = void (*)(tL2C_CCB*, uint16_t, void*);
// Called by index, so each handler must stand at the position of its CST_ value.
constexpr tCSM_HANDLER kStateHandlers[] = {csm_closed,
                                          csm_orig_w4_sec_comp,
                                          csm_term_w4_sec_comp,
                                          csm_w4_l2cap_connect_rsp,
                                          csm_w4_l2ca_connect_rsp,
                                          csm_config,
                                          csm_open,
                                          csm_w4_l2cap_disconnect_rsp,
                                          csm_w4_l2ca_disconnect_rsp,
                                          csm_amp_moving};

}  // namespace

const char* l2c_csm_state_name(uint8_t state) { return state < 10 ? kStateNames[state] : "????"; }

// Used for logging. An unknown event yields a text rather than null, so the result can go straight
// to a %s.
const char* l2c_csm_event_name(uint16_t event) {
  switch (event) {
    case L2CEVT_LP_CONNECT_CFM: return "LOWER_LAYER_CONNECT_CFM";
    case L2CEVT_LP_CONNECT_CFM_NEG: return "LOWER_LAYER_CONNECT_CFM_NEG";
    case L2CEVT_LP_CONNECT_IND: return "LOWER_LAYER_CONNECT_IND";
    case L2CEVT_LP_DISCONNECT_IND: return "LOWER_LAYER_DISCONNECT_IND";
    case L2CEVT_LP_QOS_CFM: return "LOWER_LAYER_QOS_CFM";
    case L2CEVT_LP_QOS_CFM_NEG: return "LOWER_LAYER_QOS_CFM_NEG";
    case L2CEVT_LP_QOS_VIOLATION_IND: return "LOWER_LAYER_QOS_VIOLATION_IND";
    case L2CEVT_SEC_COMP: return "SECURITY_COMPLETE";
    case L2CEVT_SEC_COMP_NEG: return "SECURITY_COMPLETE_NEG";
    case L2CEVT_L2CAP_CONNECT_REQ: return "PEER_CONNECT_REQ";
    case L2CEVT_L2CAP_CONNECT_RSP: return "PEER_CONNECT_RSP";
    case L2CEVT_L2CAP_CONNECT_RSP_PND: return "PEER_CONNECT_RSP_PND";
    case L2CEVT_L2CAP_CONNECT_RSP_NEG: return "PEER_CONNECT_RSP_NEG";
    case L2CEVT_L2CAP_CONFIG_REQ: return "PEER_CONFIG_REQ";
    case L2CEVT_L2CAP_CONFIG_RSP: return "PEER_CONFIG_RSP";
    case L2CEVT_L2CAP_CONFIG_RSP_NEG: return "PEER_CONFIG_RSP_NEG";
    case L2CEVT_L2CAP_DISCONNECT_REQ: return "PEER_DISCONNECT_REQ";
    case L2CEVT_L2CAP_DISCONNECT_RSP: return "PEER_DISCONNECT_RSP";
    case L2CEVT_L2CAP_INFO_RSP: return "L2CEVT_L2CAP_INFO_RSP";
    case L2CEVT_L2CAP_DATA: return "PEER_DATA";
    case L2CEVT_L2CA_CONNECT_REQ: return "UPPER_LAYER_CONNECT_REQ";
    case L2CEVT_L2CA_CONNECT_RSP: return "UPPER_LAYER_CONNECT_RSP";
    case L2CEVT_L2CA_CONNECT_RSP_NEG: return "UPPER_LAYER_CONNECT_RSP_NEG";
    case L2CEVT_L2CA_CONFIG_REQ: return "UPPER_LAYER_CONFIG_REQ";
    case L2CEVT_L2CA_CONFIG_RSP: return "UPPER_LAYER_CONFIG_RSP";
    case L2CEVT_L2CA_CONFIG_RSP_NEG: return "UPPER_LAYER_CONFIG_RSP_NEG";
    case L2CEVT_L2CA_DISCONNECT_REQ: return "UPPER_LAYER_DISCONNECT_REQ";
    case L2CEVT_L2CA_DISCONNECT_RSP: return "UPPER_LAYER_DISCONNECT_RSP";
    case L2CEVT_L2CA_DATA_READ: return "UPPER_LAYER_DATA_READ";
    case L2CEVT_L2CA_DATA_WRITE: return "UPPER_LAYER_DATA_WRITE";
    case L2CEVT_TIMEOUT: return "TIMEOUT";
    case L2CEVT_SEC_RE_SEND_CMD: return "SEC_RE_SEND_CMD";
    case L2CEVT_AMP_MOVE_REQ: return "L2CEVT_AMP_MOVE_REQ";
    case L2CEVT_AMP_MOVE_RSP: return "L2CEVT_AMP_MOVE_RSP";
    case L2CEVT_AMP_MOVE_CFM: return "L2CEVT_AMP_MOVE_CFM";
    case L2CEVT_AMP_MOVE_CFM_RSP: return "L2CEVT_AMP_MOVE_CFM_RSP";
    case L2CEVT_ACK_TIMEOUT: return "L2CEVT_ACK_TIMEOUT";
    default: return "???? UNKNOWN EVENT";
  }
}

// Each handler ignores the events it does not list, but all of them deal with the two data events,
// which carry a buffer to be delivered, queued or freed.
void l2c_csm_execute(tL2C_CCB* p_ccb, uint16_t event, void* p_data) {
  const uint8_t st = p_ccb->chnl_state;
  if (st >= 10) return;
  if (l2cb.l2cap_trace_level > 3) {
    // Logged before the dispatch, since the handler may change the state or release the channel.
    LogMsg(kL2cEvt, "L2CAP - LCID: 0x%04x  st: %s  evt: %s", p_ccb->local_cid, kStateNames[st],
           l2c_csm_event_name(event));
  }
  // Nothing may use p_ccb after this call, as many handlers release it.
  kStateHandlers[st](p_ccb, event, p_data);
}

void l2c_link_sec_comp(const BD_ADDR p_bda, void* p_ref_data, uint8_t status) {
  if (status == BTM_SUCCESS_NO_SECURITY) status = BTM_SUCCESS;
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bda);
  if (p_lcb == nullptr) {
    L2C_WARNING_LIMITED("L2CAP got sec_comp for unknown BD_ADDR");
    return;
  }
  auto* p_ccb = static_cast<tL2C_CCB*>(p_ref_data);
  bool found = false;
  // The channel may have been released while the check was running. Comparing the pointer with the
  // link's current channels finds that out without reading through p_ccb.
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr; p = p->p_next_ccb) found = found || p == p_ccb;
  if (!found) return;
  if (status == BTM_SUCCESS) {
    l2c_csm_execute(p_ccb, L2CEVT_SEC_COMP, nullptr);
  } else if (status == BTM_DELAY_CHECK) {
    // No event is run: the state stays as it is, and the channel gets 2 more seconds.
    start_timer(p_ccb, 2);
  } else {
    // Lives on this stack frame, which is enough because the handler runs within the call; a
    // handler must not keep the pointer.
    tL2C_CONN_INFO ci{};
    std::memcpy(ci.bd_addr, p_bda, BD_ADDR_LEN);
    ci.status = status;
    l2c_csm_execute(p_ccb, L2CEVT_SEC_COMP_NEG, &ci);
  }
}

// ---------------------------------------------------------------------------
// Configuration
// ---------------------------------------------------------------------------

void l2cu_process_our_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->qos_present) {
    p_ccb->our_cfg.qos = p_cfg->qos;
    p_ccb->our_cfg.qos_present = TRUE;
  }
  if (!p_cfg->fcr_present) {
    // Without the option the channel runs in basic mode. It is written down so that open_channel
    // has a valid mode to compare.
    p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
  } else if (p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
    p_cfg->fcr = tL2CAP_FCR_OPTS{};
    p_ccb->max_held_acks = 0;
  } else {
    // A request carries zero timeouts: the values to use come back in the peer's response, where
    // l2cu_process_peer_cfg_rsp picks them up.
    p_cfg->fcr.rtrans_tout = 0;
    p_cfg->fcr.mon_tout = 0;
    if (p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE) {
      // Streaming mode neither acknowledges nor retransmits, so window and retry count have no
      // meaning.
      p_cfg->fcr.tx_win_sz = 0;
      p_cfg->fcr.max_transmit = 0;
      p_ccb->max_held_acks = 0;
    } else {
      // Acknowledgements are held back for up to a third of the window, rounded down: a window of
      // 10 gives 3. This keeps the sender from stalling on a full window.
      p_ccb->max_held_acks = static_cast<uint16_t>(p_cfg->fcr.tx_win_sz / 3);
    }
  }
  if (p_cfg->fcs_present) {
    // Leaving out the frame check sequence needs the peer's support. Without it the option is
    // removed from the request and the check stays in use.
    if (!(p_ccb->p_lcb->peer_ext_fea & L2CAP_EXTFEA_NO_CRC)) {
      p_cfg->fcs_present = FALSE;
    } else if (p_cfg->fcs == 0) {
      p_ccb->no_fcs_flags |= 0x01;
    }
  }
  p_ccb->our_cfg.fcr.mode = p_cfg->fcr.mode;
  p_ccb->our_cfg.fcr_present = p_cfg->fcr_present;
  if (p_cfg->flush_to_present) {
    // Neither value is sent as an option: 0 is not a valid timeout, and 0xFFFF means no flushing,
    // which is the default anyway.
    if (p_cfg->flush_to == 0 || p_cfg->flush_to == 0xFFFF) {
      p_cfg->flush_to_present = FALSE;
    } else {
      p_ccb->our_cfg.flush_to = p_cfg->flush_to;
      tL2C_LCB* p_lcb = p_ccb->p_lcb;
      // The flush timeout belongs to the link and is shared by its channels, so the smallest
      // request wins and a larger one leaves it alone.
      if (p_cfg->flush_to < p_lcb->link_flush_tout) {
        p_lcb->link_flush_tout = p_cfg->flush_to;
        if (p_cfg->flush_to < 1280) {
          // Converts milliseconds to baseband slots of 0.625 ms: 100 gives (800 + 3) / 5 = 160.
          // The limit of 1280 keeps the result within the command's range, as 1279 gives 2047, the
          // largest value it accepts.
          btsnd_hcic_write_auto_flush_tout(p_lcb->handle, static_cast<uint16_t>((p_cfg->flush_to * 8 + 3) / 5));
        }
      }
    }
  }
}

// Checks the peer's request and turns p_cfg into the answer. Returns 1 when everything is
// acceptable, 0 when p_cfg holds a counter-proposal, and 2 when the channel must be ended.
// Acceptable options are stored in peer_cfg even if another one is refused.
uint8_t l2cu_process_peer_cfg_req(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  bool mtu_ok = true, qos_ok = true, flush_ok = true;
  if (!p_cfg->fcr_present) p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
  if (p_cfg->mtu_present) {
    if (p_cfg->mtu < L2CAP_MIN_MTU) {
      // An MTU below the minimum is refused, and the minimum is offered in its place.
      p_cfg->mtu = L2CAP_MIN_MTU;
      mtu_ok = false;
    } else {
      if (!p_cfg->fcr_present && p_cfg->mtu > L2CAP_MTU_SIZE) p_cfg->mtu = L2CAP_MTU_SIZE;
      p_ccb->peer_cfg.mtu = p_cfg->mtu;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_MTU;
      p_ccb->peer_cfg.mtu_present = TRUE;
    }
  } else if (p_ccb->peer_cfg.mtu_present) {
    // An option left out now but given earlier in the same negotiation still holds, so it is put
    // back for the upper layer to see.
    p_cfg->mtu_present = TRUE;
    p_cfg->mtu = p_ccb->peer_cfg.mtu;
  }
  if (p_cfg->flush_to_present) {
    if (p_cfg->flush_to == 0) {
      // Zero is not a valid timeout; the counter-offer is 0xFFFF, no flushing.
      p_cfg->flush_to = 0xFFFF;
      flush_ok = false;
    } else {
      p_ccb->peer_cfg.flush_to = p_cfg->flush_to;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_FLUSH_TO;
      p_ccb->peer_cfg.flush_to_present = TRUE;
    }
  } else if (p_ccb->peer_cfg.flush_to_present) {
    p_cfg->flush_to_present = TRUE;
    p_cfg->flush_to = p_ccb->peer_cfg.flush_to;
  }
  if (p_cfg->qos_present) {
    // The standard defines service types 0 to 2. Anything higher, such as 3, is refused with 1,
    // best effort, as the offer.
    if (p_cfg->qos.service_type > 2) {
      p_cfg->qos.service_type = 1;
      qos_ok = false;
    } else {
      p_ccb->peer_cfg.qos = p_cfg->qos;
      p_ccb->peer_cfg_bits |= L2CAP_CH_CFG_MASK_QOS;
      p_ccb->peer_cfg.qos_present = TRUE;
    }
  } else if (p_ccb->peer_cfg.qos_present) {
    p_cfg->qos_present = TRUE;
    p_cfg->qos = p_ccb->peer_cfg.qos;
  }
  // Run even if an option above was refused, because a result of 2 overrides a counter-proposal.
  const uint8_t fcr = l2c_fcr_process_peer_cfg_req(p_ccb, p_cfg);
  if (fcr == 2) {
    p_cfg->result = L2CAP_CFG_FAILED_NO_REASON;
    p_cfg->mtu_present = p_cfg->flush_to_present = p_cfg->qos_present = FALSE;
    return 2;
  }
  if (mtu_ok && flush_ok && qos_ok && fcr == 1) {
    // The peer's frame size is settled at this point, so the outgoing size can be worked out from
    // it.
    l2cu_adjust_out_mps(p_ccb);
    return 1;
  }
  p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
  // A refusal lists just the options at fault, with the values offered. If the MTU alone was too
  // small, mtu_present stays set with L2CAP_MIN_MTU and the others are cleared.
  if (mtu_ok) p_cfg->mtu_present = FALSE;
  if (flush_ok) p_cfg->flush_to_present = FALSE;
  if (qos_ok) p_cfg->qos_present = FALSE;
  if (fcr == 1) p_cfg->fcr_present = FALSE;
  p_cfg->fcs_present = FALSE;
  p_cfg->ext_flow_spec_present = FALSE;
  return 0;
}

void l2cu_process_our_cfg_rsp(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->qos_present) {
    // QoS may appear in our answer just when the peer asked for it; otherwise the option is
    // dropped.
    if (p_ccb->peer_cfg_bits & L2CAP_CH_CFG_MASK_QOS) {
      p_ccb->peer_cfg.qos = p_cfg->qos;
    } else {
      p_cfg->qos_present = FALSE;
    }
  }
  l2c_fcr_adj_our_rsp_options(p_ccb, p_cfg);
}

void l2cu_process_peer_cfg_rsp(tL2C_CCB* p_ccb, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->qos_present && p_ccb->our_cfg.qos_present) p_ccb->our_cfg.qos = p_cfg->qos;
  if (p_cfg->fcr_present) {
    if (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE) {
      p_ccb->peer_cfg.fcr.rtrans_tout = p_cfg->fcr.rtrans_tout;
      p_ccb->peer_cfg.fcr.mon_tout = p_cfg->fcr.mon_tout;
    }
    // The smaller of the two windows limits what can be outstanding. With 10 from the peer and 8
    // of ours, w is 8 and max_held_acks becomes 2.
    const uint8_t w = p_cfg->fcr.tx_win_sz < p_ccb->our_cfg.fcr.tx_win_sz ? p_cfg->fcr.tx_win_sz : p_ccb->our_cfg.fcr.tx_win_sz;
    p_ccb->max_held_acks = static_cast<uint16_t>(w / 3);
  }
}

void l2cu_adjust_out_mps(tL2C_CCB* p_ccb) {
  // The comparison guards the unsigned subtraction, which would otherwise wrap to a huge size when
  // the ACL packet is no larger than its header.
  const uint16_t packet_size = BTU_AclPktSize() > HCI_ACL_HDR ? static_cast<uint16_t>(BTU_AclPktSize() - HCI_ACL_HDR) : 0;
  // 10 bytes of each packet are set aside. Including equality here also keeps size above zero for
  // the division below.
  if (packet_size <= 10) {
    p_ccb->out_mps = p_ccb->peer_cfg.fcr.mps;
    return;
  }
  const uint16_t size = static_cast<uint16_t>(packet_size - 10);
  if (p_ccb->peer_cfg.fcr.mps < size) {
    p_ccb->out_mps = p_ccb->peer_cfg.fcr.mps;
  } else {
    // Rounds down to a multiple of size so that each frame fills whole ACL packets. With
    // packet_size 1021, size is 1011, and a peer limit of 3000 gives 2 * 1011 = 2022. A limit of
    // 672 is below size and is taken as it is.
    p_ccb->out_mps = static_cast<uint16_t>((p_ccb->peer_cfg.fcr.mps / size) * size);
  }
}
