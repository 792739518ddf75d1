// SDP's control block and its L2CAP channels on PSM 1, shared by the server
// and the client: opening, configuration, the 30-second timer, closing.
#include <cstring>

#include "runtime/btu/btu.h"
#include "sdp/sdp_int.h"

// The one instance behind server and client. L2CA_Register is given the address of its reg_info
// member, so the table must outlive sdp_init's stack frame.
tSDP_CB sdp_cb;

namespace {

// What the device manager's discovery calls of SDP.
constexpr tBTM_SDP_IF kSdpForBtm = {
    SDP_InitDiscoveryDb, SDP_ServiceSearchRequest, SDP_FindServiceInDb, SDP_FindAttributeInDb, SDP_CreateRecord,
    SDP_DeleteRecord,    SDP_AddAttribute,         SDP_AddProtocolList, SDP_AddUuidSequence,
};

// Works on a copy, because L2CAP takes a non-const pointer and the retry edits the settings. The
// retry drops a non-basic mode that was refused locally; with the settings made by sdp_init,
// fcr_present is 0 and there is a single attempt.
void send_my_config(tCONN_CB* p_ccb) {
  tL2CAP_CFG_INFO cfg = sdp_cb.l2cap_my_cfg;
  if (!L2CA_ConfigReq(p_ccb->connection_id, &cfg) && cfg.fcr_present && cfg.fcr.mode != L2CAP_FCR_BASIC_MODE) {
    cfg.fcr_present = FALSE;
    L2CA_ConfigReq(p_ccb->connection_id, &cfg);
  }
}

// Reached from whichever configuration handler finishes second, once both directions are agreed.
void connected(tCONN_CB* p_ccb) {
  p_ccb->con_state = SDP_STATE_CONNECTED;
  if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG) {
    sdp_disc_connected(p_ccb);
  } else {
    // A server channel now waits for the peer's first request. The timer closes it through
    // sdp_conn_timeout if none comes, and sdp_server_handle_client_req restarts it for each
    // request.
    btu_start_timer(&p_ccb->timer_entry, BTU_TTYPE_SDP, SDP_INACT_TIMEOUT);
  }
}

}  // namespace

void sdp_init() {
  // Timers of blocks still in use leave the protocol task's list first.
  for (tCONN_CB& c : sdp_cb.ccb) {
    // Must come before the memset: release needs the timer entry and the rsp_list pointer, which
    // clearing would lose. No completion callback runs for these connections.
    if (c.con_state != SDP_STATE_IDLE) sdpu_release_ccb(&c);
  }
  // Also nulls the L2CAP callbacks that are not assigned below.
  std::memset(&sdp_cb, 0, sizeof(sdp_cb));
  sdp_cb.l2cap_my_cfg.mtu_present = TRUE;
  sdp_cb.l2cap_my_cfg.mtu = SDP_MTU_SIZE;
  sdp_cb.l2cap_my_cfg.flush_to_present = TRUE;
  sdp_cb.l2cap_my_cfg.flush_to = SDP_FLUSH_TO;
  sdp_cb.max_attr_list_size = SDP_MAX_ATTR_LIST_SIZE;
  sdp_cb.max_recs_per_search = SDP_MAX_DISC_SERVER_RECS;
  SDP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);

  sdp_cb.reg_info.pL2CA_ConnectInd_Cb = sdp_connect_ind;
  sdp_cb.reg_info.pL2CA_ConnectCfm_Cb = sdp_connect_cfm;
  sdp_cb.reg_info.pL2CA_ConfigInd_Cb = sdp_config_ind;
  sdp_cb.reg_info.pL2CA_ConfigCfm_Cb = sdp_config_cfm;
  sdp_cb.reg_info.pL2CA_DisconnectInd_Cb = sdp_disconnect_ind;
  sdp_cb.reg_info.pL2CA_DisconnectCfm_Cb = sdp_disconnect_cfm;
  sdp_cb.reg_info.pL2CA_DataInd_Cb = sdp_data_ind;
  // Security is registered once per direction, FALSE for incoming and TRUE for outgoing channels.
  // If either fails, the function returns before registering with L2CAP and the device manager.
  if (!BTM_SetSecurityLevel(FALSE, "Service Discovery", BTM_SEC_SERVICE_SDP_SERVER, BTM_SEC_NONE, SDP_PSM, 0, 0)) {
    SDP_TRACE(TRACE_TYPE_ERROR, "Security Registration Server failed");
    return;
  }
  if (!BTM_SetSecurityLevel(TRUE, "Service Discovery", BTM_SEC_SERVICE_SDP_SERVER, BTM_SEC_NONE, SDP_PSM, 0, 0)) {
    SDP_TRACE(TRACE_TYPE_ERROR, "Security Registration for Client failed");
    return;
  }
  if (L2CA_Register(SDP_PSM, &sdp_cb.reg_info) == 0) SDP_TRACE(TRACE_TYPE_ERROR, "SDP Registration failed");
  BTM_RegisterSdp(&kSdpForBtm);
}

