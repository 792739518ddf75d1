// The AG's synchronous audio link: one SCO or eSCO link at a time, shared
// by the two scbs, with transfer between them and the retry of a failed
// eSCO set-up as plain SCO.
#include <cstring>

#include "profiles/ag/bta_ag_int.h"

namespace {

// Runs the audio link as a state machine over one shared record, bta_ag_cb.sco, which holds the
// state, the current scb, the scb waiting for a transfer and the current link index. Requests and
// link reports meet in bta_ag_sco_event, which creates or removes links and moves the state. A
// disconnection finishes later, so a transfer or reopening waits in an intermediate state until
// the close is reported. Between connections an scb holds a listening link, through which the peer
// can bring up audio. Incoming requests are answered, or put off, inside their BTM callback.
constexpr uint8_t HCI_ERR_HOST_REJECT_RESOURCES = 0x0D;
constexpr uint8_t HCI_ERR_HOST_REJECT_DEVICE = 0x0F;

// Indexed by the state value, so the order must match the numbering of the state constants.
const char* const bta_ag_sco_state_str[] = {
    "BTA_AG_SCO_SHUTDOWN_ST", "BTA_AG_SCO_LISTEN_ST",    "BTA_AG_SCO_OPENING_ST",    "BTA_AG_SCO_OPEN_CL_ST",
    "BTA_AG_SCO_OPEN_XFER_ST", "BTA_AG_SCO_OPEN_ST",     "BTA_AG_SCO_CLOSING_ST",    "BTA_AG_SCO_CLOSE_OP_ST",
    "BTA_AG_SCO_CLOSE_XFER_ST", "BTA_AG_SCO_SHUTTING_ST",
};

void bta_ag_sco_conn_cback(uint16_t sco_idx);
void bta_ag_sco_disc_cback(uint16_t sco_idx);
void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVT_DATA* p_data);

void bta_ag_audio_state(tBTA_AG_SCB* p_scb, uint8_t state) {
  bta_ag_co_if()->audio_state(bta_ag_scb_to_idx(p_scb), p_scb->app_id, state);
}

// With is_orig the link is set up now and the scb becomes the current one; without it only a
// listening link is made and the current scb stays. The scb must hold no index: a caller replacing
// a link has to remove the old one first, or this call only warns and returns.
void bta_ag_create_sco(tBTA_AG_SCB* p_scb, BOOLEAN is_orig) {
  if (p_scb->sco_idx != BTM_INVALID_SCO_INDEX) {
    AG_WARNING("bta_ag_create_sco: Index 0x%04x Already In Use!", p_scb->sco_idx);
    return;
  }
  tBTM_ESCO_PARAMS params = bta_ag_esco_params;
  // Parameters given through bta_ag_set_esco_param are used whole; otherwise the defaults apply
  // with the packet types from the configuration.
  if (bta_ag_cb.sco.param_updated) {
    params = bta_ag_cb.sco.params;
  } else {
    params.packet_types = static_cast<uint16_t>(p_bta_ag_cfg->sco_pkt_types | 0x0300);
  }
  if (is_orig) {
    // eSCO is tried for a hands-free peer above version 1.4, so 0x0105 qualifies and 0x0104 does
    // not. A pending retry forces the other branch.
    if (p_scb->conn_service == BTA_AG_HFP && p_scb->peer_version > 0x0104 && !p_scb->retry_with_sco_only) {
      BTM_SetEScoMode(BTM_LINK_TYPE_ESCO, &params);
      if ((params.packet_types & BTM_ESCO_LINK_ONLY_MASK) ||
          (params.packet_types & ~BTM_SCO_SUPPORTED_PKTS_MASK) == BTM_SCO_EXCEPTION_PKTS_MASK) {
        // Arms the fallback: if this set-up fails, bta_ag_sco_conn_close finds the flag and calls
        // this method again, which then takes the SCO branch.
        p_scb->retry_with_sco_only = TRUE;
        AG_API("Setting retry_with_sco_only to TRUE");
      }
    } else {
      if (p_scb->retry_with_sco_only) AG_API("retrying with SCO only");
      // Cleared before the SCO attempt, so that a second failure is reported as a close and not
      // retried without end.
      p_scb->retry_with_sco_only = FALSE;
      BTM_SetEScoMode(BTM_LINK_TYPE_SCO, &params);
    }
    bta_ag_cb.sco.p_curr_scb = p_scb;
    bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
    bta_ag_audio_state(p_scb, BTA_AG_CO_AUD_STATE_SETUP);
    // Still the invalid index at this point, as the check at the top ensures; the real one is
    // stored once BTM_CreateSco has started the link.
    bta_ag_cb.sco.cur_idx = p_scb->sco_idx;
  } else {
    p_scb->retry_with_sco_only = FALSE;
  }
  const tBTM_STATUS status = BTM_CreateSco(p_scb->peer_addr, is_orig, params.packet_types, &p_scb->sco_idx,
                                           bta_ag_sco_conn_cback, bta_ag_sco_disc_cback);
  if (status == BTM_CMD_STARTED) {
    if (is_orig) {
      bta_ag_cb.sco.cur_idx = p_scb->sco_idx;
    } else {
      // Only a listening link receives connection requests, so only it registers for them.
      BTM_RegForEScoEvts(p_scb->sco_idx, bta_ag_esco_connreq_cback);
    }
  }
  AG_API("ag create sco: orig %d, inx 0x%04x, status 0x%x, pkt types 0x%04x", is_orig, p_scb->sco_idx, status,
         params.packet_types);
}

