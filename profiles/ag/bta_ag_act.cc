// The AG's connection actions: registration, open and close of the RFCOMM
// connection, and the service level connection.
#include <cstring>

#include "profiles/ag/bta_ag_int.h"
#include "rfcomm/port_api.h"

namespace {

// Reports the outcome of an open, success or failure, for the service given. The event lives on
// this stack, so the application must not keep the pointer after the callback returns.
void bta_ag_open_cback(tBTA_AG_SCB* p_scb, uint8_t service_id, uint8_t status) {
  tBTA_AG_OPEN open{};
  open.hdr.handle = bta_ag_scb_to_idx(p_scb);
  open.hdr.app_id = p_scb->app_id;
  bdcpy(open.bd_addr, p_scb->peer_addr);
  open.service_id = service_id;
  open.status = status;
  bta_ag_app_cback(BTA_AG_OPEN_EVT, reinterpret_cast<tBTA_AG*>(&open));
}

void bta_ag_hdr_cback(tBTA_AG_SCB* p_scb, uint8_t event) {
  tBTA_AG_HDR hdr{bta_ag_scb_to_idx(p_scb), p_scb->app_id};
  bta_ag_app_cback(event, reinterpret_cast<tBTA_AG*>(&hdr));
}

}  // namespace

// The registration fields are stored first, because the server start takes reg_services from the
// control block and the event takes app_id from it.
void bta_ag_register(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->reg_services = p_data->api_register.services;
  p_scb->serv_sec_mask = p_data->api_register.sec_mask;
  p_scb->features = p_data->api_register.features;
  p_scb->app_id = p_data->api_register.app_id;
  bta_ag_create_records(p_scb, p_data);
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_hdr_cback(p_scb, BTA_AG_REGISTER_EVT);
}

// Ends the registration at once: records and servers go first, while the block still holds what
// they need, and the block is released last.
void bta_ag_deregister(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->dealloc = TRUE;
  bta_ag_del_records(p_scb, p_data);
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  bta_ag_scb_dealloc(p_scb);
}

// Only marks the block and removes its records. The release is left to bta_ag_rfc_close, which
// finds dealloc set once the connection has closed.
void bta_ag_start_dereg(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->dealloc = TRUE;
  bta_ag_del_records(p_scb, p_data);
}

// Stores the target and closes the block's own servers before discovery starts. If the attempt
// fails, bta_ag_disc_fail or bta_ag_rfc_fail starts them again.
void bta_ag_start_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  bdcpy(p_scb->peer_addr, p_data->api_open.bd_addr);
  p_scb->open_services = p_data->api_open.services;
  p_scb->cli_sec_mask = p_data->api_open.sec_mask;
  bta_ag_close_servers(p_scb, p_scb->reg_services);
  p_scb->role = BTA_AG_INT;
  bta_ag_do_disc(p_scb, p_scb->open_services);
}

// While SCO is open, the RFCOMM close is only noted in post_sco, to follow the audio; otherwise
// RFCOMM is closed here. post_sco must be set before the shutdown call at the end, which runs in
// both cases.
void bta_ag_start_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  if (bta_ag_sco_is_open(p_scb)) {
    p_scb->post_sco = BTA_AG_POST_SCO_CLOSE_RFC;
  } else {
    p_scb->post_sco = BTA_AG_POST_SCO_NONE;
    bta_ag_rfc_do_close(p_scb, p_data);
  }
  bta_ag_sco_shutdown(p_scb, p_data);
}

// Common set-up for a new RFCOMM connection; bta_ag_rfc_acp_open ends in it too. conn_service must
// be set before, as it picks the AT command table, the callback and the reported service id.
void bta_ag_rfc_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  p_scb->inband_enabled = (p_scb->features & BTA_AG_FEAT_INBAND) ? TRUE : FALSE;
  p_scb->clip_enabled = FALSE;
  p_scb->ccwa_enabled = FALSE;
  p_scb->cmer_enabled = FALSE;
  p_scb->cmee_enabled = FALSE;

  p_scb->at_cb.p_at_tbl = bta_ag_at_tbl[p_scb->conn_service];
  p_scb->at_cb.p_cmd_cback = bta_ag_at_cback_tbl[p_scb->conn_service];
  p_scb->at_cb.p_err_cback = bta_ag_at_err_cback;
  p_scb->at_cb.p_user = p_scb;
  p_scb->at_cb.cmd_max_len = BTA_AG_AT_MAX_LEN;
  bta_ag_at_init(&p_scb->at_cb);

  bta_ag_co_if()->data_open(bta_ag_scb_to_idx(p_scb), bta_ag_svc_id[p_scb->conn_service]);
  bta_sys_conn_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_open_cback(p_scb, bta_ag_svc_id[p_scb->conn_service], BTA_AG_SUCCESS);

  // An HFP connection is not ready yet: the timer raises BTA_AG_SVC_TOUT_EVT unless
  // bta_ag_svc_conn_open stops it first. Another service has no such phase, so its BTA_AG_CONN_EVT
  // follows the open event directly.
  if (p_scb->conn_service == BTA_AG_HFP) {
    bta_sys_start_timer(&p_scb->act_timer, BTA_AG_SVC_TOUT_EVT, p_bta_ag_cfg->conn_tout);
  } else {
    bta_ag_svc_conn_open(p_scb, nullptr);
  }
}

