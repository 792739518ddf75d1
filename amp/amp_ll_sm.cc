// The logical-link state machine of every AMP-managed channel: coming into
// being, waiting for AMP, configuration and operation on BR/EDR, and the
// disconnection whose L2CAP and logical-link sides are released together.
// The AMP-controller states take their disconnection and data events here;
// what needs a local AMP controller is ignored until one exists.
#include <cstring>

#include "amp/amp_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

constexpr tL2CAP_EXT_FLOW_SPEC kBestEffort = {1, 1, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

const char* event_name(uint8_t e) {
  switch (e) {
    case PEER_CREATE_CHAN_REQ: return "PEER_CREATE_CHAN_REQ";
    case PEER_CONN_REQ: return "PEER_CONN_REQ";
    case PEER_CONF_REQ: return "PEER_CONF_REQ";
    case PEER_CONF_RESP: return "PEER_CONF_RESP";
    case PEER_DISC_REQ: return "PEER_DISC_REQ";
    case PEER_DISC_CFM: return "PEER_DISC_CFM";
    case PEER_DISC_IND: return "PEER_DISC_IND";
    case PEER_MOVE_REQ: return "PEER_MOVE_REQ";
    case PEER_MOVE_RSP: return "PEER_MOVE_RSP";
    case PEER_MOVE_CFM: return "PEER_MOVE_CFM";
    case PEER_DATA_IND: return "PEER_DATA_IND";
    case UL_CONN_REQ: return "UL_CONN_REQ";
    case UL_CONF_REQ: return "UL_CONF_REQ";
    case UL_CONF_RESP: return "UL_CONF_RESP";
    case UL_DISC_REQ: return "UL_DISC_REQ";
    case UL_DISC_RESP: return "UL_DISC_RESP";
    case UL_MOVE_REQ: return "UL_MOVE_REQ";
    case UL_DATA_REQ: return "UL_DATA_REQ";
    case UL_INIT_LL_ENTRY: return "UL_INIT_LL_ENTRY";
    case UL_GO_TO_WAIT: return "UL_GO_TO_WAIT";
    case UL_CREATE_FROM_NONE: return "UL_CREATE_FROM_NONE";
    case UL_CREATE_FROM_WAIT: return "UL_CREATE_FROM_WAIT";
    case UL__BR_EDR_FROM_NONE: return "UL__BR_EDR_FROM_NONE";
    case UL__BR_EDR_FROM_WAIT: return "UL__BR_EDR_FROM_WAIT";
    case UL_SECUR_RES: return "UL_SECUR_RES";
    case UL__FROM_WAIT_ON_AMP_MGR_ABSENT: return "UL__FROM_WAIT_ON_AMP_MGR_ABSENT";
    case UL__SEND_AMP_INFO_ASSOC_REQ: return "UL__SEND_AMP_INFO_ASSOC_REQ";
    case UL__TRY_TO_MOVE_TO_AMP: return "UL__TRY_TO_MOVE_TO_AMP";
    case UL__PSM_DEREGISTER: return "UL__PSM_DEREGISTER";
    case HCI_LOG_LINK_STAT: return "HCI_LOG_LINK_STAT";
    case HCI_LOG_LINK_COMPL: return "HCI_LOG_LINK_COMPL";
    case HCI_DISC_LOG_LINK_STAT: return "HCI_DISC_LOG_LINK_STAT";
    case HCI_DISC_LOG_LINK_COMPL: return "HCI_DISC_LOG_LINK_COMPL";
    case HCI_LOG_LINK_CANCEL_COMPL: return "HCI_LOG_LINK_CANCEL_COMPL";
    case HCI_DISC_LOG_LINK_AFTER_MOVE_STAT: return "HCI_DISC_LOG_LINK_AFTER_MOVE_STAT";
    case HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL: return "HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL";
    case HCI_FLOW_SPEC_MODIF_STAT: return "HCI_FLOW_SPEC_MODIF_STAT";
    case HCI_FLOW_SPEC_MODIF_COMPLETE: return "HCI_FLOW_SPEC_MODIF_COMPLETE";
    case LOG_LINK_TIMEOUT: return "LOG LINK TIMEOUT";
    case DISCON_AFTER_RELEASE_TIMEOUT: return "DISCON_AFTER_RELEASE_TIMEOUT";
    default: return "????_UNKNOWN_EVENT";
  }
}

void trace_entry(const tAMP_LLCB* p, uint8_t event) {
  AMP_EVENT("AMP - CID: 0x%04x  st: %s subst %d  evt: %s(%d)", p->lcid, amp_ll_state_name(p->state), p->substate,
            event_name(event), event);
}

bool asks_enhanced(const tL2CAP_CFG_INFO* c) {
  return c->fcr_present && (c->fcr.mode == L2CAP_FCR_ERTM_MODE || c->fcr.mode == L2CAP_FCR_STREAM_MODE);
}

void to_br_edr_config(tAMP_LLCB* p, uint8_t initiator) {
  p->i_lc = p->i_rh = p->i_rc = 255;
  p->state = AMP_BR_EDR_CONFIG;
  p->substate = AMP_WAIT_CONFIG;
  p->initiator = initiator;
  p->cfg_mode = 1;
  p->ctrl_id = 0;
  p->p_pl = nullptr;
}

void free_block(tAMP_LLCB* p) { amp_deallocate_llcb(p->lcid); }

// The profile hears that the channel cannot be set up, and the block goes.
uint8_t refuse_to_profile(tAMP_LLCB* p, uint16_t result) {
  const tAMP_RCB* p_rcb = p->p_rcb;
  const uint16_t cid = p->lcid;
  free_block(p);
  if (p_rcb != nullptr && p_rcb->cb.pAMP_ConnectCfm_Cb != nullptr) p_rcb->cb.pAMP_ConnectCfm_Cb(cid, result);
  return AMP_SM_REFUSED;
}

void deliver(tAMP_LLCB* p, BT_HDR* p_buf) {
  if (p->p_rcb != nullptr && p->p_rcb->cb.pAMP_DataInd_Cb != nullptr) {
    p->p_rcb->cb.pAMP_DataInd_Cb(p->lcid, p_buf);
  } else {
    GKI_freebuf(p_buf);
  }
}

bool is_disc_event(uint8_t e) {
  return e == PEER_DISC_CFM || e == PEER_DISC_IND || e == UL_DISC_REQ || e == UL_DISC_RESP || e == UL__PSM_DEREGISTER;
}

// Release check: both sides down.
void check_release(tAMP_LLCB* p) {
  if (p->sign_disc && p->logical_link_disced) amp_deallocate_llcb_on_full_disconn(p->lcid, FALSE);
}

// Disconnection of a channel without an AMP logical link.
uint8_t disconnect_without_ll(tAMP_LLCB* p, uint8_t event) {
  p->state = LOG_LINK_DISCONNECTING;
  p->logical_link_disced = TRUE;
  switch (event) {
    case PEER_DISC_CFM:
      p->sign_disc = TRUE;
      p->substate = AMP_DISC_CFM;
      check_release(p);
      return AMP_SM_OK;
    case PEER_DISC_IND:
      if (!p->ack_needed) {
        p->sign_disc = TRUE;
        p->substate = AMP_DISC_PEER_NO_ACK;
        check_release(p);
        return AMP_SM_OK;
      }
      p->substate = AMP_DISC_PEER_ACK;
      p->disc_ind_owed = FALSE;
      btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
      AMP_EVENT("AMP  send disconn ind up, wait for response CID: 0x%04x", p->lcid);
      if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_DisconnectInd_Cb(p->lcid, TRUE);
      return AMP_SM_OK;
    case UL_DISC_REQ:
      p->substate = AMP_DISC_UL_REQ;
      btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
      L2CA_DisconnectReq(p->lcid);
      return AMP_SM_OK;
    case UL_DISC_RESP:
      p->sign_disc = TRUE;
      p->substate = AMP_DISC_UL_RSP;
      check_release(p);
      return AMP_SM_OK;
    case UL__PSM_DEREGISTER:
      // L2CAP drops the PSM right after; no disconnection goes out.
      p->substate = AMP_DISC_UL_REQ;
      btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
      return AMP_SM_OK;
    default:
      return AMP_SM_IGN_STATE;
  }
}

uint8_t data_req(tAMP_LLCB* p, void* p_data) { return amp_pass_data_to_l2cap(p, static_cast<BT_HDR*>(p_data)); }

// --- AMP_LLCB_NONE -----------------------------------------------------------------

uint8_t sm_none(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_INIT_LL_ENTRY: {
      const uint16_t cid = p_data != nullptr ? *static_cast<uint16_t*>(p_data) : 0;
      if (p->in_use) {
        AMP_EVENT("amp_allocate_llcb entry CID: 0x%04x is reused", cid);
        btu_stop_timer(&p->state_timer);
        btu_stop_timer(&p->release_timer);
      }
      *p = tAMP_LLCB{};
      p->in_use = TRUE;
      p->lcid = cid;
      p->state_timer.param = reinterpret_cast<uintptr_t>(p);
      p->release_timer.param = reinterpret_cast<uintptr_t>(p);
      p->state = AMP_LLCB_NONE;
      return AMP_SM_OK;
    }
    case UL_GO_TO_WAIT: {
      const auto* d = static_cast<const tAMP_CONN_DESCR*>(p_data);
      if (d == nullptr) return AMP_SM_ERROR;
      p->p_rcb = amp_find_rcb_by_psm(d->psm);
      p->initiator = 1;
      p->state = AMP_LOG_LINK_WAITING;
      p->substate = d->wait_reason;
      bdcpy(p->bd_addr, d->bd_addr);
      p->psm = d->psm;
      p->criteria = d->criteria;
      p->uuid = d->uuid;
      // Paging and the local controller name no host yet (see amp_llcb_on_rh).
      if (d->wait_reason == AMP_WAIT_REMOTE_HOST_PAGING || d->wait_reason == AMP_WAIT_LOCAL_CONTROLLER_ON)
        p->i_lc = p->i_rh = p->i_rc = 255;
      btu_start_timer(&p->state_timer, AMP_TT_LL, 15);
      AMP_EVENT("amp_sm_to_waiting_state()  reserved CID: 0x%04x for criteria 0x%08x", p->lcid, p->criteria);
      return AMP_SM_OK;
    }
    case UL__BR_EDR_FROM_NONE: {
      const auto* d = static_cast<const tAMP_CONN_DESCR*>(p_data);
      if (d == nullptr) return AMP_SM_ERROR;
      p->p_rcb = amp_find_rcb_by_psm(d->psm);
      p->criteria = d->criteria;
      p->uuid = d->uuid;
      bdcpy(p->bd_addr, d->bd_addr);
      to_br_edr_config(p, 1);
      return AMP_SM_OK;
    }
    case PEER_CONN_REQ: {
      const auto* c = static_cast<const tAMP_PEER_CONN*>(p_data);
      if (c == nullptr) return AMP_SM_ERROR;
      tAMP_RCB* p_rcb = amp_find_rcb_by_psm(c->psm);
      if (p_rcb == nullptr) {
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, L2CAP_CONN_NO_PSM, 0, nullptr);
        free_block(p);
        return AMP_SM_ERROR;
      }
      p->p_rcb = p_rcb;
      bdcpy(p->bd_addr, c->bd_addr);
      to_br_edr_config(p, 0);
      AMP_EVENT("AMP - Calling Connect_Ind_Cb(), CID: 0x%04x, PSM: 0x%04x, ID:%d", p->lcid, c->psm, c->id);
      if (p_rcb->cb.pAMP_ConnectInd_Cb != nullptr) {
        p_rcb->cb.pAMP_ConnectInd_Cb(c->bd_addr, p->lcid, c->psm, c->id);
      } else {
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, L2CAP_CONN_NO_PSM, 0, nullptr);
        free_block(p);
      }
      return AMP_SM_OK;
    }
    case PEER_CREATE_CHAN_REQ: {
      const auto* c = static_cast<const tAMP_PEER_CONN*>(p_data);
      if (c == nullptr) return AMP_SM_ERROR;
      tAMP_RCB* p_rcb = amp_find_rcb_by_psm(c->psm);
      if (p_rcb == nullptr) {
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, L2CAP_CONN_NO_PSM, 0, nullptr);
        free_block(p);
        return AMP_SM_ERROR;
      }
      if (amp_find_lccb_by_lc_id(c->ctrl_id) == AMP_INVALID_IND) {
        AMP_WARNING("AMP - amp_sm_create_chan_ind(), no local controllers with Ctrlr Id: 0x%04x", c->ctrl_id);
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, 5, 0, nullptr);
        free_block(p);
        return AMP_SM_IGN_STATE;
      }
      p->state = AMP_AMP_CONFIG;
      p->substate = AMP_WAIT_CONFIG;
      p->cfg_mode = 1;
      p->initiator = 0;
      p->p_rcb = p_rcb;
      p->psm = c->psm;
      bdcpy(p->bd_addr, c->bd_addr);
      p->ctrl_id = c->ctrl_id;
      tAMP_PL* p_pl = &amp_cb.lc.pl;
      if (p_pl->in_use && p_pl->state == AMP_PL_OPERATING && p_pl->i_rh == amp_find_i_rh_by_bd_addr(c->bd_addr)) {
        p->p_pl = p_pl;
        p_pl->num_llcbs++;
        if (p_rcb->cb.pAMP_ConnectInd_Cb != nullptr) p_rcb->cb.pAMP_ConnectInd_Cb(c->bd_addr, p->lcid, c->psm, c->id);
        return AMP_SM_OK;
      }
      AMP_WARNING("AMP - amp_sm_create_chan_ind(), no phys channel to BD ADDR: %02x-%02x-%02x-%02x-%02x-%02x holding",
                  c->bd_addr[0], c->bd_addr[1], c->bd_addr[2], c->bd_addr[3], c->bd_addr[4], c->bd_addr[5]);
      if (amp_cb.lc.held_conn_cid != 0) {
        // One held request: a second one has nowhere to wait.
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, L2CAP_CONN_NO_RESOURCES, 0, nullptr);
        free_block(p);
        return AMP_SM_REFUSED;
      }
      amp_cb.lc.held_conn_cid = p->lcid;
      amp_cb.lc.held_conn_id = c->id;
      return AMP_SM_OK;
    }
    case PEER_DATA_IND:
      AMP_WARNING(" AMP - CID: 0x%04x  st:AMP_LLCB_NONE lost data from L2CAP", p->lcid);
      GKI_freebuf(p_data);
      return AMP_SM_OK;
    case UL_DATA_REQ:
      AMP_WARNING(" AMP - CID: 0x%04x  st:AMP_LLCB_NONE lost data from upper layer", p->lcid);
      return data_req(p, p_data);
    case LOG_LINK_TIMEOUT:
      p->disc_result = L2CAP_CONN_TIMEOUT;
      p->disc_cfm_owed = TRUE;
      return amp_go_to_full_disconn(p, FALSE);
    default:
      if (is_disc_event(event)) return amp_go_to_full_disconn(p, FALSE);
      return AMP_SM_IGN_STATE;
  }
}