// TRUE means a disconnection was started and its end will come through bta_ag_sco_disc_cback.
// FALSE means no such report is to be expected, which includes a link that was removed at once.
// With only_active, a link that is not the current one, such as a listening one, is left alone.
BOOLEAN bta_ag_remove_sco(tBTA_AG_SCB* p_scb, BOOLEAN only_active) {
  if (p_scb->sco_idx == BTM_INVALID_SCO_INDEX) return FALSE;
  if (only_active && p_scb->sco_idx != bta_ag_cb.sco.cur_idx) return FALSE;
  const tBTM_STATUS status = BTM_RemoveSco(p_scb->sco_idx);
  AG_DEBUG("ag remove sco: inx 0x%04x, status:0x%x", p_scb->sco_idx, status);
  if (status == BTM_CMD_STARTED) {
    // Makes the owner of the closing link current, because the disconnect callback looks there for
    // the scb to notify.
    bta_ag_cb.sco.p_curr_scb = p_scb;
    return TRUE;
  }
  // No callback follows in these cases, so the index is freed here; otherwise bta_ag_create_sco
  // would refuse the scb.
  if (status == BTM_SUCCESS || status == BTM_UNKNOWN_ADDR) p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
  return FALSE;
}

// Accepts only in the listening and the two transfer states and rejects in all others. It reads
// the shared state, so callers must answer before they move to BTA_AG_SCO_OPENING_ST.
void bta_ag_sco_conn_rsp(tBTA_AG_SCB* p_scb, const tBTM_ESCO_CONN_REQ_EVT_DATA* p_data) {
  const uint8_t st = bta_ag_cb.sco.state;
  if (st == BTA_AG_SCO_LISTEN_ST || st == BTA_AG_SCO_OPEN_XFER_ST || st == BTA_AG_SCO_CLOSE_XFER_ST) {
    tBTM_ESCO_PARAMS resp;
    if (bta_ag_cb.sco.param_updated) {
      resp = bta_ag_cb.sco.params;
    } else {
      resp = bta_ag_esco_params;
      resp.packet_types = p_data->link_type == BTM_LINK_TYPE_SCO ? 0x03C7 : 0x033F;
    }
    bta_sys_sco_use(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
    bta_ag_audio_state(p_scb, BTA_AG_CO_AUD_STATE_SETUP);
    BTM_EScoConnRsp(p_data->sco_inx, 0, &resp);
  } else {
    BTM_EScoConnRsp(p_data->sco_inx, HCI_ERR_HOST_REJECT_DEVICE, nullptr);
  }
}

// Parameter changes are only logged. A connection request is accepted at once when no scb is
// current; otherwise the present link is closed first and the answer waits.
void bta_ag_esco_connreq_cback(uint8_t event, tBTM_ESCO_EVT_DATA* p_data) {
  if (event == BTM_ESCO_CHG_EVT) {
    AG_EVENT("eSCO change event (inx %d): rtrans %d, rxlen %d, txlen %d, txint %d", p_data->chg_evt.sco_inx,
             p_data->chg_evt.retrans_window, p_data->chg_evt.rx_pkt_len, p_data->chg_evt.tx_pkt_len,
             p_data->chg_evt.tx_interval);
    return;
  }
  if (event != BTM_ESCO_CONN_REQ_EVT) return;
  const uint16_t sco_inx = p_data->conn_evt.sco_inx;
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(bta_ag_idx_by_bdaddr(BTM_ReadScoBdAddr(sco_inx)));
  // The request still has to be answered when no scb with a service connection matches the peer,
  // hence the explicit rejection.
  if (p_scb == nullptr || !p_scb->svc_conn) {
    AG_WARNING("no scb for bta_ag_esco_connreq_cback or no resources");
    BTM_EScoConnRsp(sco_inx, HCI_ERR_HOST_REJECT_RESOURCES, nullptr);
    return;
  }
  // The scb adopts the index of the request, since bta_ag_sco_disc_cback compares that index when
  // the link ends.
  p_scb->sco_idx = sco_inx;
  tBTA_AG_SCO_CB& sco = bta_ag_cb.sco;
  if (sco.p_curr_scb != nullptr) {
    AG_DEBUG("bta_ag_esco_connreq_cback: Begin XFER");
    sco.p_xfer_scb = p_scb;
    // Copied because the answer is sent only after the old link is down, when the callback's data
    // can no longer be relied on.
    sco.conn_data = p_data->conn_evt;
    sco.state = BTA_AG_SCO_OPEN_XFER_ST;
    // With nothing to disconnect, no close event would come to finish the transfer, so the request
    // is answered right away.
    if (!bta_ag_remove_sco(sco.p_curr_scb, TRUE)) {
      AG_ERROR("bta_ag_esco_connreq_cback: Nothing to remove so accept Conn Request (sco_inx 0x%04x)", sco_inx);
      sco.p_xfer_scb = nullptr;
      sco.state = BTA_AG_SCO_LISTEN_ST;
      bta_ag_sco_conn_rsp(p_scb, &p_data->conn_evt);
    }
    return;
  }
  AG_EVENT("bta_ag_esco_connreq_cback: Accept Conn Request (sco_inx 0x%04x)", sco_inx);
  // Comes before the state change: in BTA_AG_SCO_OPENING_ST the same call would reject the peer.
  bta_ag_sco_conn_rsp(p_scb, &p_data->conn_evt);
  sco.state = BTA_AG_SCO_OPENING_ST;
  sco.cur_idx = p_scb->sco_idx;
  sco.p_curr_scb = p_scb;
}

// The event goes to the current scb. If there is none in use, the scb is looked up by the peer's
// address and needs a service connection; failing that, the link has no owner and is removed.
void bta_ag_sco_conn_cback(uint16_t sco_idx) {
  tBTA_AG_SCB* p_scb = bta_ag_cb.sco.p_curr_scb;
  if (p_scb == nullptr || !p_scb->in_use) {
    p_scb = bta_ag_scb_by_idx(bta_ag_idx_by_bdaddr(BTM_ReadScoBdAddr(sco_idx)));
    if (p_scb != nullptr && !p_scb->svc_conn) p_scb = nullptr;
    if (p_scb == nullptr) {
      bta_ag_cb.sco.state = BTA_AG_SCO_SHUTDOWN_ST;
      bta_ag_cb.sco.p_curr_scb = nullptr;
      BTM_RemoveSco(sco_idx);
      return;
    }
  }
  bta_ag_post(BTA_AG_SCO_OPEN_EVT, bta_ag_scb_to_idx(p_scb));
}

void bta_ag_sco_disc_cback(uint16_t sco_idx) {
  tBTA_AG_SCO_CB& sco = bta_ag_cb.sco;
  AG_DEBUG("bta_ag_sco_disc_cback(): sco_idx: 0x%x  p_cur_scb: 0x%08x  sco.state: %d", sco_idx,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(sco.p_curr_scb)), sco.state);
  for (int i = 0; i < BTA_AG_NUM_SCB; ++i) {
    const tBTA_AG_SCB& s = bta_ag_cb.scb[i];
    AG_DEBUG("bta_ag_sco_disc_cback(): scb[%d] addr: 0x%08x  in_use: %u  sco_idx: 0x%x  sco state: %u", i,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&s)), s.in_use, s.sco_idx, sco.state);
  }
  tBTA_AG_SCB* p_scb = sco.p_curr_scb;
  if (p_scb != nullptr && p_scb->in_use) {
    // A close on another index, such as a listening link of the other scb, must not end the
    // current audio. With the current scb on index 1, a report for index 2 is dropped; an scb that
    // holds no index accepts any report.
    if (p_scb->sco_idx == sco_idx || p_scb->sco_idx == BTM_INVALID_SCO_INDEX) {
      bta_ag_post(BTA_AG_SCO_CLOSE_EVT, bta_ag_scb_to_idx(p_scb));
    }
    return;
  }
  AG_DEBUG("no scb for ag_sco_disc_cback");
  // The current scb is no longer in use, so no event can be handled for it and the shared record
  // is reset here.
  if (p_scb != nullptr) {
    p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
    sco.p_curr_scb = nullptr;
    sco.state = BTA_AG_SCO_SHUTDOWN_ST;
  }
}