void bta_ag_rfc_acp_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  p_scb->role = BTA_AG_ACP;
  AG_DEBUG("bta_ag_rfc_acp_open: serv_handle0 = %d serv_handle1 = %d", p_scb->serv_handle[0], p_scb->serv_handle[1]);
  PORT_CheckConnection(p_data->rfc.port_handle, p_scb->peer_addr, nullptr);
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    AG_DEBUG("bta_ag_rfc_acp_open: i = %d serv_handle = %d port_handle = %d", i, p_scb->serv_handle[i],
             p_data->rfc.port_handle);
    // The index of the server whose port was connected is the service: with handles 3 and 5, port
    // 5 gives conn_service 1.
    if (p_scb->serv_handle[i] == p_data->rfc.port_handle) {
      p_scb->conn_service = static_cast<uint8_t>(i);
      p_scb->conn_handle = p_data->rfc.port_handle;
    }
  }
  AG_DEBUG("bta_ag_rfc_acp_open: conn_service = %d conn_handle = %d", p_scb->conn_service, p_scb->conn_handle);
  // The mask spares the server that carries this connection and closes the block's others.
  bta_ag_close_servers(p_scb, p_scb->reg_services & ~bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_do_disc(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  bta_ag_rfc_open(p_scb, p_data);
}

void bta_ag_rfc_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // The peer's address goes to the power-management hook below, after the
  // field has been cleared: keep it.
  BD_ADDR peer;
  bdcpy(peer, p_scb->peer_addr);

  // Clears what belongs to the ended connection. The service-level flag must be down before the
  // loop at the end, which looks for connections still up.
  p_scb->hsp_version = HSP_VERSION_1_2;
  p_scb->peer_features = 0;
  p_scb->svc_conn = FALSE;
  p_scb->conn_service = 0;
  p_scb->role = 0;
  p_scb->post_sco = BTA_AG_POST_SCO_NONE;
  bta_ag_at_reinit(&p_scb->at_cb);
  bta_ag_port_purge(p_scb);
  bta_sys_stop_timer(&p_scb->act_timer);

  bta_sys_conn_close(BTA_ID_AG, p_scb->app_id, peer);
  bta_ag_co_if()->data_close(bta_ag_scb_to_idx(p_scb));
  bta_ag_hdr_cback(p_scb, BTA_AG_CLOSE_EVT);

  // A deregistration was waiting for this close. The block must not be used once it is released,
  // hence the return.
  if (p_scb->dealloc) {
    RFCOMM_RemoveServer(p_scb->conn_handle);
    bta_ag_scb_dealloc(p_scb);
    return;
  }
  std::memset(p_scb->peer_addr, 0, BD_ADDR_LEN);
  // Starts only registered services without a server: with both registered and handles 3 and 0,
  // just index 1 is started.
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if ((p_scb->reg_services & bta_ag_svc_mask[i]) && p_scb->serv_handle[i] == 0) {
      bta_ag_start_servers(p_scb, bta_ag_svc_mask[i]);
    }
  }
  p_scb->conn_handle = 0;
  bta_ag_sco_shutdown(p_scb, nullptr);

  // This block's svc_conn is already FALSE, so a hit means another block still has a service level
  // connection, and the SCO use is then not given up.
  for (const auto& scb : bta_ag_cb.scb) {
    if (scb.in_use && scb.svc_conn) return;
  }
  bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, peer);
}

void bta_ag_rfc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // Taken before the clean-up, because the event must name the service that failed; conn_service
  // itself is reset last.
  const uint8_t service_id = bta_ag_svc_id[p_scb->conn_service];
  p_scb->peer_features = 0;
  p_scb->hsp_version = HSP_VERSION_1_2;
  p_scb->conn_handle = 0;
  p_scb->svc_conn = FALSE;
  p_scb->role = 0;
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_open_cback(p_scb, service_id, BTA_AG_FAIL_RFCOMM);
  p_scb->conn_service = 0;
}

// The servers are running again before the application hears of the failure.
void bta_ag_disc_fail(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  bta_ag_start_servers(p_scb, p_scb->reg_services);
  bta_ag_open_cback(p_scb, bta_ag_svc_id[p_scb->conn_service], BTA_AG_FAIL_SDP);
}

void bta_ag_svc_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // Makes a second call harmless: the application gets one BTA_AG_CONN_EVT per connection, until
  // bta_ag_rfc_close clears the flag.
  if (p_scb->svc_conn) return;
  p_scb->bia_masked_out = 0;
  p_scb->svc_conn = TRUE;
  bta_sys_stop_timer(&p_scb->act_timer);
  // A call that is active or being set up may need audio soon, so SCO use is announced as soon as
  // the connection stands.
  if (p_scb->call_ind != 0 || p_scb->callsetup_ind != 0) bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  tBTA_AG_CONN conn{};
  conn.hdr.handle = bta_ag_scb_to_idx(p_scb);
  conn.hdr.app_id = p_scb->app_id;
  conn.peer_feat = p_scb->peer_features;
  bta_ag_app_cback(BTA_AG_CONN_EVT, reinterpret_cast<tBTA_AG*>(&conn));
}

// Counts only in pass-through mode, where this event completes the service level connection; in
// another mode it changes nothing.
void bta_ag_rcvd_slc_ready(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  AG_DEBUG("bta_ag_rcvd_slc_ready: handle = %d", bta_ag_scb_to_idx(p_scb));
  if (bta_ag_cb.parse_mode == BTA_AG_PASS_THROUGH) bta_ag_svc_conn_open(p_scb, p_data);
}

void bta_ag_setcodec(tBTA_AG_SCB*, tBTA_AG_DATA*) {}
void bta_ag_ci_sco_data(tBTA_AG_SCB*, tBTA_AG_DATA*) {}