// --- AMP_LOG_LINK_WAITING ----------------------------------------------------------

uint8_t br_edr_from_wait(tAMP_LLCB* p) {
  btu_stop_timer(&p->state_timer);
  if (p->criteria == AMP_USE_AMP_ONLY) {
    AMP_WARNING("AMP  CID 0x%04x has criteria AMP_USE_AMP_ONLY -> can't use BR/EDR", p->lcid);
    return refuse_to_profile(p, AMP_FAILED_CONN);
  }
  tL2CAP_ERTM_INFO ertm{};
  const uint16_t cid = p->lcid;
  const bool had = L2CA_UnreserveCID(cid, &ertm);
  const tL2CAP_ERTM_INFO* p_ertm = had ? &ertm : nullptr;
  const uint16_t psm = p->p_rcb != nullptr ? p->p_rcb->psm : p->psm;
  if (L2CA_AmpCreateChannel(psm, p->bd_addr, 0, cid, p_ertm) != cid) {
    // Nothing reserved any more: the block must not give the CID back again.
    p->state = AMP_LLCB_NONE;
    return refuse_to_profile(p, AMP_FAILED_CONN);
  }
  to_br_edr_config(p, 1);
  AMP_API("AMP          PSM: 0x%04x  BDA: %08x%04x,  CID: 0x%04x  starts on BR/EDR", psm,
          (p->bd_addr[0] << 24) | (p->bd_addr[1] << 16) | (p->bd_addr[2] << 8) | p->bd_addr[3],
          (p->bd_addr[4] << 8) | p->bd_addr[5], cid);
  return AMP_SM_TO_BR_EDR;
}