// Call after sdp_init, since the cap is derived from the MTU set there. With an MTU of 256 the cap
// is 240: asking for 1000 gives 240, asking for 100 gives 100.
void sdp_set_max_attr_list_size(uint16_t max_size) {
  const uint16_t cap = static_cast<uint16_t>(sdp_cb.l2cap_my_cfg.mtu - 16);
  sdp_cb.max_attr_list_size = max_size < cap ? max_size : cap;
}

// Ignores both arguments; a server channel's idle time stays SDP_INACT_TIMEOUT.
void SDP_SetIdleTimeout(const BD_ADDR, uint16_t) {}

// Starts a client channel and returns its block, or null when no block or channel is available.
// The block's p_cb is still null here, so failure is told by the return value alone and no
// callback runs.
tCONN_CB* sdp_conn_originate(const BD_ADDR p_bd_addr) {
  tCONN_CB* p_ccb = sdpu_allocate_ccb(TRUE, p_bd_addr);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - no spare CCB for orig");
    return nullptr;
  }
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Originate started");
  p_ccb->con_flags |= SDP_FLAGS_IS_ORIG;
  std::memcpy(p_ccb->device_address, p_bd_addr, BD_ADDR_LEN);
  // Leaving the idle state claims the block. Its connection_id stays 0 until L2CA_ConnectReq has
  // returned the CID.
  p_ccb->con_state = SDP_STATE_CONN_SETUP;
  const uint16_t cid = L2CA_ConnectReq(SDP_PSM, p_bd_addr);
  if (cid == 0) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Originate failed");
    sdpu_release_ccb(p_ccb);
    return nullptr;
  }
  p_ccb->connection_id = cid;
  return p_ccb;
}

// Accepts a peer's channel on a server block, then sends our configuration without waiting for the
// peer's.
void sdp_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t, uint8_t l2cap_id) {
  tCONN_CB* p_ccb = sdpu_allocate_ccb(FALSE, bd_addr);
  if (p_ccb == nullptr) {
    // Every server block in use, or this peer holds its share: refused.
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - no CCB for conn ind, refused, CID 0x%x", l2cap_cid);
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
    return;
  }
  // State, address and CID are filled in before L2CAP is called, because the other handlers find
  // the block by state and CID. The address also counts towards the peer's share in
  // sdpu_allocate_ccb.
  p_ccb->con_state = SDP_STATE_CFG_SETUP;
  std::memcpy(p_ccb->device_address, bd_addr, BD_ADDR_LEN);
  p_ccb->connection_id = l2cap_cid;
  L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, 0);
  send_my_config(p_ccb);
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd L2CAP conn ind, sent config req, CID 0x%x", p_ccb->connection_id);
}

// Moves an outgoing channel on to configuration, or ends it and reports why.
void sdp_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd conn cnf for unknown CID 0x%x", l2cap_cid);
    return;
  }
  if (result == L2CAP_CONN_OK && p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    p_ccb->con_state = SDP_STATE_CFG_SETUP;
    send_my_config(p_ccb);
    SDP_TRACE(TRACE_TYPE_EVENT, "SDP - got conn cnf, sent cfg req, CID: 0x%x", p_ccb->connection_id);
    return;
  }
  SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd conn cnf with error: 0x%x  CID 0x%x", result, p_ccb->connection_id);
  tSDP_STATUS status = SDP_CONN_FAILED;
  // Picks the status the client sees: result 5 becomes SDP_SECURITY_ERR, 15 becomes
  // SDP_CONN_REJECTED, and a value not listed, such as 2, stays SDP_CONN_FAILED.
  if (result == 5 || result == 6 || result == 14 || result == 24 || result == 41) status = SDP_SECURITY_ERR;
  if (result == 15) status = SDP_CONN_REJECTED;
  // Released first, so the callback may start another search at once.
  tSDP_DISC_CMPL_CBACK* cb = p_ccb->p_cb;
  sdpu_release_ccb(p_ccb);
  if (cb != nullptr) cb(status);
}

// Answers the peer's configuration by editing p_cfg in place and sending the same struct back.
void sdp_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  // A missing or zero MTU counts as SDP_MTU_SIZE and larger offers are cut to it, so the server's
  // response sizes never follow a peer's larger MTU. A smaller offer, such as 48, is kept.
  const uint16_t mtu = (p_cfg->mtu_present && p_cfg->mtu != 0) ? p_cfg->mtu : SDP_MTU_SIZE;
  p_ccb->rem_mtu_size = mtu < SDP_MTU_SIZE ? mtu : SDP_MTU_SIZE;
  p_cfg->flush_to_present = FALSE;
  p_cfg->mtu_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  if (p_cfg->fcr_present) {
    if (p_cfg->fcr.mode == L2CAP_FCR_BASIC_MODE) {
      p_cfg->fcr_present = FALSE;
    } else {
      SDP_TRACE(TRACE_TYPE_DEBUG, "sdp_config_ind(CONFIG) -> Please try again with BASIC mode");
      p_cfg->fcr.mode = L2CAP_FCR_BASIC_MODE;
      p_cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
      // HIS_CFG_DONE stays unset on this path, so the channel does not open until the peer sends
      // an acceptable request.
      L2CA_ConfigRsp(l2cap_cid, p_cfg);
      SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd cfg ind, Unacceptable Parameters sent cfg cfm, CID: 0x%x", l2cap_cid);
      return;
    }
  }
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd cfg ind, sent cfg cfm, CID: 0x%x", l2cap_cid);
  p_ccb->con_flags |= SDP_FLAGS_HIS_CFG_DONE;
  // The two directions may finish in either order; each handler sets its own flag and tests the
  // other's.
  if (p_ccb->con_flags & SDP_FLAGS_MY_CFG_DONE) connected(p_ccb);
}