// "listen other": a listening link for an scb that is not the current one.
void listen_other(tBTA_AG_SCB* p_scb) {
  if (p_scb != bta_ag_cb.sco.p_curr_scb) bta_ag_create_sco(p_scb, FALSE);
}

void ignore(uint8_t state, uint8_t event) { AG_WARNING("%s: Ignoring event %d", bta_ag_sco_state_str[state], event); }

}  // namespace

// Both tests are needed: while the other scb has the audio the state is open too, yet the answer
// for this one is FALSE.
BOOLEAN bta_ag_sco_is_open(const tBTA_AG_SCB* p_scb) {
  return bta_ag_cb.sco.state == BTA_AG_SCO_OPEN_ST && bta_ag_cb.sco.p_curr_scb == p_scb;
}
BOOLEAN bta_ag_sco_is_opening(const tBTA_AG_SCB* p_scb) {
  return bta_ag_cb.sco.state == BTA_AG_SCO_OPENING_ST && bta_ag_cb.sco.p_curr_scb == p_scb;
}

// A null param resets to the defaults even when set_reset is TRUE. The parameters are read at the
// next set-up or answer; a link already up is not touched here.
void bta_ag_set_esco_param(BOOLEAN set_reset, const tBTM_ESCO_PARAMS* param) {
  if (set_reset && param != nullptr) {
    bta_ag_cb.sco.params = *param;
    bta_ag_cb.sco.param_updated = TRUE;
    AG_DEBUG("bta_ag_set_esco_param : Setting ESCO parameters");
  } else {
    bta_ag_cb.sco.param_updated = FALSE;
    AG_DEBUG("bta_ag_set_esco_param : Resetting ESCO parameters to default");
  }
}