uint8_t sm_waiting(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL__SEND_AMP_INFO_ASSOC_REQ: {
      const auto* t = static_cast<const tAMP_TOPOLOGY*>(p_data);
      if (t == nullptr || t->i_rh >= AMP_MAX_REMOTE_HOSTS || t->i_rc >= AMP_MAX_RC_PER_RH) return AMP_SM_ERROR;
      p->i_lc = t->i_lc;
      p->i_rh = t->i_rh;
      p->i_rc = t->i_rc;
      tAMP_RH* p_rh = &amp_cb.rh[t->i_rh];
      tAMP_RC* p_rc = &p_rh->rc[t->i_rc];
      if (p_rc->info_valid) {
        amp_prep_get_request(p_rh, p_rc, A2MP_GET_ASSOC_REQ);
        p->substate = AMP_WAIT_REMOTE_CONTROLLER_ASSOC;
      } else {
        amp_prep_get_request(p_rh, p_rc, A2MP_GET_INFO_REQ);
        p->substate = AMP_WAIT_REMOTE_CONTROLLER_INFO;
      }
      amp_refresh_power_timer(&amp_cb.lc);
      return AMP_SM_OK;
    }
    case UL__BR_EDR_FROM_WAIT:
      return br_edr_from_wait(p);
    case UL__FROM_WAIT_ON_AMP_MGR_ABSENT:
      if (p->criteria == AMP_USE_AMP_ONLY) {
        AMP_WARNING("AMP  CID 0x%04x connection must use AMP signaling. Remote host doesn't have it.", p->lcid);
        return refuse_to_profile(p, AMP_FAILED_CONN);
      }
      return AMP_SM_IGN_STATE;
    case LOG_LINK_TIMEOUT:
      switch (p->substate) {
        case AMP_WAIT_REMOTE_HOST_PAGING:
        case AMP_WAIT_REMOTE_CONTROLLER_INFO:
        case AMP_WAIT_REMOTE_CONTROLLER_ASSOC:
        case AMP_WAIT_PHYSICAL_LINK_DISCONNECT:
          AMP_WARNING("AMP  Timeout before phys link creation  CID 0x%04x", p->lcid);
          return br_edr_from_wait(p);
        case AMP_WAIT_PHYSICAL_LINK_CREATION:
          AMP_WARNING("AMP  Timeout in Phys link creation  CID 0x%04x", p->lcid);
          return br_edr_from_wait(p);
        case AMP_WAIT_SECURITY_VERIFICATION:
          return refuse_to_profile(p, 5);
        default:
          return AMP_SM_OK;
      }
    case PEER_DATA_IND:
      AMP_WARNING(" AMP - CID: 0x%04x  st:AMP_LOG_LINK_WAITING lost data from L2CAP", p->lcid);
      GKI_freebuf(p_data);
      return AMP_SM_OK;
    case UL_DATA_REQ:
      AMP_WARNING(" AMP - CID: 0x%04x  st:AMP_LOG_LINK_WAITING lost data from upper layer", p->lcid);
      return data_req(p, p_data);
    default:
      if (is_disc_event(event)) return amp_go_to_full_disconn(p, FALSE);
      return AMP_SM_IGN_STATE;
  }
}