void sdp_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd cfg cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd cfg cfm, CID: 0x%x  Result: %d", l2cap_cid, p_cfg->result);
  if (p_cfg->result == L2CAP_CFG_OK) {
    p_ccb->con_flags |= SDP_FLAGS_MY_CFG_DONE;
    if (p_ccb->con_flags & SDP_FLAGS_HIS_CFG_DONE) connected(p_ccb);
    return;
  }
  // A refusal that names no mode leaves nothing to change, so the channel is closed.
  if (!p_cfg->fcr_present) return sdp_disconnect(p_ccb, SDP_CFG_FAILED);
  // The peer named a mode: ask again without one (basic mode).
  tL2CAP_CFG_INFO cfg = sdp_cb.l2cap_my_cfg;
  cfg.fcr_present = FALSE;
  L2CA_ConfigReq(l2cap_cid, &cfg);
}

// Normally only asks for the close and stores the reason; sdp_disconnect_cfm later releases the
// block and runs the callback. A channel still in connection setup is finished here at once.
void sdp_disconnect(tCONN_CB* p_ccb, uint16_t reason) {
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - disconnect  CID: 0x%x", p_ccb->connection_id);
  if (p_ccb->connection_id != 0) {
    L2CA_DisconnectReq(p_ccb->connection_id);
    p_ccb->disconnect_reason = reason;
  }
  // After this release, a late disconnect confirmation finds no block and is just logged.
  if (p_ccb->con_state == SDP_STATE_CONN_SETUP) {
    tSDP_DISC_CMPL_CBACK* cb = p_ccb->p_cb;
    sdpu_release_ccb(p_ccb);
    if (cb != nullptr) cb(reason);
  }
}

void sdp_disconnect_cfm(uint16_t l2cap_cid, uint16_t) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd L2CAP disc cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd L2CAP disc cfm, CID: 0x%x", l2cap_cid);
  // Callback and reason are copied out before the release, since the callback may start a search
  // that reuses and clears this same block.
  tSDP_DISC_CMPL_CBACK* cb = p_ccb->p_cb;
  const uint16_t reason = p_ccb->disconnect_reason;
  sdpu_release_ccb(p_ccb);
  if (cb != nullptr) cb(reason);
}

// The peer closed the channel. The block is released here and no confirmation is awaited.
void sdp_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE(TRACE_TYPE_WARNING, "SDP - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  tSDP_DISC_CMPL_CBACK* cb = p_ccb->p_cb;
  // A close after the channel was open counts as a normal end; during setup or configuration it is
  // a failure.
  const tSDP_STATUS status = p_ccb->con_state == SDP_STATE_CONNECTED ? SDP_SUCCESS : SDP_CONN_FAILED;
  sdpu_release_ccb(p_ccb);
  if (cb != nullptr) cb(status);
}

// Ends the connection without waiting for L2CAP's confirmation: the block is released and the
// client, if there is one, is told SDP_CONN_FAILED.
void sdp_conn_timeout(tCONN_CB* p_ccb) {
  // A stale entry (the block was released meanwhile) does nothing.
  if (p_ccb == nullptr || p_ccb->con_state == SDP_STATE_IDLE) return;
  SDP_TRACE(TRACE_TYPE_EVENT, "SDP - CCB timeout in state: %d  CID: 0x%x", p_ccb->con_state, p_ccb->connection_id);
  L2CA_DisconnectReq(p_ccb->connection_id);
  tSDP_DISC_CMPL_CBACK* cb = p_ccb->p_cb;
  sdpu_release_ccb(p_ccb);
  if (cb != nullptr) cb(SDP_CONN_FAILED);
}

// Owns p_msg and frees it at the end on every path, so neither the client nor the server handler
// may free it or keep a pointer into it.
void sdp_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  tCONN_CB* p_ccb = sdpu_find_ccb_by_cid(l2cap_cid);
  if (p_ccb == nullptr) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
  } else if (p_ccb->con_state != SDP_STATE_CONNECTED) {
    SDP_TRACE_LIMITED(TRACE_TYPE_WARNING, "SDP - Ignored L2CAP data while in state: %d, CID: 0x%x",
                      p_ccb->con_state, l2cap_cid);
  } else if (p_ccb->con_flags & SDP_FLAGS_IS_ORIG) {
    sdp_disc_server_rsp(p_ccb, p_msg);
  } else {
    sdp_server_handle_client_req(p_ccb, p_msg);
  }
  GKI_freebuf(p_msg);
}