// p_scb is the scb the event concerns and need not be the current one, which is why many branches
// compare the two. An event without a branch in the present state is logged and changes nothing.
void bta_ag_sco_event(tBTA_AG_SCB* p_scb, uint8_t event) {
  tBTA_AG_SCO_CB& sco = bta_ag_cb.sco;
  AG_EVENT("BTA ag sco evt (hdl 0x%04x): State %d, Event %d", p_scb->sco_idx, sco.state, event);
  const uint8_t st = sco.state;
  auto shutdown_to = [&] {
    // Another open scb still needs to accept audio, so the machine falls back to listening and
    // shuts down only with the last one.
    sco.state = bta_ag_other_scb_open(p_scb) ? BTA_AG_SCO_LISTEN_ST : BTA_AG_SCO_SHUTDOWN_ST;
    if (p_scb == sco.p_curr_scb) {
      p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
      sco.p_curr_scb = nullptr;
    }
  };
  switch (st) {
    case BTA_AG_SCO_SHUTDOWN_ST:
      if (event == BTA_AG_SCO_LISTEN_E) {
        bta_ag_create_sco(p_scb, FALSE);
        sco.state = BTA_AG_SCO_LISTEN_ST;
      } else {
        ignore(st, event);
      }
      break;

    case BTA_AG_SCO_LISTEN_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          bta_ag_create_sco(p_scb, FALSE);
          break;
        case BTA_AG_SCO_OPEN_E:
          // The listening link occupies the scb's index, and bta_ag_create_sco refuses an scb that
          // still has one.
          bta_ag_remove_sco(p_scb, FALSE);
          bta_ag_create_sco(p_scb, TRUE);
          sco.state = BTA_AG_SCO_OPENING_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          bta_ag_remove_sco(p_scb, FALSE);
          if (p_scb == sco.p_curr_scb) sco.p_curr_scb = nullptr;
          if (!bta_ag_other_scb_open(p_scb)) sco.state = BTA_AG_SCO_SHUTDOWN_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          bta_ag_create_sco(p_scb, FALSE);
          sco.state = BTA_AG_SCO_LISTEN_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_OPENING_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          listen_other(p_scb);
          break;
        case BTA_AG_SCO_XFER_E:
          // The link being set up is left to finish. BTA_AG_SCO_CLOSE_XFER_ST removes it once it
          // is up and then opens the waiting scb.
          sco.p_xfer_scb = p_scb;
          sco.state = BTA_AG_SCO_CLOSE_XFER_ST;
          break;
        case BTA_AG_SCO_CLOSE_E:
          // The close is only remembered; it is carried out when the set-up completes.
          sco.state = BTA_AG_SCO_OPEN_CL_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          // An scb that is not current has at most a listening link, which can go without
          // disturbing the set-up.
          if (p_scb != sco.p_curr_scb) {
            bta_ag_remove_sco(p_scb, FALSE);
          } else if (p_scb->sco_idx == BTM_INVALID_SCO_INDEX) {
            sco.state = BTA_AG_SCO_SHUTDOWN_ST;
          } else {
            sco.state = BTA_AG_SCO_SHUTTING_ST;
          }
          break;
        case BTA_AG_SCO_CONN_OPEN_E:
          sco.state = BTA_AG_SCO_OPEN_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          bta_ag_create_sco(p_scb, FALSE);
          sco.state = BTA_AG_SCO_LISTEN_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_OPEN_CL_ST:
      switch (event) {
        case BTA_AG_SCO_OPEN_E:
          // Takes back the remembered close; the set-up is still running, so nothing has to be
          // started.
          sco.state = BTA_AG_SCO_OPENING_ST;
          break;
        case BTA_AG_SCO_XFER_E:
          sco.p_xfer_scb = p_scb;
          sco.state = BTA_AG_SCO_CLOSE_XFER_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          if (p_scb != sco.p_curr_scb) {
            bta_ag_remove_sco(p_scb, FALSE);
          } else {
            sco.state = BTA_AG_SCO_SHUTTING_ST;
          }
          break;
        case BTA_AG_SCO_CONN_OPEN_E:
          // The link is up at last, so the close that was asked for earlier can start.
          bta_ag_remove_sco(p_scb, TRUE);
          sco.state = BTA_AG_SCO_CLOSING_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          sco.state = BTA_AG_SCO_LISTEN_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_OPEN_XFER_ST:
      switch (event) {
        case BTA_AG_SCO_CLOSE_E:
          bta_ag_remove_sco(p_scb, TRUE);
          sco.state = BTA_AG_SCO_CLOSING_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          bta_ag_remove_sco(p_scb, FALSE);
          sco.state = BTA_AG_SCO_SHUTTING_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          bta_ag_create_sco(p_scb, FALSE);
          if (sco.p_xfer_scb != nullptr) {
            // Answers the saved request now that the old link is gone, and does so before the
            // state changes because bta_ag_sco_conn_rsp checks it.
            bta_ag_sco_conn_rsp(sco.p_xfer_scb, &sco.conn_data);
            sco.state = BTA_AG_SCO_OPENING_ST;
            sco.cur_idx = sco.p_xfer_scb->sco_idx;
            sco.p_curr_scb = sco.p_xfer_scb;
            sco.p_xfer_scb = nullptr;
          } else {
            sco.state = BTA_AG_SCO_OPENING_ST;
          }
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_OPEN_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          listen_other(p_scb);
          break;
        case BTA_AG_SCO_XFER_E:
          if (sco.p_curr_scb != nullptr) bta_ag_remove_sco(sco.p_curr_scb, TRUE);
          // The close has only been started. The new scb's link is created when
          // BTA_AG_SCO_CONN_CLOSE_E arrives.
          sco.p_xfer_scb = p_scb;
          sco.state = BTA_AG_SCO_CLOSE_XFER_ST;
          break;
        case BTA_AG_SCO_CLOSE_E:
          // Stays open when no disconnection was started, since no close event would follow to
          // leave the closing state.
          if (bta_ag_remove_sco(p_scb, TRUE)) sco.state = BTA_AG_SCO_CLOSING_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          bta_ag_remove_sco(p_scb, FALSE);
          if (p_scb == sco.p_curr_scb) sco.state = BTA_AG_SCO_SHUTTING_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          bta_ag_create_sco(p_scb, FALSE);
          sco.state = BTA_AG_SCO_LISTEN_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_CLOSING_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          listen_other(p_scb);
          break;
        case BTA_AG_SCO_OPEN_E:
          // The old link must end before a new one can be made, so the request is held in the
          // state itself.
          sco.state = BTA_AG_SCO_CLOSE_OP_ST;
          break;
        case BTA_AG_SCO_XFER_E:
          sco.p_xfer_scb = p_scb;
          sco.state = BTA_AG_SCO_CLOSE_XFER_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          if (p_scb != sco.p_curr_scb) {
            bta_ag_remove_sco(p_scb, FALSE);
          } else {
            sco.state = BTA_AG_SCO_SHUTTING_ST;
          }
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          bta_ag_create_sco(p_scb, FALSE);
          sco.state = BTA_AG_SCO_LISTEN_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_CLOSE_OP_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          listen_other(p_scb);
          break;
        case BTA_AG_SCO_CLOSE_E:
          // Cancels the held reopening, while the disconnection goes on.
          sco.state = BTA_AG_SCO_CLOSING_ST;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          sco.state = BTA_AG_SCO_SHUTTING_ST;
          break;
        case BTA_AG_SCO_CONN_CLOSE_E:
          // Here the new link is an outgoing one, which carries out the open request that came in
          // while closing. bta_ag_sco_conn_close has already cleared the old index.
          bta_ag_create_sco(p_scb, TRUE);
          sco.state = BTA_AG_SCO_OPENING_ST;
          break;
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_CLOSE_XFER_ST:
      switch (event) {
        case BTA_AG_SCO_CLOSE_E:
          sco.state = BTA_AG_SCO_CLOSING_ST;
          // Forgetting the waiting scb makes the close end in listening and not in a transfer.
          sco.p_xfer_scb = nullptr;
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
          sco.state = BTA_AG_SCO_SHUTTING_ST;
          sco.p_xfer_scb = nullptr;
          break;
        case BTA_AG_SCO_CONN_OPEN_E:
          // The set-up finished after the transfer was requested, so the link is taken down as
          // soon as it is up.
          bta_ag_remove_sco(p_scb, TRUE);
          break;
        case BTA_AG_SCO_CONN_CLOSE_E: {
          // Suppose scb 1 has the audio and scb 2 asks for it. When scb 1's link closes, scb 1
          // goes back to listening, scb 2 swaps its listening link for an outgoing one and becomes
          // current, and the state is opening.
          bta_ag_create_sco(p_scb, FALSE);
          tBTA_AG_SCB* p_xfer = sco.p_xfer_scb;
          sco.p_xfer_scb = nullptr;
          if (p_xfer != nullptr) {
            bta_ag_remove_sco(p_xfer, FALSE);
            bta_ag_create_sco(p_xfer, TRUE);
          }
          sco.state = BTA_AG_SCO_OPENING_ST;
          break;
        }
        default:
          ignore(st, event);
      }
      break;

    case BTA_AG_SCO_SHUTTING_ST:
      switch (event) {
        case BTA_AG_SCO_LISTEN_E:
          listen_other(p_scb);
          break;
        case BTA_AG_SCO_SHUTDOWN_E:
        // The close report and a repeated shutdown request both end the wait.
        case BTA_AG_SCO_CONN_CLOSE_E:
          shutdown_to();
          break;
        case BTA_AG_SCO_CONN_OPEN_E:
          bta_ag_remove_sco(p_scb, TRUE);
          break;
        default:
          ignore(st, event);
      }
      break;

    default:
      break;
  }
}

// ---- actions -------------------------------------------------------------------

void bta_ag_sco_listen(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) { bta_ag_sco_event(p_scb, BTA_AG_SCO_LISTEN_E); }

// Audio held by another scb turns the request into a transfer; with no current scb, or this one,
// it is a plain open.
void bta_ag_sco_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  const tBTA_AG_SCB* p_cur = bta_ag_cb.sco.p_curr_scb;
  bta_ag_sco_event(p_scb, p_cur != nullptr && p_cur != p_scb ? BTA_AG_SCO_XFER_E : BTA_AG_SCO_OPEN_E);
}

void bta_ag_sco_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  if (p_scb->sco_idx != BTM_INVALID_SCO_INDEX) {
    AG_DEBUG("bta_ag_sco_close: sco_inx = %d", p_scb->sco_idx);
    bta_ag_sco_event(p_scb, BTA_AG_SCO_CLOSE_E);
  }
}