// --- configuration on BR/EDR (the standard procedure) ------------------------------

void end_config(tAMP_LLCB* p) {
  p->substate = 0;
  p->state = p->state == AMP_BR_EDR_CONFIG ? BR_EDR : LOG_LINK_OPERATIONAL;
  // The mode L2CAP settled on.
  const uint8_t mode = L2CA_GetChnlFcrMode(p->lcid);
  for (tL2CAP_CFG_INFO* c : {&p->own_cfg, &p->peer_cfg}) {
    if (c->fcr_present && c->fcr.mode != mode) c->fcr.mode = mode;
    if (mode == L2CAP_FCR_BASIC_MODE) c->ext_flow_spec_present = FALSE;
  }
  if (mode == L2CAP_FCR_BASIC_MODE && p->criteria != 0) {
    p->criteria = 0;
    AMP_EVENT("AMP    for CID 0x%04x the accepted mode is 0x%02x. Use the criteria 0x%08x", p->lcid, mode, p->criteria);
  }
}

void merge_present(tL2CAP_CFG_INFO* into, const tL2CAP_CFG_INFO* from) {
  if (from->mtu_present) {
    into->mtu_present = TRUE;
    into->mtu = from->mtu;
  }
  if (from->qos_present) {
    into->qos_present = TRUE;
    into->qos = from->qos;
  }
  if (from->flush_to_present) {
    into->flush_to_present = TRUE;
    into->flush_to = from->flush_to;
  }
  if (from->fcr_present) {
    into->fcr_present = TRUE;
    into->fcr = from->fcr;
  }
  if (from->fcs_present) {
    into->fcs_present = TRUE;
    into->fcs = from->fcs;
  }
  if (from->ext_flow_spec_present) {
    into->ext_flow_spec_present = TRUE;
    into->ext_flow_spec = from->ext_flow_spec;
  }
  into->result = from->result;
  into->flags = from->flags;
}