void bta_ag_sco_shutdown(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) { bta_ag_sco_event(p_scb, BTA_AG_SCO_SHUTDOWN_E); }

void bta_ag_sco_conn_open(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // The machine moves first, so that an application asking bta_ag_sco_is_open from its callback
  // already gets the new state.
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_OPEN_E);
  bta_sys_sco_open(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  bta_ag_audio_state(p_scb, BTA_AG_CO_AUD_STATE_ON);
  tBTA_AG_HDR hdr{bta_ag_scb_to_idx(p_scb), p_scb->app_id};
  bta_ag_app_cback(BTA_AG_AUDIO_OPEN_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
  // The set-up succeeded, so a later ordinary close must not be taken for a failed eSCO attempt.
  p_scb->retry_with_sco_only = FALSE;
}

void bta_ag_sco_conn_close(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  bta_ag_cb.sco.p_curr_scb = nullptr;
  // Freed before anything else, because both the retry and the listening link made by the close
  // event need an empty index.
  p_scb->sco_idx = BTM_INVALID_SCO_INDEX;
  if (p_scb->retry_with_sco_only) {
    // The eSCO set-up failed: ask for plain SCO, and report nothing yet.
    bta_ag_create_sco(p_scb, TRUE);
    return;
  }
  // Read before the event below, which clears p_xfer_scb and with it the sign that audio is only
  // moving to the other scb.
  bta_ag_audio_state(p_scb, bta_ag_cb.sco.p_xfer_scb != nullptr ? BTA_AG_CO_AUD_STATE_OFF_XFER : BTA_AG_CO_AUD_STATE_OFF);
  bta_ag_sco_event(p_scb, BTA_AG_SCO_CONN_CLOSE_E);
  bta_sys_sco_close(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  // While a call is active or being set up, the audio may return, so the use is kept; it is
  // released when there is no call or this close belongs to the end of one.
  if ((p_scb->call_ind == 0 && p_scb->callsetup_ind == 0) || p_scb->post_sco == BTA_AG_POST_SCO_CALL_END) {
    bta_sys_sco_unuse(BTA_ID_AG, p_scb->app_id, p_scb->peer_addr);
  }
  tBTA_AG_HDR hdr{bta_ag_scb_to_idx(p_scb), p_scb->app_id};
  bta_ag_app_cback(BTA_AG_AUDIO_CLOSE_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
  p_scb->retry_with_sco_only = FALSE;
}