void after_config_step(tAMP_LLCB* p) {
  // A channel this side opened may move to AMP once it runs; with no local
  // AMP controller powered the decision keeps it here.
  if (p->in_use && p->state == BR_EDR && p->initiator && p->criteria != 0)
    amp_ll_sm_exec(p, UL__TRY_TO_MOVE_TO_AMP, nullptr);
}

uint8_t sm_br_edr_config(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_CONF_REQ: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      if (cfg->ext_flow_spec_present && cfg->ext_flow_spec.stype == 2) {
        AMP_WARNING("AMP  CID 0x%04x: Connection with guaranteed service type can't be started on BR/EDR", p->lcid);
        cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
        p->substate = AMP_WAIT_CONFIG;
        if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigCfm_Cb(p->lcid, cfg);
        return AMP_SM_REFUSED;
      }
      p->own_cfg = *cfg;
      if (asks_enhanced(cfg)) {
        p->own_cfg.ext_flow_spec_present = TRUE;
        p->own_cfg.ext_flow_spec = kBestEffort;
      }
      // The caller's own record goes on, as L2CAP may adjust it for the caller.
      cfg->ext_flow_spec_present = FALSE;
      uint8_t rc = AMP_SM_OK;
      if (p->substate == AMP_WAIT_CONFIG) {
        p->substate = AMP_WAIT_CONFIG_REQ_RSP;
      } else if (p->substate == AMP_WAIT_SEND_CONFIG) {
        p->substate = AMP_WAIT_CONFIG_RSP;
      } else {
        rc = AMP_SM_IGN_STATE;
      }
      if (!L2CA_ConfigReq(p->lcid, cfg)) return AMP_SM_ERROR;
      return rc;
    }
    case PEER_CONF_REQ: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      p->peer_cfg = *cfg;
      if (asks_enhanced(cfg) && !cfg->ext_flow_spec_present) {
        p->peer_cfg.ext_flow_spec_present = TRUE;
        p->peer_cfg.ext_flow_spec = kBestEffort;
      }
      const uint8_t s = p->substate;
      if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigInd_Cb(p->lcid, cfg);
      return s == AMP_WAIT_CONFIG || s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_REQ ? AMP_SM_OK
                                                                                                : AMP_SM_IGN_STATE;
    }
    case UL_CONF_RESP: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      merge_present(&p->own_cfg, cfg);
      p->own_cfg.ext_flow_spec_present = FALSE;
      cfg->ext_flow_spec_present = FALSE;
      if (!L2CA_ConfigRsp(p->lcid, cfg)) return AMP_SM_ERROR;
      uint8_t rc = AMP_SM_OK;
      if (cfg->result == L2CAP_CFG_OK) {
        if (p->substate == AMP_WAIT_CONFIG_REQ_RSP) {
          p->substate = AMP_WAIT_CONFIG_RSP;
        } else if (p->substate == AMP_WAIT_CONFIG) {
          p->substate = AMP_WAIT_SEND_CONFIG;
        } else if (p->substate == AMP_WAIT_CONFIG_REQ) {
          end_config(p);
        } else {
          rc = AMP_SM_IGN_STATE;
        }
      }
      after_config_step(p);
      return rc;
    }
    case PEER_CONF_RESP: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      if (cfg->result == L2CAP_CFG_PENDING) {
        AMP_EVENT("AMP    CID: 0x%04x dropped Config Response Pending", p->lcid);
        return AMP_SM_REFUSED;
      }
      uint8_t rc = AMP_SM_OK;
      if (cfg->result == L2CAP_CFG_OK) {
        if (p->substate == AMP_WAIT_CONFIG_REQ_RSP) {
          p->substate = AMP_WAIT_CONFIG_REQ;
        } else if (p->substate == AMP_WAIT_CONFIG_RSP) {
          end_config(p);
        } else {
          rc = AMP_SM_IGN_STATE;
        }
      }
      const uint16_t cid = p->lcid;
      const tAMP_RCB* p_rcb = p->p_rcb;
      if (p_rcb != nullptr) p_rcb->cb.pAMP_ConfigCfm_Cb(cid, cfg);
      // The profile may have closed the channel from its callback.
      if (tAMP_LLCB* q = amp_find_llcb_by_cid(cid); q == p) after_config_step(p);
      return rc;
    }
    case PEER_DATA_IND: {
      auto* b = static_cast<BT_HDR*>(p_data);
      amp_incr_br_edr_auto_sw_cnt(p, b->len);
      deliver(p, b);
      return AMP_SM_OK;
    }
    case UL_DATA_REQ:
      return data_req(p, p_data);
    default:
      if (is_disc_event(event)) return disconnect_without_ll(p, event);
      return AMP_SM_IGN_STATE;
  }
}

// --- BR_EDR ------------------------------------------------------------------------

// The move-to-AMP decision: with no powered local AMP controller and no
// physical link there is nothing to start.
uint8_t try_move_to_amp(tAMP_LLCB* p) {
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(p->bd_addr);
  if (p_rh == nullptr || p_rh->state != AMP_RH_DISC_DONE || p->criteria == 0) return AMP_SM_IGN_STATE;
  tAMP_LC* p_lc = nullptr;
  tAMP_RC* p_rc = nullptr;
  if (!amp_find_best_amp_ctrlr_pair(p_rh, 0, &p_lc, &p_rc)) return AMP_SM_IGN_STATE;
  uint32_t crit = p->criteria;
  if (crit & AMP_AUTOSWITCH_ALLOWED) {
    if (!p_rh->as_switching) {
      AMP_EVENT("AMP    Can't move CID 0x%04x to RC 0x%02x because %s %s", p->lcid, p_rc->ctrl_id, "BR/EDR throup is low",
                "");
      return AMP_SM_IGN_STATE;
    }
    crit &= ~AMP_AUTOSWITCH_ALLOWED;
  }
  if (p_lc->info.amp_status == 0) {
    if (crit == 5 && !p_lc->radio_on && amp_power_ctrl_func(p_lc, TRUE))
      AMP_EVENT("AMP    amp_sm_try_move_to_amp() turn LC with lc_id 0x%02x ON", p_lc->lc_id);
    return AMP_SM_IGN_STATE;
  }
  // A powered controller and its physical links are the AMP controller side's.
  return AMP_SM_IGN_STATE;
}

uint8_t sm_br_edr(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case PEER_CONF_REQ:
      p->cfg_mode = 2;
      p->state = AMP_BR_EDR_CONFIG;
      p->substate = AMP_WAIT_CONFIG;
      return sm_br_edr_config(p, event, p_data);
    case UL_CONF_REQ: {
      p->cfg_mode = 2;
      p->state = AMP_BR_EDR_CONFIG;
      p->substate = AMP_WAIT_CONFIG;
      const uint8_t rc = sm_br_edr_config(p, event, p_data);
      const auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg != nullptr && cfg->result != 0) {
        p->state = BR_EDR;
        p->substate = 0;
      }
      return rc;
    }
    case PEER_DATA_IND: {
      auto* b = static_cast<BT_HDR*>(p_data);
      amp_incr_br_edr_auto_sw_cnt(p, b->len);
      deliver(p, b);
      return AMP_SM_OK;
    }
    case UL_DATA_REQ:
      return data_req(p, p_data);
    case PEER_MOVE_REQ: {
      // Move as acceptor: without a local controller a move to AMP names an
      // unknown controller, and a move to BR/EDR names the current one.
      const uint8_t ctrl = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0;
      uint16_t result = 6;
      if (ctrl != 0 && amp_find_lccb_by_lc_id(ctrl) == AMP_INVALID_IND) {
        result = 2;
      } else if (ctrl == 0) {
        result = 3;
      } else if (p->criteria == AMP_USE_AMP_NEVER) {
        AMP_WARNING("AMP    MOVE to AMP can't be done for CID 0x%04x: CID criteria is AMP_USE_AMP_NEVER", p->lcid);
      } else {
        result = 2;  // no operating physical link on a controller that is powered down
      }
      p->state = LOG_LINK_MOVING;
      p->substate = 6;
      L2CA_AmpMoveChanRsp(p->lcid, result);
      p->state = BR_EDR;
      p->substate = 0;
      return AMP_SM_REFUSED;
    }
    case UL__TRY_TO_MOVE_TO_AMP:
      return try_move_to_amp(p);
    case UL_MOVE_REQ:
      return AMP_SM_IGN_STATE;
    case HCI_LOG_LINK_CANCEL_COMPL:
      return AMP_SM_OK;
    default:
      if (is_disc_event(event)) return disconnect_without_ll(p, event);
      return AMP_SM_IGN_STATE;
  }
}

// --- LOG_LINK_DISCONNECTING --------------------------------------------------------

uint8_t sm_disconnecting(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case PEER_DISC_CFM:
      if (p->substate != AMP_DISC_UL_REQ && p->substate != AMP_DISC_DROPPED) return AMP_SM_OK;
      if (p->substate == AMP_DISC_DROPPED) {
        p->disc_cfm_owed = FALSE;
        btu_stop_timer(&p->state_timer);
      }
      p->sign_disc = TRUE;
      check_release(p);
      return AMP_SM_OK;
    case PEER_DISC_IND:
      if (p->substate != AMP_DISC_UL_REQ && p->substate != AMP_DISC_DROPPED) return AMP_SM_OK;
      if (p->substate == AMP_DISC_UL_REQ) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
      }
      p->sign_disc = TRUE;
      check_release(p);
      return AMP_SM_OK;
    case UL_DISC_REQ:
      if (p->substate == AMP_DISC_PEER_ACK) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
        p->sign_disc = TRUE;
        check_release(p);
      } else if (p->substate == AMP_DISC_PEER_NO_ACK) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
      } else if (p->substate == AMP_DISC_DROPPED) {
        p->substate = AMP_DISC_UL_REQ;
      }
      return AMP_SM_OK;
    case UL_DISC_RESP:
      if (p->substate == AMP_DISC_PEER_ACK) {
        p->sign_disc = TRUE;
        check_release(p);
      }
      return AMP_SM_OK;
    case PEER_DATA_IND:
      AMP_WARNING_LIMITED("AMP - CID: 0x%04x  st:LOG_LINK_DISCONNECTING lost data from L2CAP", p->lcid);
      deliver(p, static_cast<BT_HDR*>(p_data));
      return AMP_SM_OK;
    case UL_DATA_REQ:
      AMP_WARNING("AMP - CID: 0x%04x  st:LOG_LINK_DISCONNECTING lost data from upper layer", p->lcid);
      return data_req(p, p_data);
    case HCI_DISC_LOG_LINK_STAT:
    case HCI_FLOW_SPEC_MODIF_STAT:
      if (p_data != nullptr && *static_cast<uint8_t*>(p_data) != 0) {
        p->logical_link_disced = TRUE;
        check_release(p);
      }
      return AMP_SM_OK;
    case HCI_DISC_LOG_LINK_COMPL:
    case HCI_FLOW_SPEC_MODIF_COMPLETE:
      p->logical_link_disced = TRUE;
      check_release(p);
      return AMP_SM_OK;
    case HCI_LOG_LINK_CANCEL_COMPL:
    case UL__PSM_DEREGISTER:
      return AMP_SM_OK;
    case LOG_LINK_TIMEOUT:
      AMP_WARNING("AMP - CID: 0x%04x  LOG LINK DISCONNECT timeout", p->lcid);
      p->sign_disc = TRUE;
      p->logical_link_disced = TRUE;
      if (p->substate == AMP_DISC_UL_REQ) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = L2CAP_CONN_TIMEOUT;
      }
      if (p->substate == AMP_DISC_PEER_ACK) p->disc_rsp_owed = TRUE;
      amp_deallocate_llcb_on_full_disconn(p->lcid, FALSE);
      return AMP_SM_OK;
    default:
      return AMP_SM_IGN_STATE;
  }
}

// --- states on an AMP controller ---------------------------------------------------
// They need a physical link; on BR/EDR alone a channel gets here only from a
// peer's Create Channel Request that waits for one. Disconnection and data
// are served; the rest waits for the AMP controller side.
uint8_t sm_on_amp(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case PEER_DATA_IND:
      deliver(p, static_cast<BT_HDR*>(p_data));
      return AMP_SM_OK;
    case UL_DATA_REQ:
      return data_req(p, p_data);
    default:
      if (is_disc_event(event)) {
        if (p->p_pl == nullptr) return disconnect_without_ll(p, event);
        // No logical link has been made yet on a physical link of ours.
        return disconnect_without_ll(p, event);
      }
      return AMP_SM_IGN_STATE;
  }
}

}  // namespace

const char* amp_ll_state_name(uint8_t state) {
  switch (state) {
    case AMP_LLCB_NONE: return "AMP_LLCB_NONE";
    case AMP_LOG_LINK_WAITING: return "AMP_LOG_LINK_WAITING";
    case AMP_AMP_CONFIG: return "AMP_AMP_CONFIG";
    case LOG_LINK_OPERATIONAL: return "LOG_LINK_OPERATIONAL";
    case LOG_LINK_DISCONNECTING: return "LOG_LINK_DISCONNECTING";
    case BR_EDR: return "BR_EDR";
    case AMP_BR_EDR_CONFIG: return "AMP_BR_EDR_CONFIG";
    case LOG_LINK_MOVING: return "LOG_LINK_MOVING";
    default: return "????";
  }
}

uint8_t amp_ll_sm_exec(tAMP_LLCB* p_llcb, uint8_t event, void* p_data) {
  if (p_llcb == nullptr) {
    AMP_ERROR("AMP    amp_ll_sm_exec() rcvd p_llcb == NULL");
    return AMP_SM_ERROR;
  }
  if (!p_llcb->in_use && event != UL_INIT_LL_ENTRY) {
    AMP_WARNING("AMP - CID: 0x%04x  is NOT IN USE and rcv evt: 0x%04x.", p_llcb->lcid, event);
    if (event == PEER_DATA_IND || event == UL_DATA_REQ) GKI_freebuf(p_data);
    return AMP_SM_TO_BR_EDR;
  }
  if (event == UL_INIT_LL_ENTRY) return sm_none(p_llcb, event, p_data);
  trace_entry(p_llcb, event);
  uint8_t rc;
  switch (p_llcb->state) {
    case AMP_LLCB_NONE: rc = sm_none(p_llcb, event, p_data); break;
    case AMP_LOG_LINK_WAITING: rc = sm_waiting(p_llcb, event, p_data); break;
    case AMP_BR_EDR_CONFIG: rc = sm_br_edr_config(p_llcb, event, p_data); break;
    case BR_EDR: rc = sm_br_edr(p_llcb, event, p_data); break;
    case LOG_LINK_DISCONNECTING: rc = sm_disconnecting(p_llcb, event, p_data); break;
    case AMP_AMP_CONFIG:
    case LOG_LINK_OPERATIONAL:
    case LOG_LINK_MOVING: rc = sm_on_amp(p_llcb, event, p_data); break;
    default:
      AMP_ERROR("AMP - CID: 0x%04x  rcv evt:%s(%d) in unknown st:0x%04x(%d)", p_llcb->lcid, event_name(event), event,
                p_llcb->state, p_llcb->state);
      if (event == PEER_DATA_IND || event == UL_DATA_REQ) GKI_freebuf(p_data);
      return AMP_SM_UNKNOWN_STATE;
  }
  if (rc == AMP_SM_IGN_STATE && (event == PEER_DATA_IND)) {
    // Never reached: every state takes data. Kept so no buffer is lost.
  }
  if (rc == AMP_SM_IGN_SUBST) AMP_EVENT("AMP - CID: 0x%04x  this evt is ignored in this substate", p_llcb->lcid);
  if (rc == AMP_SM_IGN_STATE) AMP_EVENT("AMP - CID: 0x%04x  this evt is ignored in this state", p_llcb->lcid);
  return rc;
}
