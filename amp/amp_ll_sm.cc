// The logical-link state machine of every AMP-managed channel: coming into
// being, waiting for AMP, configuration and operation on BR/EDR, and the
// disconnection whose L2CAP and logical-link sides are released together.
// The AMP-controller states take their disconnection and data events here;
// what needs a local AMP controller is ignored until one exists.
#include <cstring>
#include <utility>

#include "amp/amp_int.h"
#include "devmgr/btm_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Used wherever an enhanced-mode configuration brings no flow parameters of its own. The two 1s
// agree with amp_conf_req_lockstep, which gives a flow of service type 1 the identifier 1, and the
// remaining values are the ones hci_ll_oper writes for a best-effort link.
constexpr tL2CAP_EXT_FLOW_SPEC kBestEffort = {1, 1, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};

// Serves the traces. An unlisted event yields a fixed string instead of a null pointer, so the %s
// in the trace formats stays valid.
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

// Runs before the event is dispatched, so the state and substate shown are the ones the event
// arrives in, not the ones it leads to.
void trace_entry(const tAMP_LLCB* p, uint8_t event) {
  AMP_EVENT("AMP - CID: 0x%04x  st: %s subst %d  evt: %s(%d)", p->lcid, amp_ll_state_name(p->state), p->substate,
            event_name(event), event);
}

// The mode counts only when fcr_present is set. A record without that option reads as basic mode,
// whatever its fcr field happens to hold.
bool asks_enhanced(const tL2CAP_CFG_INFO* c) {
  return c->fcr_present && (c->fcr.mode == L2CAP_FCR_ERTM_MODE || c->fcr.mode == L2CAP_FCR_STREAM_MODE);
}

// Puts the block into the shape of a channel on BR/EDR: indices of 255 for no chosen controllers
// or host, controller id 0 and no physical link. to_operating_state later tells BR/EDR from AMP by
// p_pl alone, so that pointer has to be null here. The initiator flag decides in after_config_step
// whether this side tries to move the channel to AMP.
void to_br_edr_config(tAMP_LLCB* p, uint8_t initiator) {
  p->i_lc = p->i_rh = p->i_rc = 255;
  p->state = AMP_BR_EDR_CONFIG;
  p->substate = AMP_WAIT_CONFIG;
  p->initiator = initiator;
  p->cfg_mode = 1;
  p->ctrl_id = 0;
  p->p_pl = nullptr;
}

// The block goes back by its CID. Whatever a caller still needs from it, such as the CID or the
// profile's callbacks, has to be copied out first.
void free_block(tAMP_LLCB* p) { amp_deallocate_llcb(p->lcid); }

// The profile hears that the channel cannot be set up, and the block goes.
uint8_t refuse_to_profile(tAMP_LLCB* p, uint16_t result) {
  // Copied before the block is freed, because the confirm goes up afterwards: the profile is
  // called when the channel no longer exists, and nothing here reads the block after that.
  const tAMP_RCB* p_rcb = p->p_rcb;
  const uint16_t cid = p->lcid;
  free_block(p);
  if (p_rcb != nullptr && p_rcb->cb.pAMP_ConnectCfm_Cb != nullptr) p_rcb->cb.pAMP_ConnectCfm_Cb(cid, result);
  return AMP_SM_REFUSED;
}

void deliver(tAMP_LLCB* p, BT_HDR* p_buf) {
  // The buffer changes hands here on both paths: the profile's callback takes it, or it is freed
  // when there is no profile to take it. Callers must not touch it afterwards.
  if (p->p_rcb != nullptr && p->p_rcb->cb.pAMP_DataInd_Cb != nullptr) {
    p->p_rcb->cb.pAMP_DataInd_Cb(p->lcid, p_buf);
  } else {
    GKI_freebuf(p_buf);
  }
}

// The state handlers test this in their default branch to enter a disconnection path.
// LOG_LINK_TIMEOUT is left out on purpose of that routing: the states that act on it have a case
// of their own.
bool is_disc_event(uint8_t e) {
  return e == PEER_DISC_CFM || e == PEER_DISC_IND || e == UL_DISC_REQ || e == UL_DISC_RESP || e == UL__PSM_DEREGISTER;
}

// Release check: both sides down.
void check_release(tAMP_LLCB* p) {
  // The two sides may finish in either order, so each step that ends one of them calls this. When
  // both flags are set the block is released, which is why callers return straight afterwards
  // without using p. The FALSE asks for the whole channel; release_old_leg passes TRUE for just
  // the leg a move left behind.
  if (p->sign_disc && p->logical_link_disced) amp_deallocate_llcb_on_full_disconn(p->lcid, FALSE);
}

// Disconnection of a channel without an AMP logical link.
uint8_t disconnect_without_ll(tAMP_LLCB* p, uint8_t event) {
  // The state changes before any callback or L2CAP call, so an event that comes back from inside
  // one lands in sm_disconnecting. With no logical link to take down, that side is marked done at
  // once and the release depends on sign_disc alone.
  p->state = LOG_LINK_DISCONNECTING;
  p->logical_link_disced = TRUE;
  switch (event) {
    case PEER_DISC_CFM:
      p->sign_disc = TRUE;
      p->substate = AMP_DISC_CFM;
      check_release(p);
      return AMP_SM_OK;
    case PEER_DISC_IND:
      // Without an acknowledgement to give, the signalling side is finished as soon as the
      // indication arrives, and the block is released here. The profile is not called from this
      // branch.
      if (!p->ack_needed) {
        p->sign_disc = TRUE;
        p->substate = AMP_DISC_PEER_NO_ACK;
        check_release(p);
        return AMP_SM_OK;
      }
      p->substate = AMP_DISC_PEER_ACK;
      p->disc_ind_owed = FALSE;
      // The timer starts before the profile is told. The profile may answer from inside the
      // callback, which sets sign_disc and releases the block, so nothing after the callback may
      // touch p.
      btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
      AMP_EVENT("AMP  send disconn ind up, wait for response CID: 0x%04x", p->lcid);
      if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_DisconnectInd_Cb(p->lcid, TRUE);
      return AMP_SM_OK;
    case UL_DISC_REQ:
      p->substate = AMP_DISC_UL_REQ;
      // The substate and the timer are in place before the request goes out. PEER_DISC_CFM then
      // completes the release; if it does not come, LOG_LINK_TIMEOUT in sm_disconnecting forces it
      // and owes the profile a confirm with L2CAP_CONN_TIMEOUT.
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
      // sign_disc stays clear, so the block lives on until L2CAP reports the disconnection or this
      // timer expires.
      btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
      return AMP_SM_OK;
    default:
      return AMP_SM_IGN_STATE;
  }
}

// All states send the profile's data through this one call, even those that log it as lost, so the
// buffer is amp_pass_data_to_l2cap's from here on and its return value becomes the result of the
// event.
uint8_t data_req(tAMP_LLCB* p, void* p_data) { return amp_pass_data_to_l2cap(p, static_cast<BT_HDR*>(p_data)); }

// Data from the peer counts towards auto-switching on the controller that carried it, then goes up.
uint8_t data_ind(tAMP_LLCB* p, void* p_data, bool on_amp) {
  // The length is counted before deliver() runs, since the buffer belongs to the profile or is
  // already freed after that.
  auto* b = static_cast<BT_HDR*>(p_data);
  if (on_amp) amp_incr_amp_ctrl_auto_sw_cnt(p, b->len);
  else amp_incr_br_edr_auto_sw_cnt(p, b->len);
  deliver(p, b);
  return AMP_SM_OK;
}

// The channel goes on the local controller's physical link.
void put_on_pl(tAMP_LLCB* p) {
  // Binds the channel to the single physical link held in amp_cb.lc and raises its num_llcbs,
  // which has to be lowered again when the channel leaves. cfg_mode 1 marks the first
  // configuration, where a reconfiguration sets 2, and std_proc FALSE selects the lockstep
  // procedure in sm_amp_config.
  p->p_pl = &amp_cb.lc.pl;
  p->ctrl_id = amp_cb.lc.lc_id;
  p->i_lc = p->i_rh = p->i_rc = 255;
  p->state = AMP_AMP_CONFIG;
  p->substate = AMP_WAIT_CONFIG;
  p->initiator = 1;
  p->cfg_mode = 1;
  p->std_proc = FALSE;
  p->p_pl->num_llcbs++;
}

// --- AMP_LLCB_NONE -----------------------------------------------------------------

uint8_t sm_none(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_INIT_LL_ENTRY: {
      const uint16_t cid = p_data != nullptr ? *static_cast<uint16_t*>(p_data) : 0;
      // The assignment below overwrites both timer entries, so timers still running from the
      // block's former channel have to be stopped before it.
      if (p->in_use) {
        AMP_EVENT("amp_allocate_llcb entry CID: 0x%04x is reused", cid);
        btu_stop_timer(&p->state_timer);
        btu_stop_timer(&p->release_timer);
      }
      *p = tAMP_LLCB{};
      p->in_use = TRUE;
      p->lcid = cid;
      // Each timer carries the address of its block, and the wipe above has just cleared it. The
      // block must therefore stay at the same address as long as a timer can run.
      p->state_timer.param = reinterpret_cast<uintptr_t>(p);
      p->release_timer.param = reinterpret_cast<uintptr_t>(p);
      p->state = AMP_LLCB_NONE;
      return AMP_SM_OK;
    }
    case UL_GO_TO_WAIT: {
      const auto* d = static_cast<const tAMP_CONN_DESCR*>(p_data);
      if (d == nullptr) return AMP_SM_ERROR;
      // No profile may be registered for the PSM, leaving p_rcb null. The PSM is kept in the block
      // as well, so that br_edr_from_wait and create_on_amp can still open the channel without a
      // registration record.
      p->p_rcb = amp_find_rcb_by_psm(d->psm);
      p->initiator = 1;
      p->state = AMP_LOG_LINK_WAITING;
      // The reason for waiting becomes the substate. sm_waiting uses it to accept a security
      // result and to choose what a timeout does.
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
    case UL_CREATE_FROM_NONE: {
      const auto* d = static_cast<const tAMP_CONN_DESCR*>(p_data);
      // Both indices have to be 0 because this code works with one local controller and one
      // physical link on it, the pair put_on_pl binds the channel to.
      if (d == nullptr || d->i_lc != 0 || d->i_pl != 0) return AMP_SM_ERROR;
      p->p_rcb = amp_find_rcb_by_psm(d->psm);
      p->psm = d->psm;
      p->criteria = d->criteria;
      p->uuid = d->uuid;
      bdcpy(p->bd_addr, d->bd_addr);
      put_on_pl(p);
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
        // The refusal names the local CID, so it is sent before the block that holds the CID is
        // freed.
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, L2CAP_CONN_NO_PSM, 0, nullptr);
        free_block(p);
        return AMP_SM_ERROR;
      }
      p->p_rcb = p_rcb;
      bdcpy(p->bd_addr, c->bd_addr);
      // The block is fully set up for configuration before the profile hears of the channel,
      // because the profile may answer, configure or close it from inside the callback. p is not
      // used after that call.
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
      // A channel can be created only on a controller that exists here. The refusal and the
      // release of the block come before any link is counted, so there is nothing else to undo.
      if (amp_find_lccb_by_lc_id(c->ctrl_id) == AMP_INVALID_IND) {
        AMP_WARNING("AMP - amp_sm_create_chan_ind(), no local controllers with Ctrlr Id: 0x%04x", c->ctrl_id);
        L2CA_ErtmConnectRsp(c->bd_addr, c->id, p->lcid, 5, 0, nullptr);
        free_block(p);
        return AMP_SM_IGN_STATE;
      }
      p->state = AMP_AMP_CONFIG;
      p->substate = AMP_WAIT_CONFIG;
      p->cfg_mode = 1;
      // As the accepting side, this channel later runs AMP_LL_OP_ACCEPT in start_config_ll, where
      // the side that opened it runs AMP_LL_OP_CREATE.
      p->initiator = 0;
      p->p_rcb = p_rcb;
      p->psm = c->psm;
      bdcpy(p->bd_addr, c->bd_addr);
      p->ctrl_id = c->ctrl_id;
      tAMP_PL* p_pl = &amp_cb.lc.pl;
      // The link must be in operation and lead to the host that asked. Then the channel is counted
      // on it and the profile is told at once. Otherwise the block stays with p_pl null and the
      // request is held; a disconnection meanwhile takes the path without a logical link, as
      // sm_amp_config tests p_pl.
      if (p_pl->in_use && p_pl->state == AMP_PL_OPERATING && p_pl->i_rh == amp_find_i_rh_by_bd_addr(c->bd_addr)) {
        p->p_pl = p_pl;
        p_pl->num_llcbs++;
        if (p_rcb->cb.pAMP_ConnectInd_Cb != nullptr) p_rcb->cb.pAMP_ConnectInd_Cb(c->bd_addr, p->lcid, c->psm, c->id);
        return AMP_SM_OK;
      }
      AMP_WARNING("AMP - amp_sm_create_chan_ind(), no phys channel to BD ADDR: %02x-%02x-%02x-%02x-%02x-%02x holding",
                  c->bd_addr[0], c->bd_addr[1], c->bd_addr[2], c->bd_addr[3], c->bd_addr[4], c->bd_addr[5]);
      // A CID of 0 means the holding place is empty. The CID and the signalling identifier are
      // both kept, since an answer to the peer needs the two of them.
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
      // What the profile is owed is written into the block first, because amp_go_to_full_disconn
      // works from the block and the channel is gone afterwards.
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
  // Falls back from waiting for AMP to an ordinary BR/EDR channel. The state timer is stopped
  // first, so the wait that has just ended cannot expire into the configuration that follows.
  btu_stop_timer(&p->state_timer);
  if (p->criteria == AMP_USE_AMP_ONLY) {
    AMP_WARNING("AMP  CID 0x%04x has criteria AMP_USE_AMP_ONLY -> can't use BR/EDR", p->lcid);
    return refuse_to_profile(p, AMP_FAILED_CONN);
  }
  tL2CAP_ERTM_INFO ertm{};
  const uint16_t cid = p->lcid;
  // The CID was reserved while the channel waited. It is given up here so that L2CAP can open the
  // real channel under it, and the ERTM settings that come back with it are passed on; with none
  // stored a null pointer goes instead.
  const bool had = L2CA_UnreserveCID(cid, &ertm);
  const tL2CAP_ERTM_INFO* p_ertm = had ? &ertm : nullptr;
  const uint16_t psm = p->p_rcb != nullptr ? p->p_rcb->psm : p->psm;
  // Controller id 0 asks for BR/EDR; create_on_amp passes the peer's controller id in the same
  // place. The returned CID must equal the reserved one, because the block and the profile know
  // the channel by that number.
  if (L2CA_AmpCreateChannel(psm, p->bd_addr, 0, cid, p_ertm) != cid) {
    // Nothing reserved any more: the block must not give the CID back again.
    p->state = AMP_LLCB_NONE;
    return refuse_to_profile(p, AMP_FAILED_CONN);
  }
  to_br_edr_config(p, 1);
  AMP_API("AMP          PSM: 0x%04x  BDA: %08x%04x,  CID: 0x%04x  starts on BR/EDR", psm,
          (p->bd_addr[0] << 24) | (p->bd_addr[1] << 16) | (p->bd_addr[2] << 8) | p->bd_addr[3],
          (p->bd_addr[4] << 8) | p->bd_addr[5], cid);
  // A result other than AMP_SM_OK tells the caller that the channel left its wait for BR/EDR and
  // not for an AMP controller.
  return AMP_SM_TO_BR_EDR;
}

// The physical link to the channel's peer is up: the channel is created on
// it (Create Channel with the peer's controller id), then configured in
// lockstep.
uint8_t create_on_amp(tAMP_LLCB* p) {
  tAMP_PL* pl = &amp_cb.lc.pl;
  // The link has to be operating and lead to this channel's peer, checked by both host index and
  // address. If not, the event is ignored before anything changes: the channel keeps waiting and
  // its timer keeps running.
  if (!amp_cb.lc.in_use || !pl->in_use || pl->state != AMP_PL_OPERATING || pl->i_rh != p->i_rh ||
      bdcmp(pl->bd_addr, p->bd_addr) != 0)
    return AMP_SM_IGN_STATE;
  btu_stop_timer(&p->state_timer);
  tL2CAP_ERTM_INFO ertm{};
  const uint16_t cid = p->lcid;
  const bool had = L2CA_UnreserveCID(cid, &ertm);
  const uint16_t psm = p->p_rcb != nullptr ? p->p_rcb->psm : p->psm;
  // The creation comes before the link is counted, so a failure has no count to take back. The id
  // passed is the peer's controller; the block keeps the local one in ctrl_id for the HCI
  // commands.
  if (L2CA_AmpCreateChannel(psm, p->bd_addr, amp_pl_rem_ctrl_id(pl), cid, had ? &ertm : nullptr) != cid) {
    p->state = AMP_LLCB_NONE;
    return refuse_to_profile(p, AMP_FAILED_CONN);
  }
  p->state = AMP_AMP_CONFIG;
  p->substate = AMP_WAIT_CONFIG;
  p->cfg_mode = 1;
  p->initiator = 1;
  p->std_proc = FALSE;
  p->ctrl_id = amp_cb.lc.lc_id;
  p->i_lc = 0;
  p->p_pl = pl;
  pl->num_llcbs++;
  AMP_API("AMP          PSM: 0x%04x  CID: 0x%04x  is created on AMP PLh 0x%02x", psm, cid, pl->handle);
  return AMP_SM_OK;
}

uint8_t sm_waiting(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_SECUR_RES: {
      if (p->substate != AMP_WAIT_SECURITY_VERIFICATION) return AMP_SM_IGN_STATE;
      btu_stop_timer(&p->state_timer);
      // A result without data counts as a failure, so the channel goes on only when BTM_SUCCESS
      // was really reported.
      const uint8_t res = p_data != nullptr ? *static_cast<const uint8_t*>(p_data) : uint8_t{BTM_NO_RESOURCES};
      if (res != BTM_SUCCESS) {
        AMP_WARNING("AMP  CID 0x%04x security refused (0x%02x)", p->lcid, res);
        return refuse_to_profile(p, 5);
      }
      return amp_pl_create_for_waiting(p);
    }
    case UL_CREATE_FROM_WAIT:
      return create_on_amp(p);
    case UL__SEND_AMP_INFO_ASSOC_REQ: {
      const auto* t = static_cast<const tAMP_TOPOLOGY*>(p_data);
      // The host and remote-controller indices are checked here because they pick entries from
      // amp_cb.rh and its rc table a few lines below.
      if (t == nullptr || t->i_rh >= AMP_MAX_REMOTE_HOSTS || t->i_rc >= AMP_MAX_RC_PER_RH) return AMP_SM_ERROR;
      p->i_lc = t->i_lc;
      p->i_rh = t->i_rh;
      p->i_rc = t->i_rc;
      tAMP_RH* p_rh = &amp_cb.rh[t->i_rh];
      tAMP_RC* p_rc = &p_rh->rc[t->i_rc];
      // The two requests form a chain: the controller's information comes first, its association
      // after that. If the information is already held, the first step is skipped and the channel
      // waits for the association directly.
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
      // Only a channel that insists on AMP fails when the peer has no AMP manager. For the others
      // the event changes nothing, and they can still leave the wait through UL__BR_EDR_FROM_WAIT.
      if (p->criteria == AMP_USE_AMP_ONLY) {
        AMP_WARNING("AMP  CID 0x%04x connection must use AMP signaling. Remote host doesn't have it.", p->lcid);
        return refuse_to_profile(p, AMP_FAILED_CONN);
      }
      return AMP_SM_IGN_STATE;
    case LOG_LINK_TIMEOUT:
      // The substate decides: waits for paging, for the peer's controller data or for the physical
      // link end in an attempt on BR/EDR, while an unanswered security check is refused with the
      // same 5 as a failed one. A wait not listed stays as it is.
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
  // The state is settled before amp_sm_proc_final_cfg runs, and a channel configured on BR/EDR
  // goes to BR_EDR rather than LOG_LINK_OPERATIONAL.
  p->substate = 0;
  p->state = p->state == AMP_BR_EDR_CONFIG ? BR_EDR : LOG_LINK_OPERATIONAL;
  // The mode L2CAP settled on.
  amp_sm_proc_final_cfg(p);
}

// Copies just the options the source marks as present, and leaves the others in the target alone.
// A target with an MTU of 672, merged with a record that carries only fcr, keeps 672 and takes the
// new fcr. The result and the flags are copied in every case.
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

// Both directions must be agreed before the channel runs. From AMP_WAIT_CONFIG our own request
// leads to AMP_WAIT_CONFIG_REQ_RSP; the profile's OK to the peer then gives AMP_WAIT_CONFIG_RSP,
// and the peer's OK ends it. If the peer's OK comes first, the wait is AMP_WAIT_CONFIG_REQ and the
// profile's OK ends it. If the profile answers before it has sent its own request,
// AMP_WAIT_SEND_CONFIG stands between.
uint8_t sm_br_edr_config(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_CONF_REQ: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      // Service type 2 is a guaranteed flow, which is refused on BR/EDR. The verdict is written
      // into the caller's record and confirmed to the profile at once; nothing goes to the peer.
      if (cfg->ext_flow_spec_present && cfg->ext_flow_spec.stype == 2) {
        AMP_WARNING("AMP  CID 0x%04x: Connection with guaranteed service type can't be started on BR/EDR", p->lcid);
        cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
        p->substate = AMP_WAIT_CONFIG;
        if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigCfm_Cb(p->lcid, cfg);
        return AMP_SM_REFUSED;
      }
      // The block's copy is taken before the flow parameters are stripped for L2CAP. An enhanced
      // mode gets best effort here even over a flow the caller named, and a later move to AMP
      // builds its logical link from this copy.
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
        // In any other substate the request still goes to L2CAP; the result merely says that the
        // handshake did not advance.
        rc = AMP_SM_IGN_STATE;
      }
      if (!L2CA_ConfigReq(p->lcid, cfg)) return AMP_SM_ERROR;
      return rc;
    }
    case PEER_CONF_REQ: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      p->peer_cfg = *cfg;
      // Unlike our own side, the peer's flow parameters are replaced only when it sent none.
      if (asks_enhanced(cfg) && !cfg->ext_flow_spec_present) {
        p->peer_cfg.ext_flow_spec_present = TRUE;
        p->peer_cfg.ext_flow_spec = kBestEffort;
      }
      // The substate is read before the callback, because the profile may respond from inside it
      // and move the handshake on. The result is judged by where the request found the channel.
      const uint8_t s = p->substate;
      if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigInd_Cb(p->lcid, cfg);
      return s == AMP_WAIT_CONFIG || s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_REQ ? AMP_SM_OK
                                                                                                : AMP_SM_IGN_STATE;
    }
    case UL_CONF_RESP: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      // The response goes without flow parameters; the channel keeps its own,
      // which a move to AMP makes its logical link with.
      cfg->ext_flow_spec_present = FALSE;
      // The cleared flag is what protects the stored flow: merge_present skips an option not
      // marked as present, so own_cfg keeps the flow it had.
      merge_present(&p->own_cfg, cfg);
      if (!L2CA_ConfigRsp(p->lcid, cfg)) return AMP_SM_ERROR;
      uint8_t rc = AMP_SM_OK;
      // A response that refuses the peer's request has been sent, but leaves the substate alone:
      // the peer has to ask again.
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
      // This procedure has no intermediate answer, so a pending one is dropped before it can
      // advance the substate or reach the profile. The final answer is still awaited.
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
      // The handshake has already been advanced at this point, so a profile that starts sending
      // from its confirm finds the channel in BR_EDR when this was the last step.
      if (p_rcb != nullptr) p_rcb->cb.pAMP_ConfigCfm_Cb(cid, cfg);
      // The profile may have closed the channel from its callback.
      if (tAMP_LLCB* q = amp_find_llcb_by_cid(cid); q == p) after_config_step(p);
      return rc;
    }
    case PEER_DATA_IND:
      return data_ind(p, p_data, false);
    case UL_DATA_REQ:
      return data_req(p, p_data);
    default:
      if (is_disc_event(event)) return disconnect_without_ll(p, event);
      return AMP_SM_IGN_STATE;
  }
}

// --- logical links on the AMP controller -------------------------------------------

bool stype_is(const tL2CAP_CFG_INFO& c, uint8_t stype) {
  // A service type counts only when the flow parameters are marked as present. Type 1 is best
  // effort and type 2 guaranteed throughout this code.
  return c.ext_flow_spec_present && c.ext_flow_spec.stype == stype;
}
// One side asking for best effort is enough to treat the channel as sharing the common link.
bool is_be(const tAMP_LLCB* p) { return stype_is(p->own_cfg, 1) || stype_is(p->peer_cfg, 1); }
bool pl_usable(const tAMP_PL* pl) { return pl != nullptr && pl->in_use; }
// Relies on the order of the operation values: all move variants must be numbered from
// AMP_LL_OP_MOVE_CREATE upwards. The answer selects the move_ fields of the block instead of the
// current ones.
bool is_move_op(uint8_t op) { return op >= AMP_LL_OP_MOVE_CREATE; }

void free_held(tAMP_LLCB* p) {
  while (!GKI_queue_is_empty(&p->held_rx_q)) GKI_freebuf(GKI_dequeue(&p->held_rx_q));
}

// Best-effort channels of one physical link share one logical link: only the
// first one's creation and the last one's disconnection reach the controller.
uint8_t be_share(tAMP_LLCB* p, uint8_t op, const tAMP_PL* pl) {
  // The results are shared with hci_ll_oper and its callers: 0 means it failed or there is nothing
  // to do, 1 that the shared link settles it at once, 2 that a command is needed, 3 that another
  // channel's creation is still running. A first channel gets 2, a second one arriving before the
  // link is up gets 3, and a third one after it is up gets 1 and the handle.
  if (pl == nullptr) return 0;
  if (!is_be(p)) return 2;
  const bool move = is_move_op(op);
  uint8_t r = 0;
  switch (op) {
    case AMP_LL_OP_CREATE:
    case AMP_LL_OP_ACCEPT:
    case AMP_LL_OP_MOVE_CREATE:
    case AMP_LL_OP_MOVE_ACCEPT:
      // be_in records that this channel is counted. Asking twice therefore does not raise the
      // count twice, and a disconnection knows whether there is a share to give back.
      if (!p->be_in) {
        p->be_in = TRUE;
        amp_pl_be.count++;
      }
      // Not valid together with HCI_ERR_UNSPECIFIED is the mark for a link still being made. The
      // first channel sets it, and the branches below read it for those that follow.
      if (amp_pl_be.count == 1) {
        amp_pl_be.valid = FALSE;
        amp_pl_be.status = HCI_ERR_UNSPECIFIED;
        r = 2;
      } else if (amp_pl_be.valid && amp_pl_be.status == 0) {
        (move ? p->move_ll_valid : p->ll_valid) = TRUE;
        (move ? p->move_ll_status : p->ll_status) = 0;
        (move ? p->move_ll_handle : p->ll_handle) = amp_pl_be.handle;
        r = 1;
      } else if (!amp_pl_be.valid && amp_pl_be.status == HCI_ERR_UNSPECIFIED) {
        r = 3;
      } else {
        // The shared link has failed but other channels are still counted on it. The newcomer
        // gives its share back and is turned away, so its failure does not hold the count up.
        p->be_in = FALSE;
        amp_pl_be.count--;
        r = 0;
      }
      break;
    case AMP_LL_OP_DISC:
    case AMP_LL_OP_MOVE_DISC:
      if (!p->be_in || amp_pl_be.count == 0) {
        AMP_WARNING(
            "AMP    amp_flow_spec_mod_for_be_log_chan_is_req() Rcvd more requests to disconn BE log channels than to "
            "create for best effort link channels");
        // Not counted: its link is another channel's.
        r = amp_pl_be.count == 0 ? 2 : 1;
      } else {
        p->be_in = FALSE;
        amp_pl_be.count--;
        // With three channels on the link, the first to leave brings the count to 2 and gets 1: it
        // is finished without a command, as the link still serves the others.
        if (amp_pl_be.count > 0) {
          r = 1;
        } else {
          // The last one takes the shared link down; nothing to take when it never came up.
          r = amp_pl_be.valid && amp_pl_be.status == 0 ? 2 : 0;
          if (r == 2) {
            (move ? p->move_ll_valid : p->ll_valid) = TRUE;
            (move ? p->move_ll_handle : p->ll_handle) = amp_pl_be.handle;
          }
          // The held move shares this record but has nothing to do with the count, so it has to
          // survive the reset for amp_ll_resume_held_move.
          const uint16_t held = amp_pl_be.held_move_cid;
          amp_pl_be = tAMP_PL_BE{};
          amp_pl_be.held_move_cid = held;
        }
      }
      break;
    default:
      r = 0;
      break;
  }
  AMP_EVENT("AMP    PLh: 0x%02x has 0x%04x best effort log channels", pl->handle, amp_pl_be.count);
  return r;
}

uint8_t hci_ll_oper(tAMP_LLCB* p, uint8_t op, const tAMP_PL* pl, uint8_t ctrl_id, uint16_t handle) {
  // Returns 2 when the command was handed over and 0 when it was not, or when the link is not in
  // use, in line with the results of be_share.
  if (!pl_usable(pl)) return 0;
  // These are copies, so the best-effort values written below go into the command and leave the
  // negotiated flows in own_cfg and peer_cfg as they are.
  tL2CAP_EXT_FLOW_SPEC tx = p->own_cfg.ext_flow_spec;
  tL2CAP_EXT_FLOW_SPEC rx = p->peer_cfg.ext_flow_spec;
  const bool be = is_be(p);
  switch (op) {
    case AMP_LL_OP_CREATE:
    case AMP_LL_OP_MOVE_CREATE:
    case AMP_LL_OP_ACCEPT:
    case AMP_LL_OP_MOVE_ACCEPT:
      if (be) {
        AMP_EVENT("AMP    In this implement all Create Log Link Cmd params for BE Channel are set to unknown");
        for (tL2CAP_EXT_FLOW_SPEC* f : {&tx, &rx}) {
          f->max_sdu_size = 0xFFFF;
          f->sdu_inter_time = f->access_latency = f->flush_timeout = 0xFFFFFFFF;
        }
      }
      if (op == AMP_LL_OP_CREATE || op == AMP_LL_OP_MOVE_CREATE)
        return btsnd_hcic_create_logical_link(ctrl_id, pl->handle, &tx, &rx) ? 2 : 0;
      return btsnd_hcic_accept_logical_link(ctrl_id, pl->handle, &tx, &rx) ? 2 : 0;
    case AMP_LL_OP_DISC:
    case AMP_LL_OP_MOVE_DISC:
      return btsnd_hcic_disc_logical_link(ctrl_id, handle) ? 2 : 0;
    default:
      if (be) AMP_EVENT("AMP    In this implement Flow Spec Modify Cmd is not sent for BE Channel");
      return 0;
  }
}

// A best-effort channel's link becomes the physical link's shared one.
uint8_t save_bell_handle(tAMP_LLCB* p, bool move) {
  // Called when a logical link has completed. A shared link that is already valid is not
  // overwritten, so the first handle stays the one the channels share. A guaranteed channel
  // returns at once and keeps its handle to itself.
  if (!is_be(p) || !p->own_cfg.ext_flow_spec_present) return 0;
  if (amp_pl_be.valid && amp_pl_be.status == 0) return 1;
  amp_pl_be.valid = move ? p->move_ll_valid : p->ll_valid;
  amp_pl_be.status = move ? p->move_ll_status : p->ll_status;
  amp_pl_be.handle = move ? p->move_ll_handle : p->ll_handle;
  return 1;
}

// A best-effort creation that failed leaves the shared link to the others.
void be_creation_failed(tAMP_LLCB* p, uint8_t status) {
  // This test makes the call harmless for a guaranteed channel and for one that has already given
  // up its share, so error paths may call it without checking.
  if (!p->be_in) return;
  p->be_in = FALSE;
  if (amp_pl_be.count > 0) amp_pl_be.count--;
  if (amp_pl_be.count == 0) {
    const uint16_t held = amp_pl_be.held_move_cid;
    amp_pl_be = tAMP_PL_BE{};
    amp_pl_be.held_move_cid = held;
  } else if (!amp_pl_be.valid) {
    // The other channels are still counted, so the record cannot be reset. Valid with a non-zero
    // status marks the failure: be_share then refuses newcomers until the count reaches 0. A
    // status of 0 is replaced, as it would read as success.
    amp_pl_be.valid = TRUE;
    amp_pl_be.status = status != 0 ? status : HCI_ERR_UNSPECIFIED;
  }
}

// Cancels the logical link being made for the channel (the current one, or
// the move's target); a best-effort link other channels wait for stays.
// Returns whether a cancel went to the controller.
bool cancel_ll(tAMP_LLCB* p, bool move) {
  const tAMP_PL* pl = move ? p->p_pl_move : p->p_pl;
  if (!pl_usable(pl)) return false;
  // Others depend on the same creation, so this channel just gives back its share. The false
  // result tells the caller that no completion is coming on its behalf.
  if (p->be_in && amp_pl_be.count > 1) {
    p->be_in = FALSE;
    amp_pl_be.count--;
    return false;
  }
  const uint8_t ctrl = move ? p->move_ctrl_id : p->ctrl_id;
  AMP_EVENT("AMP - Cancel Logical Link to move to on tout. Ctrlr:0x%04x, log handle:0x%04x", ctrl, pl->handle);
  // The cancel names the creation by the physical link and our flow identifier. The identifier in
  // own_cfg must therefore not change between the create command and this one.
  return btsnd_hcic_logical_link_cancel(ctrl, pl->handle, p->own_cfg.ext_flow_spec.id);
}

}  // namespace

uint8_t amp_pl_rem_ctrl_id(const tAMP_PL* p_pl) {
  // The indices are checked before they are used in the host table; a missing link or an index out
  // of range gives 0.
  if (p_pl == nullptr || p_pl->i_rh >= AMP_MAX_REMOTE_HOSTS || p_pl->i_rc >= AMP_MAX_RC_PER_RH) return 0;
  return amp_cb.rh[p_pl->i_rh].rc[p_pl->i_rc].ctrl_id;
}

// The way to start any logical-link operation, for the current link or a move's target. be_share
// decides first whether the controller has to be involved, and only its 2 leads to an HCI command.
// Callers must tell the results apart: after 2 or 3 a creation is awaited, after 1 it is settled,
// after 0 it failed.
uint8_t amp_sm_start_log_link_oper(tAMP_LLCB* p_llcb, uint8_t oper) {
  if (p_llcb == nullptr) return 0;
  const bool move = is_move_op(oper);
  const tAMP_PL* pl = move ? p_llcb->p_pl_move : p_llcb->p_pl;
  const uint8_t r = be_share(p_llcb, oper, pl);
  if (r != 2) return r;
  // The handle is read after be_share has run, since that call puts the shared handle into the
  // block when the last best-effort channel leaves.
  return hci_ll_oper(p_llcb, oper, pl, move ? p_llcb->move_ctrl_id : p_llcb->ctrl_id,
                     move ? p_llcb->move_ll_handle : p_llcb->ll_handle);
}

// Does the same as amp_sm_start_log_link_oper and returns the same results.
uint8_t amp_sm_start_log_link_oper_immediately(tAMP_LLCB* p_llcb, uint8_t oper) {
  return amp_sm_start_log_link_oper(p_llcb, oper);
}

void amp_combine_config_req_conf(tL2CAP_CFG_INFO* p_rec, const tL2CAP_CFG_INFO* p_rsp) {
  // Takes over the values of the peer's response but restores the marks of what our request
  // carried. If we asked for an MTU alone and the response holds an MTU and fcs, the MTU is
  // replaced, while fcs is stored without being marked as present.
  const tL2CAP_CFG_INFO keep = *p_rec;
  merge_present(p_rec, p_rsp);
  p_rec->mtu_present = keep.mtu_present;
  p_rec->qos_present = keep.qos_present;
  p_rec->flush_to_present = keep.flush_to_present;
  p_rec->fcr_present = keep.fcr_present;
  p_rec->fcs_present = keep.fcs_present;
  p_rec->ext_flow_spec_present = keep.ext_flow_spec_present;
}

void amp_sm_proc_final_cfg(tAMP_LLCB* p_llcb) {
  // L2CAP's mode overrules what the records asked for, in both directions. In basic mode the flow
  // parameters are dropped and the criteria become 0, which after_config_step and
  // amp_sm_try_move_to_amp both read as no move to AMP.
  const uint8_t mode = L2CA_GetChnlFcrMode(p_llcb->lcid);
  for (tL2CAP_CFG_INFO* c : {&p_llcb->own_cfg, &p_llcb->peer_cfg}) {
    if (c->fcr_present && c->fcr.mode != mode) c->fcr.mode = mode;
    if (mode == L2CAP_FCR_BASIC_MODE) c->ext_flow_spec_present = FALSE;
  }
  if (mode == L2CAP_FCR_BASIC_MODE && p_llcb->criteria != 0) {
    p_llcb->criteria = 0;
    AMP_EVENT("AMP    for CID 0x%04x the accepted mode is 0x%02x. Use the criteria 0x%08x", p_llcb->lcid, mode,
              p_llcb->criteria);
  }
}

namespace {

// The physical link alone decides where the channel runs. Code that swaps or clears p_pl has to do
// so before this call, or the channel ends in the wrong operating state.
uint8_t to_operating_state(tAMP_LLCB* p) {
  p->state = p->p_pl != nullptr ? LOG_LINK_OPERATIONAL : BR_EDR;
  p->substate = 0;
  return p->state;
}

// --- configuration on AMP ------------------------------------------------------------

void send_cfg_rsp_result(tAMP_LLCB* p, uint16_t result) {
  // The record starts out empty, so the response carries a result and no options.
  tL2CAP_CFG_INFO r{};
  r.result = result;
  L2CA_ConfigRsp(p->lcid, &r);
}

// The profile may close the channel from this call. Code that goes on using the block afterwards
// has to ask still() first.
void cfm_to_profile(tAMP_LLCB* p, tL2CAP_CFG_INFO* c) {
  if (p->p_rcb != nullptr && p->p_rcb->cb.pAMP_ConfigCfm_Cb != nullptr) p->p_rcb->cb.pAMP_ConfigCfm_Cb(p->lcid, c);
}

// The profile may close the channel from a callback: TRUE while the block is still this channel's.
bool still(const tAMP_LLCB* p, uint16_t cid) { return p->in_use && p->lcid == cid; }

// Both sides committed and disagree: the channel goes.
uint8_t mismatch_drop(tAMP_LLCB* p) {
  const uint16_t cid = p->lcid;
  AMP_EVENT("AMP  AMP manager notifies upper layer CID: 0x%04x", cid);
  // The logical-link side is marked as done, so the release waits for L2CAP's answer or for the
  // timer. The indication is sent below, so none is left owing. Its FALSE, unlike the TRUE used
  // when a peer's request awaits an answer, asks for no response.
  p->logical_link_disced = TRUE;
  p->disc_ind_owed = FALSE;
  p->state = LOG_LINK_DISCONNECTING;
  p->substate = AMP_DISC_DROPPED;
  btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
  free_held(p);
  L2CA_DisconnectReq(cid);
  if (still(p, cid) && p->p_rcb != nullptr) p->p_rcb->cb.pAMP_DisconnectInd_Cb(cid, FALSE);
  return AMP_SM_REFUSED;
}

uint8_t service_type_drop(tAMP_LLCB* p) {
  AMP_WARNING("AMP - CID: 0x%04x  Mismatched Service Type local = 0x%02x, remote = 0x%02x", p->lcid,
              p->own_cfg.ext_flow_spec.stype, p->peer_cfg.ext_flow_spec.stype);
  return mismatch_drop(p);
}

bool stypes_differ(const tAMP_LLCB* p) {
  // 0 stands for a side that gave no flow parameters, and such a side agrees with anything. Types
  // 1 and 2 differ; type 1 against nothing does not.
  const uint8_t a = p->own_cfg.ext_flow_spec_present ? p->own_cfg.ext_flow_spec.stype : 0;
  const uint8_t b = p->peer_cfg.ext_flow_spec_present ? p->peer_cfg.ext_flow_spec.stype : 0;
  return a != 0 && b != 0 && a != b;
}

// The logical link could not be made: the configuration fails with 5.
uint8_t ll_config_failed(tAMP_LLCB* p, uint8_t status) {
  AMP_WARNING("AMP - Logical link Complete returns status 0x%04x for CID 0x%04x", status, p->lcid);
  be_creation_failed(p, status);
  // The handshake returns to its start with the peer's request forgotten, so both sides can
  // configure again. The peer gets a response and the profile a confirm, each with 5. The confirm
  // points to a stack copy, which stays valid if the profile closes the channel meanwhile.
  p->substate = AMP_WAIT_CONFIG;
  p->peer_cfg = tL2CAP_CFG_INFO{};
  send_cfg_rsp_result(p, 5);
  p->own_cfg.result = 5;
  tL2CAP_CFG_INFO c = p->own_cfg;
  cfm_to_profile(p, &c);
  return AMP_SM_ERROR;
}

// The last step depends on what was awaited. After the peer's final response the caller has
// already sent the confirm, and L2CAP is given the link here. After the controller's completion
// the link is already assigned, and the confirm is still to be sent. Held data goes up last,
// behind the confirm, and still() is asked before each buffer since a callback may close the
// channel.
void end_lockstep(tAMP_LLCB* p, uint8_t from) {
  const uint16_t cid = p->lcid;
  p->substate = 0;
  p->state = LOG_LINK_OPERATIONAL;
  if (p->p_pl != nullptr) {
    AMP_EVENT("AMP  Stop inactivity timer for PL handle 0x%03x", p->p_pl->handle);
    amp_pl_stop_inact_timer(p->p_pl);
  }
  amp_sm_proc_final_cfg(p);
  if (from == AMP_WAIT_CONFIG_FINAL_RESP) {
    L2CA_AmpAssignment(cid, p->ctrl_id, p->ll_handle);
  } else {
    tL2CAP_CFG_INFO c = p->own_cfg;
    c.result = 0;
    cfm_to_profile(p, &c);
  }
  // What came in meanwhile reaches the profile now, in order.
  while (still(p, cid) && !GKI_queue_is_empty(&p->held_rx_q))
    deliver(p, static_cast<BT_HDR*>(GKI_dequeue(&p->held_rx_q)));
}

void start_config_ll(tAMP_LLCB* p) {
  // Reached once both requests and both pending responses have been exchanged, so the flows of the
  // two sides are known. The opener creates the link and the other side accepts it.
  const uint8_t r = amp_sm_start_log_link_oper(p, p->initiator ? AMP_LL_OP_CREATE : AMP_LL_OP_ACCEPT);
  if (r == 1) {
    // On the shared link from now, as a channel whose own link completes:
    // what the profile sends from its confirm must not go out on BR/EDR.
    L2CA_AmpAssignment(p->lcid, p->ctrl_id, p->ll_handle);
    send_cfg_rsp_result(p, L2CAP_CFG_OK);
    p->substate = AMP_WAIT_CONFIG_FINAL_RESP;
  } else if (r == 2 || r == 3) {
    // Whether the command is ours or another channel's, the channel now waits for two things in
    // either order: the controller's completion and the peer's final response.
    p->substate = AMP_WAIT_CONFIG_IND_FIN_RSP;
  } else {
    // Nothing reached the controller: the configuration cannot finish.
    ll_config_failed(p, HCI_ERR_UNSPECIFIED);
  }
}

uint8_t amp_conf_req_std(tAMP_LLCB* p, tL2CAP_CFG_INFO* cfg) {
  // The request is recorded only after L2CAP took it. A refusal leaves own_cfg untouched and
  // returns the handshake to its start.
  if (!L2CA_ConfigReq(p->lcid, cfg)) {
    p->substate = AMP_WAIT_CONFIG;
    return AMP_SM_REFUSED;
  }
  amp_combine_config_req_conf(&p->own_cfg, cfg);
  merge_present(&p->own_cfg, cfg);
  if (p->substate == AMP_WAIT_CONFIG) {
    p->substate = AMP_WAIT_CONFIG_REQ_RSP;
  } else if (p->substate == AMP_WAIT_SEND_CONFIG) {
    p->substate = AMP_WAIT_CONFIG_RSP;
  } else {
    return AMP_SM_IGN_STATE;
  }
  return AMP_SM_OK;
}

// The handshake of sm_br_edr_config for a channel already running on AMP. It makes no logical
// link: the channel keeps the one it has and ends in LOG_LINK_OPERATIONAL again.
uint8_t amp_config_std(tAMP_LLCB* p, uint8_t event, tL2CAP_CFG_INFO* cfg) {
  const uint16_t cid = p->lcid;
  switch (event) {
    case UL_CONF_REQ:
      return amp_conf_req_std(p, cfg);
    case PEER_CONF_REQ: {
      merge_present(&p->peer_cfg, cfg);
      const uint8_t s = p->substate;
      if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigInd_Cb(cid, cfg);
      return s == AMP_WAIT_CONFIG || s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_REQ ? AMP_SM_OK
                                                                                                : AMP_SM_IGN_STATE;
    }
    case UL_CONF_RESP: {
      // Here the merge comes before the flag is cleared, so flow parameters in the profile's
      // response are recorded for the channel although the peer's response goes out without them.
      merge_present(&p->own_cfg, cfg);
      cfg->ext_flow_spec_present = FALSE;
      if (!L2CA_ConfigRsp(cid, cfg)) return AMP_SM_ERROR;
      if (cfg->result != L2CAP_CFG_OK) return AMP_SM_OK;
      if (p->substate == AMP_WAIT_CONFIG_REQ_RSP) {
        p->substate = AMP_WAIT_CONFIG_RSP;
      } else if (p->substate == AMP_WAIT_CONFIG) {
        p->substate = AMP_WAIT_SEND_CONFIG;
      } else if (p->substate == AMP_WAIT_CONFIG_REQ) {
        p->substate = 0;
        p->state = LOG_LINK_OPERATIONAL;
        amp_sm_proc_final_cfg(p);
      } else {
        return AMP_SM_IGN_STATE;
      }
      return AMP_SM_OK;
    }
    case PEER_CONF_RESP: {
      if (cfg->result == L2CAP_CFG_PENDING) {
        AMP_EVENT("AMP    CID: 0x%04x dropped Config Response Pending", cid);
        return AMP_SM_REFUSED;
      }
      uint8_t rc = AMP_SM_OK;
      if (cfg->result == L2CAP_CFG_OK) {
        if (p->substate == AMP_WAIT_CONFIG_REQ_RSP) {
          p->substate = AMP_WAIT_CONFIG_REQ;
        } else if (p->substate == AMP_WAIT_CONFIG_RSP) {
          p->substate = 0;
          p->state = LOG_LINK_OPERATIONAL;
          amp_sm_proc_final_cfg(p);
        } else {
          rc = AMP_SM_IGN_STATE;
        }
      }
      // The confirm follows the change of state, so on the last step the profile finds the channel
      // operational.
      cfm_to_profile(p, cfg);
      return rc;
    }
    default:
      return AMP_SM_IGN_STATE;
  }
}

uint8_t amp_conf_req_lockstep(tAMP_LLCB* p, tL2CAP_CFG_INFO* cfg) {
  // A logical link needs ERTM or streaming mode. Another mode is turned down locally: the profile
  // gets its own record back with the refusal and the peer hears nothing.
  if (!asks_enhanced(cfg)) {
    AMP_WARNING("AMP  CID 0x%04x: Only connection with ERTM or STREAM mode can be started on AMP", p->lcid);
    cfg->result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    p->substate = AMP_WAIT_CONFIG;
    cfm_to_profile(p, cfg);
    return AMP_SM_REFUSED;
  }
  if (cfg->flush_to_present || cfg->qos_present) {
    AMP_WARNING("AMP  CID 0x%04x: Connection with Flush or QOS config param options shoudn't be started on AMP",
                p->lcid);
    cfg->flush_to_present = cfg->qos_present = FALSE;
  }
  if (!cfg->ext_flow_spec_present) {
    cfg->ext_flow_spec_present = TRUE;
    cfg->ext_flow_spec = kBestEffort;
  }
  // Identifier 1 belongs to the best-effort flow; guaranteed flows are numbered from 2. A counter
  // at 0 is raised to 1 and corrected to 2, the next flow gets 3, and a counter that wraps round
  // starts at 2 again.
  if (cfg->ext_flow_spec.stype == 1) {
    cfg->ext_flow_spec.id = 1;
  } else {
    if (++amp_cb.next_ext_fs_id < 2) amp_cb.next_ext_fs_id = 2;
    cfg->ext_flow_spec.id = amp_cb.next_ext_fs_id;
  }
  p->own_cfg = *cfg;
  if (p->substate == AMP_WAIT_CONFIG) {
    p->substate = AMP_WAIT_CONFIG_REQ_RSP;
  } else if (p->substate == AMP_WAIT_SEND_CONFIG) {
    // In this substate the peer's request has already been accepted, so both service types are
    // known and can be compared. In AMP_WAIT_CONFIG the peer's is still open, and
    // amp_peer_conf_req_lockstep does the comparison when it arrives.
    if (stypes_differ(p)) return service_type_drop(p);
    p->substate = AMP_WAIT_CONFIG_RSP;
  } else {
    L2CA_ConfigReq(p->lcid, cfg);
    return AMP_SM_IGN_STATE;
  }
  // The substate was moved on before the call, so an answer that arrives during it meets the right
  // one. If L2CAP refuses, the handshake is put back to its start.
  if (!L2CA_ConfigReq(p->lcid, cfg)) {
    p->substate = AMP_WAIT_CONFIG;
    return AMP_SM_REFUSED;
  }
  return AMP_SM_OK;
}

uint8_t amp_peer_conf_req_lockstep(tAMP_LLCB* p, tL2CAP_CFG_INFO* cfg) {
  if (!asks_enhanced(cfg) || !cfg->ext_flow_spec_present || cfg->qos_present || cfg->flush_to_present) {
    // The manager answers for the profile: AMP needs an enhanced mode with flow parameters.
    if (!cfg->ext_flow_spec_present) p->peer_cfg = *cfg;
    tL2CAP_CFG_INFO r{};
    r.result = L2CAP_CFG_UNACCEPTABLE_PARAMS;
    // When the flow was what was missing, the refusal offers best effort, which gives the peer
    // something to repeat its request with. The profile is not told of such a request.
    if (!cfg->ext_flow_spec_present) {
      r.ext_flow_spec_present = TRUE;
      r.ext_flow_spec = kBestEffort;
    }
    L2CA_ConfigRsp(p->lcid, &r);
    p->substate = AMP_WAIT_CONFIG;
    return AMP_SM_REFUSED;
  }
  p->peer_cfg = *cfg;
  const uint8_t s = p->substate;
  // In these two substates our own request is already out, so this is where a difference in
  // service type shows. With nothing sent yet the comparison is left to our request.
  if ((s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_REQ) && stypes_differ(p)) return service_type_drop(p);
  if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_ConfigInd_Cb(p->lcid, cfg);
  return s == AMP_WAIT_CONFIG || s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_REQ ? AMP_SM_OK
                                                                                            : AMP_SM_IGN_STATE;
}

// The lockstep procedure answers twice: first with pending, then with success once the logical
// link exists. This function sends the first answer, and the second follows from start_config_ll
// or amp_config_ll_event. Out of turn, the response is passed on unchanged and reported as
// ignored.
uint8_t amp_conf_rsp_lockstep(tAMP_LLCB* p, tL2CAP_CFG_INFO* cfg) {
  const uint8_t s = p->substate;
  if (s != AMP_WAIT_CONFIG && s != AMP_WAIT_CONFIG_REQ_RSP && s != AMP_WAIT_CONFIG_REQ) {
    return L2CA_ConfigRsp(p->lcid, cfg) ? AMP_SM_IGN_STATE : AMP_SM_ERROR;
  }
  if (cfg->result != L2CAP_CFG_OK) {
    L2CA_ConfigRsp(p->lcid, cfg);
    p->substate = AMP_WAIT_CONFIG;
    return AMP_SM_REFUSED;
  }
  // Pending until the logical link exists; the profile hears success.
  tL2CAP_CFG_INFO r = *cfg;
  r.result = L2CAP_CFG_PENDING;
  // The peer must learn which mode was accepted even if the profile's response does not repeat it,
  // so the mode from the peer's own request is filled in.
  if (!r.fcr_present) {
    r.fcr_present = TRUE;
    r.fcr = p->peer_cfg.fcr;
  }
  r.ext_flow_spec_present = FALSE;
  L2CA_ConfigRsp(p->lcid, &r);
  cfg->result = L2CAP_CFG_OK;
  if (s == AMP_WAIT_CONFIG) {
    p->substate = AMP_WAIT_SEND_CONFIG;
  } else if (s == AMP_WAIT_CONFIG_REQ_RSP) {
    p->substate = AMP_WAIT_CONFIG_RSP;
  } else {
    // Our request had already been answered with pending, so this response was the last piece. It
    // has gone out above, ahead of the final answer that start_config_ll may send at once on a
    // shared link.
    start_config_ll(p);
  }
  return AMP_SM_OK;
}

// The identifier is left out of the comparison: it names a flow and says nothing about its rate or
// size.
bool same_flow(const tL2CAP_EXT_FLOW_SPEC& a, const tL2CAP_EXT_FLOW_SPEC& b) {
  return a.stype == b.stype && a.max_sdu_size == b.max_sdu_size && a.sdu_inter_time == b.sdu_inter_time &&
         a.access_latency == b.access_latency && a.flush_timeout == b.flush_timeout;
}

// The peer may lower the load but not raise it: a smaller or equal SDU and an equal or longer
// interval, with latency and flush timeout unchanged. Against kBestEffort, a size of 672 with the
// three times at 0xFFFFFFFF passes; an interval of 1000 does not.
bool be_acceptable(const tL2CAP_EXT_FLOW_SPEC& peer, const tL2CAP_EXT_FLOW_SPEC& own) {
  return peer.max_sdu_size <= own.max_sdu_size && peer.sdu_inter_time >= own.sdu_inter_time &&
         peer.access_latency == own.access_latency && peer.flush_timeout == own.flush_timeout;
}

uint8_t amp_peer_conf_rsp_lockstep(tAMP_LLCB* p, tL2CAP_CFG_INFO* cfg) {
  const uint16_t cid = p->lcid;
  const uint8_t s = p->substate;
  if (s == AMP_WAIT_CONFIG_IND_FIN_RSP || s == AMP_WAIT_CONFIG_FINAL_RESP) amp_adjust_config_confirm(p, cfg);
  if (s == AMP_WAIT_CONFIG_REQ_RSP || s == AMP_WAIT_CONFIG_RSP) {
    // At this stage the logical link has not been asked for, so the proper answer is pending. A
    // plain success means the peer is not following the lockstep procedure, and the channel is
    // dropped.
    if (cfg->result == L2CAP_CFG_OK) {
      AMP_WARNING("AMP - CID: 0x%04x  Invalid Configuration Confirmation is received", cid);
      return mismatch_drop(p);
    }
    if (cfg->result != L2CAP_CFG_PENDING) {
      // The peer's values are taken into our record, without new options, before the profile sees
      // it. The confirm so shows what the peer would have liked, under the peer's result.
      amp_combine_config_req_conf(&p->own_cfg, cfg);
      p->substate = AMP_WAIT_CONFIG;
      tL2CAP_CFG_INFO c = p->own_cfg;
      c.result = cfg->result;
      cfm_to_profile(p, &c);
      return AMP_SM_ERROR;
    }
    if (cfg->ext_flow_spec_present) {
      const uint8_t ours = p->own_cfg.ext_flow_spec.stype;
      const uint8_t theirs = cfg->ext_flow_spec.stype;
      if ((theirs == 1 && ours == 2) || (theirs == 2 && ours == 1)) {
        AMP_WARNING("AMP - CID: 0x%04x  Invalid Configuration Confirmation is received", cid);
        return mismatch_drop(p);
      }
      // The peer's best-effort answer replaces our flow if it asks for no more than we offered;
      // otherwise ours stays, and the handshake continues either way.
      if (theirs == 1 && be_acceptable(cfg->ext_flow_spec, p->own_cfg.ext_flow_spec))
        p->own_cfg.ext_flow_spec = cfg->ext_flow_spec;
    } else {
      amp_combine_config_req_conf(&p->own_cfg, cfg);
    }
    if (s == AMP_WAIT_CONFIG_REQ_RSP) {
      p->substate = AMP_WAIT_CONFIG_REQ;
    } else {
      start_config_ll(p);
    }
    return AMP_SM_OK;
  }
  if (s == AMP_WAIT_CONFIG_IND_FIN_RSP) {
    if (cfg->result == L2CAP_CFG_OK) {
      // The peer has finished before our controller did. What remains is the completion of the
      // logical link, which amp_config_ll_event then turns into the end of the configuration.
      p->substate = AMP_WAIT_CONFIG_CONTROL_IND;
      return AMP_SM_OK;
    }
    p->substate = AMP_WAIT_CONFIG;
    p->own_cfg.result = cfg->result;
    tL2CAP_CFG_INFO c = p->own_cfg;
    cfm_to_profile(p, &c);
    // A cancel that went out is followed by a Logical Link Complete. With none sent, the
    // best-effort share has to be returned here; if cancel_ll did that already, the call finds
    // be_in clear and does nothing.
    if (still(p, cid) && !cancel_ll(p, false)) be_creation_failed(p, HCI_ERR_UNSPECIFIED);
    return AMP_SM_ERROR;
  }
  if (s == AMP_WAIT_CONFIG_FINAL_RESP) {
    p->own_cfg.result = cfg->result;
    if (cfg->result != L2CAP_CFG_OK) {
      tL2CAP_CFG_INFO c = p->own_cfg;
      cfm_to_profile(p, &c);
      if (still(p, cid)) {
        p->substate = AMP_WAIT_CONFIG;
        // Our side of the link is already up here, so it is disconnected rather than cancelled.
        // still() comes first because the profile has just been called.
        amp_sm_start_log_link_oper(p, AMP_LL_OP_DISC);
      }
      return AMP_SM_ERROR;
    }
    tL2CAP_CFG_INFO c = p->own_cfg;
    // The confirm goes up before end_lockstep, which hands over the data held so far. In the other
    // order the profile would get data for a channel it does not yet know to be configured.
    cfm_to_profile(p, &c);
    if (still(p, cid)) end_lockstep(p, AMP_WAIT_CONFIG_FINAL_RESP);
    return AMP_SM_OK;
  }
  return AMP_SM_IGN_STATE;
}

// Logical-link events of the configuration (substates 6 and 8).
uint8_t amp_config_ll_event(tAMP_LLCB* p, uint8_t event, void* p_data) {
  const uint8_t s = p->substate;
  if (s != AMP_WAIT_CONFIG_IND_FIN_RSP && s != AMP_WAIT_CONFIG_CONTROL_IND) return AMP_SM_IGN_SUBST;
  if (event == HCI_LOG_LINK_STAT || event == HCI_FLOW_SPEC_MODIF_STAT) {
    const uint8_t status = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : uint8_t{HCI_ERR_UNSPECIFIED};
    // A status of 0 says merely that the controller took the command, and the completion is still
    // to come. Missing data counts as a failure.
    return status == 0 ? uint8_t{AMP_SM_OK} : ll_config_failed(p, status);
  }
  const auto* c = static_cast<const tAMP_LL_COMPL*>(p_data);
  if (c == nullptr) return AMP_SM_ERROR;
  if (c->status != 0) return ll_config_failed(p, c->status);
  p->ll_valid = TRUE;
  p->ll_status = 0;
  p->ll_handle = c->handle;
  save_bell_handle(p, false);
  // L2CAP learns the link before the final response goes out, so data the peer's answer sets off
  // already travels on the AMP link.
  L2CA_AmpAssignment(p->lcid, p->ctrl_id, p->ll_handle);
  send_cfg_rsp_result(p, L2CAP_CFG_OK);
  // The peer's final response is either still open, and then awaited, or it came first, and this
  // completion ends the configuration.
  if (s == AMP_WAIT_CONFIG_IND_FIN_RSP) {
    p->substate = AMP_WAIT_CONFIG_FINAL_RESP;
  } else {
    end_lockstep(p, AMP_WAIT_CONFIG_CONTROL_IND);
  }
  return AMP_SM_OK;
}

// The logical-link side of a channel leaving the AMP configuration for its disconnection.
void config_ll_down(tAMP_LLCB* p) {
  // The substate tells how far the link had come, so this must run before the caller overwrites it
  // with a disconnect substate. Data held for a configuration that will not finish is freed.
  free_held(p);
  switch (p->substate) {
    case AMP_WAIT_CONFIG_FINAL_RESP:
      // Only 2 means a command is on its way and a completion will follow. With 1 or 0 there is
      // nothing to wait for, and the side counts as down.
      p->logical_link_disced = amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_DISC) != 2;
      break;
    case AMP_WAIT_CONFIG_IND_FIN_RSP:
    case AMP_WAIT_CONFIG_CONTROL_IND:
      // The Logical Link Complete that follows the cancel ends the wait.
      if (!cancel_ll(p, false)) {
        be_creation_failed(p, HCI_ERR_UNSPECIFIED);
        p->logical_link_disced = TRUE;
      }
      break;
    default:
      p->logical_link_disced = TRUE;
      break;
  }
}

// --- moves ---------------------------------------------------------------------------

void clear_move(tAMP_LLCB* p) { amp_deallocate_move_data(p->lcid); }

// Finds the link in use to the given host but does not look at its state: move_acceptor tests for
// AMP_PL_OPERATING itself. The unknown host index is ruled out before the comparison.
tAMP_PL* operating_pl_to(const BD_ADDR bd_addr) {
  tAMP_PL* pl = &amp_cb.lc.pl;
  const uint16_t i_rh = amp_find_i_rh_by_bd_addr(bd_addr);
  if (!amp_cb.lc.in_use || !pl->in_use || i_rh == AMP_INVALID_IND || pl->i_rh != i_rh) return nullptr;
  return pl;
}

void release_old_leg(tAMP_LLCB* p) {
  // Ends the part of a move that no longer carries the channel. The channel itself lives on, which
  // the TRUE below expresses; the release timer is stopped so the same leg is not released again
  // by its expiry.
  p->logical_link_disced = TRUE;
  btu_stop_timer(&p->release_timer);
  if (p->p_pl_move != nullptr && p->p_pl_move->num_llcbs <= 1)
    AMP_EVENT("AMP  Start disconnect inactivity timer for PL handle 0x%03x", p->p_pl_move->handle);
  amp_deallocate_llcb_on_full_disconn(p->lcid, TRUE);
}

void move_resources_release(tAMP_LLCB* p) {
  // At this point the move_ fields describe the leg to give up: after a success the old one,
  // swapped there, after a failure the target that is not used. move_ll_create reads 0 for a
  // target link that exists, 1 for one that failed, 2 for one in the making and 3 for one not
  // asked for.
  btu_stop_timer(&p->state_timer);
  tAMP_PL* pl = p->p_pl_move;
  if (p->move_ll_create == 3) {
    // The link pointer was copied above because clear_move wipes the move data. The count is
    // lowered first and guarded against going below 0.
    if (pl != nullptr && pl->num_llcbs > 0) pl->num_llcbs--;
    clear_move(p);
    return;
  }
  if (pl == nullptr) {
    clear_move(p);
    return;
  }
  // With the physical link or the controller gone no command can be sent, so the leg is merely
  // uncounted.
  if (!pl->in_use || !amp_cb.lc.in_use) {
    if (pl->num_llcbs > 0) pl->num_llcbs--;
    clear_move(p);
    AMP_EVENT("AMP   AMP controller with type 0x%02x, lc_id 0x%02x has 0x%02x links left", amp_cb.lc.info.ctrl_type,
              amp_cb.lc.lc_id, pl->num_llcbs);
    return;
  }
  if (!p->move_ll_valid) {
    if (pl->num_llcbs > 0) pl->num_llcbs--;
    clear_move(p);
    return;
  }
  if (p->state != LOG_LINK_OPERATIONAL && p->state != BR_EDR) {
    AMP_WARNING("AMP   For CID 0x%04x log link state is 0x%02x. Request to release after move is not expected", p->lcid,
                p->state);
    return;
  }
  AMP_EVENT("AMP - Disconnect Log Link Command to ctrlr: 0x%02x for ll handle: 0x%04x, CID: 0x%04x", p->move_ctrl_id,
            p->move_ll_handle, p->lcid);
  const uint8_t r = amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_MOVE_DISC);
  // The command has gone out: the leg stays recorded until its completion or the release timer
  // brings old_leg_event.
  if (r == 2) {
    btu_start_timer(&p->release_timer, AMP_TT_LL_RELEASE, 2);
  } else {
    // Nothing for the controller to do (the link is shared, or gone).
    release_old_leg(p);
  }
}

void amp_sm_chan_move_complete(tAMP_LLCB* p, bool success) {
  // The role is read from the substate, which to_operating_state resets below.
  const bool initiator = p->substate == SENT_MOVE_REQ || p->substate == RCVD_FINAL_MOVE_RSP;
  const uint16_t cid = p->lcid;
  // A success exchanges the current leg and the target as a whole. A BR/EDR channel moved to
  // controller 1 ends with p_pl on the link and ctrl_id 1, while the move fields hold no link and
  // id 0, so nothing is left to release. The other way round they hold the old AMP link, which
  // move_resources_release takes down.
  if (success) {
    std::swap(p->ll_valid, p->move_ll_valid);
    std::swap(p->ll_status, p->move_ll_status);
    std::swap(p->ll_handle, p->move_ll_handle);
    std::swap(p->p_pl, p->p_pl_move);
    std::swap(p->ctrl_id, p->move_ctrl_id);
    if (p->p_pl != nullptr) {
      L2CA_AmpAssignment(cid, p->ctrl_id, p->ll_handle);
    } else {
      // Without a physical link the channel now runs on BR/EDR, controller 0. The handle passed is
      // the one it has just left, since the swap put it into the move fields.
      L2CA_AmpAssignment(cid, 0, p->move_ll_handle);
    }
  }
  to_operating_state(p);
  if (initiator) {
    if (success) {
      AMP_EVENT("AMP - CID 0x%04x: initiator sends positive confirmation", cid);
    } else {
      AMP_EVENT("AMP - CID 0x%04x: initiator sends negative confirmation", cid);
    }
    // The confirmation follows the new assignment and the change of state. An acceptor sends none,
    // as it is the side that receives it.
    L2CA_AmpMoveChanCfm(cid, success ? 0 : 1);
  }
  if (still(p, cid)) move_resources_release(p);
}

uint8_t move_initiator(tAMP_LLCB* p, const uint8_t* pair) {
  if (pair == nullptr) return AMP_SM_ERROR;
  // The pair holds the local controller first and the peer's second. A local id of 0 means a move
  // to BR/EDR, which needs no link and no second id.
  const uint8_t lc_id = pair[0];
  const uint8_t rc_id = pair[1];
  p->state = LOG_LINK_MOVING;
  p->substate = SENT_MOVE_REQ;
  p->move_ll_create = 3;
  p->move_ll_valid = FALSE;
  if (lc_id == 0) {
    p->move_ctrl_id = 0;
    p->p_pl_move = nullptr;
    L2CA_AmpMoveChannel(p->lcid, 0);
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    return AMP_SM_OK;
  }
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(p->bd_addr);
  // The local controller has to be the one at index 0, the only one this code moves to. The state
  // was already changed above, so this and the later error exits go back through
  // to_operating_state.
  if (p_rh == nullptr || amp_find_lccb_by_lc_id(lc_id) != 0) {
    to_operating_state(p);
    return AMP_SM_ERROR;
  }
  tAMP_PL* pl = &amp_cb.lc.pl;
  if (pl->in_use && pl->i_rh == amp_get_rh_ind(p_rh)) {
    if (pl->state != AMP_PL_OPERATING) {
      AMP_EVENT("AMP          For CID 0x%04x the state of the link to move to is 0x%02x", p->lcid, pl->state);
      to_operating_state(p);
      return AMP_SM_REFUSED;
    }
    p->p_pl_move = pl;
    // The target is counted now so that it is held for this channel while the peer decides. Until
    // the move ends the channel is counted on both its present link and the target, if both exist.
    pl->num_llcbs++;
    p->move_ctrl_id = lc_id;
    AMP_EVENT("AMP          For CID 0x%04x send Move Channel Request to AMP ctrlr 0x%02x, num_llcbs=%u", p->lcid, rc_id,
              pl->num_llcbs);
    // The request carries the peer's controller id, while move_ctrl_id keeps the local one for our
    // own HCI commands.
    L2CA_AmpMoveChannel(p->lcid, rc_id);
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    return AMP_SM_OK;
  }
  // No physical link yet: the A2MP information for the target first.
  const uint16_t i_rc = amp_find_rc_by_rh_rc_id(amp_get_rh_ind(p_rh), rc_id);
  if (i_rc == AMP_INVALID_IND) {
    to_operating_state(p);
    return AMP_SM_ERROR;
  }
  tAMP_RC* p_rc = &p_rh->rc[i_rc];
  p->i_lc = 0;
  p->i_rh = amp_get_rh_ind(p_rh);
  p->i_rc = i_rc;
  // Nothing has been sent to the peer's L2CAP yet, which is why sm_moving still lets a move from
  // the peer take over in these substates.
  p->substate = p_rc->info_valid ? AMP_MOVE_STATE_GET_ASSOC : AMP_MOVE_STATE_GET_INFO;
  amp_prep_get_request(p_rh, p_rc, p_rc->info_valid ? A2MP_GET_ASSOC_REQ : A2MP_GET_INFO_REQ);
  btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
  return AMP_SM_OK;
}

void acceptor_answer(tAMP_LLCB* p, bool created) {
  if (created) {
    AMP_EVENT("AMP - CID 0x%04x: acceptor sends positive final response", p->lcid);
  } else {
    AMP_EVENT("AMP - CID 0x%04x: acceptor sends negative final response", p->lcid);
  }
  // PEER_MOVE_CFM counts as a success only if this field is 0 and the final response has been
  // sent, so both are recorded before the response leaves.
  p->move_ll_create = created ? 0 : 1;
  p->substate = SENT_FINAL_MOVE_RSP;
  btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
  L2CA_AmpMoveChanRsp(p->lcid, created ? 0 : 4);
}

uint8_t move_acceptor(tAMP_LLCB* p, uint8_t new_ctrl) {
  uint16_t result = 0;
  tAMP_PL* target = nullptr;
  // The auto-switch bit is masked out, so AMP_USE_AMP_ONLY combined with it is still recognised
  // below and keeps the channel off BR/EDR.
  const uint32_t crit = p->criteria & ~AMP_AUTOSWITCH_ALLOWED;
  if (p->state != BR_EDR && p->state != LOG_LINK_OPERATIONAL) {
    result = 6;
  } else if (new_ctrl != 0 && amp_find_lccb_by_lc_id(new_ctrl) == AMP_INVALID_IND) {
    result = 2;
  } else if ((p->p_pl == nullptr && new_ctrl == 0) || (p->p_pl != nullptr && new_ctrl == p->ctrl_id)) {
    result = 3;
  } else if (new_ctrl == 0 && crit == AMP_USE_AMP_ONLY) {
    AMP_WARNING("AMP    MOVE to BR/EDR can't be done for CID 0x%04x: CID criteria is AMP_USE_AMP_ONLY", p->lcid);
    result = 6;
  } else if (new_ctrl != 0 && p->criteria == AMP_USE_AMP_NEVER) {
    AMP_WARNING("AMP    MOVE to AMP can't be done for CID 0x%04x: CID criteria is AMP_USE_AMP_NEVER", p->lcid);
    result = 6;
  } else if (new_ctrl != 0) {
    target = operating_pl_to(p->bd_addr);
  }
  p->state = LOG_LINK_MOVING;
  p->move_ll_create = 3;
  p->move_ll_valid = FALSE;
  // Even a refused move passes through LOG_LINK_MOVING, because the initiator's confirmation is
  // still awaited. With move_ll_create at 3 that confirmation cannot complete the move and leads
  // back to where the channel ran.
  if (result != 0) {
    p->p_pl_move = nullptr;
    p->substate = SENT_FINAL_MOVE_RSP;
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    L2CA_AmpMoveChanRsp(p->lcid, result);
    return AMP_SM_REFUSED;
  }
  if (new_ctrl == 0) {
    p->move_ctrl_id = 0;
    p->p_pl_move = nullptr;
    // For a guaranteed flow a pending answer goes ahead of the final one. BR/EDR needs no logical
    // link, so the success follows at once.
    if (stype_is(p->own_cfg, 2)) {
      p->substate = RCVD_MOVE_IND;
      p->move_ll_create = 2;
      L2CA_AmpMoveChanRsp(p->lcid, 1);
    }
    p->substate = SENT_FINAL_MOVE_RSP;
    p->move_ll_create = 0;
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    L2CA_AmpMoveChanRsp(p->lcid, 0);
    return AMP_SM_OK;
  }
  if (target == nullptr || target->state != AMP_PL_OPERATING) {
    AMP_EVENT("AMP   MOVE can't be done for CID 0x%04x: no physical link to the initiator holding", p->lcid);
    p->substate = RCVD_MOVE_IND;
    // No answer goes to the peer yet. The move waits under held_move_cid with p_pl_move null, the
    // two marks by which amp_ll_resume_held_move recognises it, and the timer limits the wait.
    p->move_ll_create = 2;
    p->move_ctrl_id = new_ctrl;
    amp_pl_be.held_move_cid = p->lcid;
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    return AMP_SM_OK;
  }
  p->p_pl_move = target;
  target->num_llcbs++;
  p->move_ctrl_id = new_ctrl;
  p->move_ll_create = 2;
  p->substate = RCVD_MOVE_IND;
  L2CA_AmpMoveChanRsp(p->lcid, 1);
  // The pending answer has gone out before the link is started. A shared link that is already up
  // settles the move at once; 2 and 3 wait for move_ll_event; a failure answers 4, takes back the
  // count and returns the channel to its former leg.
  const uint8_t r = amp_sm_start_log_link_oper(p, AMP_LL_OP_MOVE_CREATE);
  if (r == 1) {
    acceptor_answer(p, true);
  } else if (r == 2 || r == 3) {
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
  } else {
    AMP_WARNING("AMP   MOVE can't be done for CID 0x%04x: Start_log_link_oper_outcome is %d", p->lcid, r);
    L2CA_AmpMoveChanRsp(p->lcid, 4);
    if (target->num_llcbs > 0) target->num_llcbs--;
    clear_move(p);
    to_operating_state(p);
    btu_stop_timer(&p->state_timer);
  }
  return AMP_SM_OK;
}

// A target logical link came up or failed during a move.
uint8_t move_ll_event(tAMP_LLCB* p, uint8_t status, const tAMP_LL_COMPL* c) {
  p->move_ll_valid = TRUE;
  p->move_ll_status = status;
  if (c != nullptr) p->move_ll_handle = c->handle;
  if (status == 0) {
    save_bell_handle(p, true);
    if (p->p_pl_move != nullptr) {
      AMP_EVENT("AMP  Stop inactivity timer for PL handle 0x%03x (move)", p->p_pl_move->handle);
      amp_pl_stop_inact_timer(p->p_pl_move);
    }
  } else {
    // The valid mark set above is withdrawn on failure, so the later release does not try to
    // disconnect a link that was not made.
    p->move_ll_valid = FALSE;
    be_creation_failed(p, status);
  }
  if (p->substate == RCVD_MOVE_IND) {
    // The accepting side has only been waiting for its link, so the outcome becomes its final
    // answer directly.
    acceptor_answer(p, status == 0);
    return AMP_SM_OK;
  }
  p->move_ll_create = status == 0 ? 0 : 1;
  if (status == 0) {
    AMP_EVENT("AMP - CID 0x%04x: logical link to move to is created", p->lcid);
  } else {
    AMP_EVENT("AMP - CID 0x%04x: creation of logical link to move to failed", p->lcid);
  }
  // The initiator needs both its own link and the peer's final answer. If the answer is already
  // in, the move ends here; otherwise the outcome stays in move_ll_create for move_rsp.
  if (p->substate == RCVD_FINAL_MOVE_RSP) amp_sm_chan_move_complete(p, status == 0 && p->move_rsp_result == 0);
  return AMP_SM_OK;
}

uint8_t move_rsp(tAMP_LLCB* p, uint16_t result) {
  p->move_rsp_result = result;
  if (result == 1) {
    // The 3 ensures the link is started once: a repeated pending answer just restarts the timer. A
    // move to BR/EDR has controller 0 and skips this step.
    if (p->move_ctrl_id != 0 && p->move_ll_create == 3) {
      const uint8_t r = amp_sm_start_log_link_oper(p, AMP_LL_OP_MOVE_ACCEPT);
      AMP_EVENT("AMP   CID 0x%04x Starts accept LL with LL Create Status = 0x%02x", p->lcid, r);
      p->move_ll_create = r == 1 ? 0 : (r == 2 || r == 3) ? 2 : 1;
    }
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    return AMP_SM_OK;
  }
  p->substate = RCVD_FINAL_MOVE_RSP;
  switch (p->move_ll_create) {
    case 2:
      // The peer has answered for good while our link is still in the making. The stored
      // move_rsp_result is taken up by move_ll_event when the controller reports.
      btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
      return AMP_SM_OK;
    case 3:
      // A move to AMP needs its logical link: a final answer without one fails it.
      if (p->move_ctrl_id == 0 && result == 0) p->move_ll_create = 0;
      amp_sm_chan_move_complete(p, p->move_ll_create == 0 && result == 0);
      return AMP_SM_OK;
    case 0:
      amp_sm_chan_move_complete(p, result == 0);
      return AMP_SM_OK;
    case 1:
      amp_sm_chan_move_complete(p, false);
      return AMP_SM_OK;
    default:
      AMP_WARNING("Unknown amp_chan_move_resp_conf create status:%d", p->move_ll_create);
      return AMP_SM_ERROR;
  }
}

uint8_t amp_sm_move_tout(tAMP_LLCB* p) {
  const uint8_t s = p->substate;
  const uint16_t cid = p->lcid;
  // In these substates the move was still collecting the peer's data. No move request is out and
  // no target is counted, so the channel simply carries on where it is.
  if (s == AMP_MOVE_STATE_GET_INFO || s == AMP_MOVE_STATE_GET_ASSOC) {
    AMP_WARNING("AMP - CID: 0x%04x  Return to BR/EDR on move timeout in subst 0x%02x", cid, s);
    to_operating_state(p);
    clear_move(p);
    return AMP_SM_OK;
  }
  // This side has agreed to leave AMP for BR/EDR and no confirmation came, so it cannot tell where
  // the peer now runs the channel. It is disconnected instead of being continued on either side.
  if (p->p_pl_move == nullptr && p->move_ll_create == 0 && p->move_ctrl_id == 0 && p->p_pl != nullptr &&
      s == SENT_FINAL_MOVE_RSP) {
    AMP_WARNING("AMP - CID: 0x%04x  Move timeout in substate 0x%02x", cid, s);
    // The profile is not called here, so its indication is marked as owed and left to the release.
    p->disc_ind_owed = TRUE;
    p->state = LOG_LINK_DISCONNECTING;
    p->substate = AMP_DISC_DROPPED;
    L2CA_DisconnectReq(cid);
    const uint8_t r = amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_DISC);
    p->logical_link_disced = r != 2;
    // The timer is not needed when the shared link settles the disconnection on the controller's
    // side.
    if (r != 1) btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 11);
    check_release(p);
    return AMP_SM_OK;
  }
  AMP_WARNING("AMP - CID: 0x%04x  Return to BR/EDR on move timeout in substate 0x%02x", cid, s);
  // Back where it runs: on AMP when it has its physical link.
  to_operating_state(p);
  // The cases below follow one pattern: if a command or cancel went out, the release waits for the
  // controller under this timer; if not, the leg is released at once. They use the saved substate,
  // as to_operating_state has already cleared the one in the block.
  const auto release_later = [p] { btu_start_timer(&p->release_timer, AMP_TT_LL_RELEASE, 2); };
  switch (s) {
    case AMP_MOVE_STATE_CREATE_PHY:
      clear_move(p);
      break;
    case SENT_MOVE_REQ:
      // 0 is a target that exists and is disconnected, 2 one in the making that is cancelled.
      // Otherwise there is just the count to take back.
      if (p->move_ll_create == 0) {
        if (amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_MOVE_DISC) == 2) release_later();
        else release_old_leg(p);
      } else if (p->move_ll_create == 2) {
        if (cancel_ll(p, true)) release_later();
        else release_old_leg(p);
      } else {
        if (p->p_pl_move != nullptr && p->p_pl_move->num_llcbs > 0) p->p_pl_move->num_llcbs--;
        clear_move(p);
      }
      break;
    case RCVD_MOVE_IND:
      if (amp_pl_be.held_move_cid == cid) amp_pl_be.held_move_cid = 0;
      if (cancel_ll(p, true)) release_later();
      else release_old_leg(p);
      L2CA_AmpMoveChanRsp(cid, 2);
      break;
    case SENT_FINAL_MOVE_RSP:
      if (p->move_ll_valid && amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_MOVE_DISC) == 2) release_later();
      else release_old_leg(p);
      break;
    case RCVD_FINAL_MOVE_RSP:
      if (cancel_ll(p, true)) release_later();
      else release_old_leg(p);
      L2CA_AmpMoveChanCfm(cid, 1);
      break;
    default:
      return AMP_SM_IGN_SUBST;
  }
  return AMP_SM_OK;
}

// What a move left behind in an operating state.
uint8_t old_leg_event(tAMP_LLCB* p, uint8_t event, void* p_data) {
  // With neither a link nor a handle left from a move, the event has nothing to act on, for
  // instance when it comes after the leg was released.
  if (p->p_pl_move == nullptr && !p->move_ll_valid) return AMP_SM_IGN_STATE;
  if (event == HCI_DISC_LOG_LINK_AFTER_MOVE_STAT) {
    // An accepted command is followed by a completion, which does the release. A refused command,
    // the completion itself or the timeout all release the leg now.
    if (p_data != nullptr && *static_cast<uint8_t*>(p_data) == 0) return AMP_SM_OK;
  } else if (event == DISCON_AFTER_RELEASE_TIMEOUT) {
    AMP_WARNING("AMP - Timeout for Disconnect procedure after move (CID: 0x%04x)", p->lcid);
  }
  release_old_leg(p);
  return AMP_SM_OK;
}

// A logical link made for a move given up has come: it goes again.
uint8_t abandoned_move_ll_compl(tAMP_LLCB* p, const tAMP_LL_COMPL* c) {
  if (c == nullptr) return AMP_SM_ERROR;
  // A failed status here means the link was not made, so there is nothing to disconnect. The
  // success below is the case where the creation finished in spite of the cancel.
  if (c->status != 0) {
    p->logical_link_disced = TRUE;
    be_creation_failed(p, c->status);
    btu_stop_timer(&p->release_timer);
    release_old_leg(p);
    return AMP_SM_OK;
  }
  p->move_ll_valid = TRUE;
  p->move_ll_status = 0;
  p->move_ll_handle = c->handle;
  AMP_EVENT("AMP - Has to disconnect Log Link log link handle 0x%04x for CID 0x%04x (its creation had to be cancelled)",
            c->handle, p->lcid);
  if (amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_MOVE_DISC) == 2) {
    btu_start_timer(&p->release_timer, AMP_TT_LL_RELEASE, 2);
  } else {
    release_old_leg(p);
  }
  return AMP_SM_OK;
}

// A move given up by a disconnection releases what it took.
void abandon_move(tAMP_LLCB* p) {
  if (amp_pl_be.held_move_cid == p->lcid) amp_pl_be.held_move_cid = 0;
  // Kept aside because clear_move wipes the move data, while the count on the link still has to be
  // lowered.
  tAMP_PL* pl = p->p_pl_move;
  if (pl != nullptr) {
    if (p->move_ll_create == 0 && p->move_ll_valid) {
      amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_MOVE_DISC);
    } else if (p->move_ll_create == 2 && !cancel_ll(p, true)) {
      // When no cancel went to the controller, the best-effort share is returned here. After a
      // cancel it stays until the completion arrives.
      be_creation_failed(p, HCI_ERR_UNSPECIFIED);
    }
    if (pl->num_llcbs > 0) pl->num_llcbs--;
  }
  btu_stop_timer(&p->release_timer);
  clear_move(p);
}

}  // namespace

BOOLEAN amp_sm_try_move_to_amp(tAMP_LLCB* p_llcb) {
  tAMP_LLCB* p = p_llcb;
  if (p == nullptr) return FALSE;
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(p->bd_addr);
  // A move needs a peer whose AMP discovery is complete and a channel that wants AMP. Criteria of
  // 0 also cover a channel that ended in basic mode.
  if (p_rh == nullptr || p_rh->state != AMP_RH_DISC_DONE || p->criteria == 0) return FALSE;
  tAMP_LC* p_lc = nullptr;
  tAMP_RC* p_rc = nullptr;
  if (!amp_find_best_amp_ctrlr_pair(p_rh, 0, &p_lc, &p_rc)) return FALSE;
  uint32_t crit = p->criteria;
  // With the auto-switch bit the channel moves only while the host is marked for switching and the
  // peer's controller is not paused. The bit is then removed, so the comparisons with plain
  // criteria values below work.
  if (crit & AMP_AUTOSWITCH_ALLOWED) {
    const bool rc_ok = !p_rc->as_pause;
    if (!p_rh->as_switching || !rc_ok) {
      AMP_EVENT("AMP    Can't move CID 0x%04x to RC 0x%02x because %s %s", p->lcid, p_rc->ctrl_id,
                !p_rh->as_switching ? "BR/EDR throup is low" : "",
                rc_ok ? "" : "RC doesn't accept auto-switch at the moment");
      return FALSE;
    }
    crit &= ~AMP_AUTOSWITCH_ALLOWED;
  }
  // A controller that reports status 0 cannot take the channel now. With criteria 5 its radio is
  // switched on, but this attempt still returns FALSE; a move takes another one.
  if (p_lc->info.amp_status == 0) {
    if (crit == 5 && !p_lc->radio_on && amp_power_ctrl_func(p_lc, TRUE))
      AMP_EVENT("AMP    amp_sm_try_move_to_amp() turn LC with lc_id 0x%02x ON", p_lc->lc_id);
    return FALSE;
  }
  const tAMP_PL* pl = &p_lc->pl;
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  if (pl->in_use && pl->i_rh == i_rh) {
    if (pl->state != AMP_PL_OPERATING) return FALSE;
    uint8_t pair[2] = {p_lc->lc_id, p_rc->ctrl_id};
    // UL_MOVE_REQ starts a move from an operating state, so a channel that was still collecting
    // the peer's data is put back there first.
    if (p->state == LOG_LINK_MOVING) to_operating_state(p);
    return amp_ll_sm_exec(p, UL_MOVE_REQ, pair) == AMP_SM_OK;
  }
  // Without a physical link the peer's controller data has to be fetched before one can be built.
  // TRUE then means that the move has started, not that it is done.
  if (crit == 3 || crit == 5 || (crit == 4 && p_rc->ctrl_status != 0)) {
    p->state = LOG_LINK_MOVING;
    p->i_lc = 0;
    p->i_rh = i_rh;
    p->i_rc = amp_get_rc_ind(p_rh, p_rc);
    p->substate = p_rc->info_valid ? AMP_MOVE_STATE_GET_ASSOC : AMP_MOVE_STATE_GET_INFO;
    amp_prep_get_request(p_rh, p_rc, p_rc->info_valid ? A2MP_GET_ASSOC_REQ : A2MP_GET_INFO_REQ);
    btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 9);
    return TRUE;
  }
  return FALSE;
}

void amp_adjust_config_confirm(tAMP_LLCB* p_llcb, const tL2CAP_CFG_INFO* p_rsp) {
  if (p_llcb == nullptr || p_rsp == nullptr || p_rsp->result != L2CAP_CFG_FLOW_SPEC_REJECTED) return;
  // Only a rejection that speaks of the flow alone is considered. The response itself is not
  // changed, so the caller still handles it as a failure, but the confirm it builds from own_cfg
  // shows the adjusted flow.
  if (p_rsp->mtu_present || p_rsp->fcr_present || p_rsp->fcs_present || !p_rsp->ext_flow_spec_present) return;
  const tL2CAP_EXT_FLOW_SPEC& theirs = p_rsp->ext_flow_spec;
  tL2CAP_EXT_FLOW_SPEC& ours = p_llcb->own_cfg.ext_flow_spec;
  // Only a guaranteed flow of our size and rate, no slower than ours.
  if (theirs.stype != 2 || theirs.max_sdu_size != ours.max_sdu_size || theirs.sdu_inter_time != ours.sdu_inter_time ||
      theirs.access_latency > ours.access_latency || theirs.flush_timeout > ours.flush_timeout || same_flow(theirs, ours))
    return;
  AMP_EVENT("AMP - CID: 0x%04x  transmit flow adjusted: access latency %u -> %u, flush timeout %u -> %u", p_llcb->lcid,
            ours.access_latency, theirs.access_latency, ours.flush_timeout, theirs.flush_timeout);
  // Our identifier stays: it names our flow on the controller.
  const uint8_t id = ours.id;
  ours = theirs;
  ours.id = id;
}

void amp_ll_give_up_move(tAMP_LLCB* p_llcb) {
  // Any other state is left alone, so the call can be made without knowing whether a move is
  // running. p_pl is not touched by an unfinished move, so to_operating_state brings the channel
  // back to where it was.
  if (p_llcb == nullptr || !p_llcb->in_use || p_llcb->state != LOG_LINK_MOVING) return;
  btu_stop_timer(&p_llcb->state_timer);
  abandon_move(p_llcb);
  to_operating_state(p_llcb);
}

void amp_ll_resume_held_move() {
  const uint16_t cid = amp_pl_be.held_move_cid;
  if (cid == 0) return;
  // The place is emptied first, because move_acceptor may fill it again if the link is still not
  // ready.
  amp_pl_be.held_move_cid = 0;
  tAMP_LLCB* p = amp_find_llcb_by_cid(cid);
  if (p == nullptr || p->state != LOG_LINK_MOVING || p->substate != RCVD_MOVE_IND || p->p_pl_move != nullptr) return;
  const uint8_t ctrl = p->move_ctrl_id;
  // move_acceptor refuses a channel that is not in an operating state, so the waiting state has to
  // be left before the request is played again. The controller id was copied above for that call.
  to_operating_state(p);
  btu_stop_timer(&p->state_timer);
  move_acceptor(p, ctrl);
}

namespace {

// --- disconnection with a logical link -----------------------------------------------

uint8_t disconnect_with_ll(tAMP_LLCB* p, uint8_t event) {
  // The former state is kept because it decides below how the logical link goes down and which
  // timer runs. A move is given up first, so that just the channel's present link remains.
  const uint8_t from = p->state;
  const uint16_t cid = p->lcid;
  if (from == LOG_LINK_MOVING) abandon_move(p);
  p->state = LOG_LINK_DISCONNECTING;
  bool ask_profile = false;
  switch (event) {
    case PEER_DISC_CFM:
      p->sign_disc = TRUE;
      p->substate = AMP_DISC_CFM;
      break;
    case PEER_DISC_IND:
      if (!p->ack_needed) {
        p->sign_disc = TRUE;
        p->substate = AMP_DISC_PEER_NO_ACK;
      } else {
        p->substate = AMP_DISC_PEER_ACK;
        p->disc_ind_owed = FALSE;
        // The profile is asked at the very end. It may answer from inside the callback and so
        // release the block, and by then the logical link and the timer must have been dealt with.
        ask_profile = true;
      }
      break;
    case UL_DISC_REQ:
      p->substate = AMP_DISC_UL_REQ;
      L2CA_DisconnectReq(cid);
      break;
    case UL_DISC_RESP:
      p->sign_disc = TRUE;
      p->substate = AMP_DISC_UL_RSP;
      break;
    default:  // UL__PSM_DEREGISTER
      p->substate = AMP_DISC_UL_REQ;
      break;
  }
  // L2CA_DisconnectReq may finish the channel before it returns. The block is then free or another
  // channel's, and the steps below must not touch it.
  if (!still(p, cid)) return AMP_SM_OK;
  if (from == AMP_AMP_CONFIG) {
    // A channel still in configuration may have a link that exists, is in the making or was not
    // asked for, and config_ll_down tells these apart. In the other states the link is up and is
    // disconnected directly.
    config_ll_down(p);
  } else {
    if (event == PEER_DISC_CFM && from == LOG_LINK_MOVING)
      AMP_EVENT(
          "AMP - On Disc Conf without prev Request send Disconnect Log Link Cmd to ctrlr: 0x%04x for ll handle: "
          "0x%04x, CID: 0x%04x",
          p->ctrl_id, p->ll_handle, cid);
    if (event == UL_DISC_RESP && from == LOG_LINK_MOVING)
      AMP_EVENT(
          "AMP - On Disc Rsp without prev Ind send Disconnect Log Link Cmd to ctrlr: 0x%04x for ll handle: 0x%04x, "
          "CID: 0x%04x",
          p->ctrl_id, p->ll_handle, cid);
    p->logical_link_disced = amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_DISC) != 2;
  }
  if (p->sign_disc && p->logical_link_disced) {
    check_release(p);
    return AMP_SM_OK;
  }
  const bool move_timer =
      from == LOG_LINK_MOVING && (event == PEER_DISC_CFM || event == PEER_DISC_IND || event == UL_DISC_RESP);
  btu_start_timer(&p->state_timer, move_timer ? AMP_TT_LL_MOVE : AMP_TT_LL, 11);
  if (ask_profile) {
    AMP_EVENT("AMP  send disconn ind up, wait for response CID: 0x%04x", cid);
    if (p->p_rcb != nullptr) p->p_rcb->cb.pAMP_DisconnectInd_Cb(cid, TRUE);
  }
  return AMP_SM_OK;
}

// --- AMP_AMP_CONFIG ------------------------------------------------------------------

constexpr size_t kMaxHeldSdus = 64;

uint8_t sm_amp_config(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case UL_CONF_REQ:
    case PEER_CONF_REQ:
    case UL_CONF_RESP:
    case PEER_CONF_RESP: {
      auto* cfg = static_cast<tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      // std_proc is set when a running channel starts a reconfiguration without flow parameters.
      // All later steps of that configuration then follow the standard procedure instead of the
      // lockstep one.
      if (p->std_proc) return amp_config_std(p, event, cfg);
      if (event == UL_CONF_REQ) return amp_conf_req_lockstep(p, cfg);
      if (event == PEER_CONF_REQ) return amp_peer_conf_req_lockstep(p, cfg);
      if (event == UL_CONF_RESP) return amp_conf_rsp_lockstep(p, cfg);
      return amp_peer_conf_rsp_lockstep(p, cfg);
    }
    case PEER_DATA_IND: {
      auto* b = static_cast<BT_HDR*>(p_data);
      // The queue holds 64 buffers; the next one is dropped and freed. Without the limit a peer
      // that keeps sending while the configuration hangs would use up the buffers.
      if (p->held_rx_q.count >= kMaxHeldSdus) {
        AMP_WARNING_LIMITED("AMP - CID: 0x%04x  st:AMP_AMP_CONFIG lost data from L2CAP", p->lcid);
        GKI_freebuf(b);
        return AMP_SM_OK;
      }
      GKI_enqueue(&p->held_rx_q, b);
      if (p->ll_valid) L2CA_AmpAssignment(p->lcid, p->ctrl_id, p->ll_handle);
      return AMP_SM_OK;
    }
    case UL_DATA_REQ:
      return data_req(p, p_data);
    case HCI_LOG_LINK_STAT:
    case HCI_LOG_LINK_COMPL:
    case HCI_FLOW_SPEC_MODIF_STAT:
    case HCI_FLOW_SPEC_MODIF_COMPLETE:
      return amp_config_ll_event(p, event, p_data);
    default:
      if (is_disc_event(event)) {
        // No physical link means the peer's request to create the channel is still held, so there
        // is no logical link to take down.
        if (p->p_pl == nullptr) {
          free_held(p);
          return disconnect_without_ll(p, event);
        }
        return disconnect_with_ll(p, event);
      }
      return AMP_SM_IGN_STATE;
  }
}

// --- LOG_LINK_OPERATIONAL ------------------------------------------------------------

uint8_t sm_oper_on_amp(tAMP_LLCB* p, uint8_t event, void* p_data) {
  switch (event) {
    case PEER_CONF_REQ:
    case UL_CONF_REQ: {
      const auto* cfg = static_cast<const tL2CAP_CFG_INFO*>(p_data);
      if (cfg == nullptr) return AMP_SM_ERROR;
      p->cfg_mode = 2;
      // The first request decides the procedure for the whole reconfiguration. It is then handled
      // by sm_amp_config as if it had arrived in that state.
      p->std_proc = !cfg->ext_flow_spec_present;
      p->state = AMP_AMP_CONFIG;
      p->substate = AMP_WAIT_CONFIG;
      return sm_amp_config(p, event, p_data);
    }
    case PEER_DATA_IND:
      return data_ind(p, p_data, true);
    case UL_DATA_REQ:
      return data_req(p, p_data);
    case PEER_MOVE_REQ:
      return move_acceptor(p, p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0);
    case UL_MOVE_REQ:
      return move_initiator(p, static_cast<const uint8_t*>(p_data));
    case HCI_DISC_LOG_LINK_COMPL:
    case HCI_FLOW_SPEC_MODIF_COMPLETE: {
      if (event == HCI_DISC_LOG_LINK_COMPL) {
        // The link is gone under the channel: the controller holds nothing more of it.
        p->ll_valid = FALSE;
        // The best-effort share goes back as well, so the other channels' count stays right and a
        // later disconnection of this channel does not count it twice.
        if (p->be_in) be_creation_failed(p, HCI_ERR_UNSPECIFIED);
      }
      const uint8_t r = amp_chan_move_req(p->lcid);
      if (r != 1) AMP_WARNING("AMP - amp_chan_move_req(...) fails for CID 0x%04x. The reason: 0x%02x ", p->lcid, r);
      return AMP_SM_OK;
    }
    case HCI_DISC_LOG_LINK_AFTER_MOVE_STAT:
    case HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL:
    case DISCON_AFTER_RELEASE_TIMEOUT:
      return old_leg_event(p, event, p_data);
    default:
      if (is_disc_event(event)) return disconnect_with_ll(p, event);
      return AMP_SM_IGN_STATE;
  }
}

// --- LOG_LINK_MOVING -----------------------------------------------------------------

uint8_t sm_moving(tAMP_LLCB* p, uint8_t event, void* p_data) {
  const uint8_t s = p->substate;
  switch (event) {
    case PEER_MOVE_REQ:
      // The peer's move takes over as long as ours is collecting data and no request has gone out.
      // The range test relies on the numbering: these substates must lie together, from
      // AMP_MOVE_STATE_GET_INFO to AMP_MOVE_STATE_CREATE_PHY.
      if (s < AMP_MOVE_STATE_GET_INFO || s > AMP_MOVE_STATE_CREATE_PHY) return AMP_SM_IGN_SUBST;
      btu_stop_timer(&p->state_timer);
      clear_move(p);
      to_operating_state(p);
      return move_acceptor(p, p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0);
    case PEER_MOVE_RSP:
      if (s != SENT_MOVE_REQ) return AMP_SM_IGN_SUBST;
      // A response without data is taken as the refusal 4, and a confirmation without data below
      // as the failure 1, so an incomplete event cannot complete a move.
      return move_rsp(p, p_data != nullptr ? *static_cast<uint16_t*>(p_data) : 4);
    case PEER_MOVE_CFM: {
      if (s != RCVD_MOVE_IND && s != SENT_FINAL_MOVE_RSP) return AMP_SM_IGN_SUBST;
      const uint16_t result = p_data != nullptr ? *static_cast<uint16_t*>(p_data) : 1;
      AMP_EVENT("AMP   Rcvd MOVE Confirmation for CID 0x%04x (result = 0x%04x).", p->lcid, result);
      if (amp_pl_be.held_move_cid == p->lcid) amp_pl_be.held_move_cid = 0;
      // Success needs what this side answered: a target that exists.
      const bool ok = result == 0 && s == SENT_FINAL_MOVE_RSP && p->move_ll_create == 0;
      amp_sm_chan_move_complete(p, ok);
      return AMP_SM_OK;
    }
    case UL_MOVE_REQ:
      if (s != AMP_MOVE_STATE_CREATE_PHY) return AMP_SM_IGN_SUBST;
      btu_stop_timer(&p->state_timer);
      return move_initiator(p, static_cast<const uint8_t*>(p_data));
    case UL__TRY_TO_MOVE_TO_AMP:
      if (s != AMP_MOVE_STATE_GET_INFO) return AMP_SM_IGN_SUBST;
      return amp_sm_try_move_to_amp(p) ? AMP_SM_OK : AMP_SM_IGN_STATE;
    case HCI_LOG_LINK_STAT: {
      // These are the substates in which a target link may be in the making. An accepted command
      // changes nothing; a refused one is handled as a failed completion, since none will follow.
      if (s != SENT_MOVE_REQ && s != RCVD_MOVE_IND && s != RCVD_FINAL_MOVE_RSP) return AMP_SM_IGN_SUBST;
      const uint8_t status = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : uint8_t{HCI_ERR_UNSPECIFIED};
      if (status == 0) return AMP_SM_OK;
      AMP_WARNING("AMP - Command status for Log Link Command: 0x%04x. CID: 0x%04x", status, p->lcid);
      return move_ll_event(p, status, nullptr);
    }
    case HCI_LOG_LINK_COMPL: {
      if (s != SENT_MOVE_REQ && s != RCVD_MOVE_IND && s != RCVD_FINAL_MOVE_RSP) return AMP_SM_IGN_SUBST;
      const auto* c = static_cast<const tAMP_LL_COMPL*>(p_data);
      if (c == nullptr) return AMP_SM_ERROR;
      return move_ll_event(p, c->status, c);
    }
    case PEER_DATA_IND:
      // Data is counted for the leg the channel still runs on, not for the target, because p_pl
      // changes only when the move completes.
      return data_ind(p, p_data, p->p_pl != nullptr);
    case UL_DATA_REQ:
      return data_req(p, p_data);
    case LOG_LINK_TIMEOUT:
      return amp_sm_move_tout(p);
    default:
      if (is_disc_event(event)) {
        // disconnect_with_ll gives up the move itself, while the path without a logical link does
        // not, so abandon_move is called here for a channel that runs on BR/EDR.
        if (pl_usable(p->p_pl)) return disconnect_with_ll(p, event);
        abandon_move(p);
        return disconnect_without_ll(p, event);
      }
      return AMP_SM_IGN_STATE;
  }
}


// --- BR_EDR ------------------------------------------------------------------------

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
      // A refused request, such as one for a guaranteed flow, started no handshake. Without this
      // step back the channel would stay in configuration waiting for a peer that was not asked.
      if (cfg != nullptr && cfg->result != 0) {
        p->state = BR_EDR;
        p->substate = 0;
      }
      return rc;
    }
    case PEER_DATA_IND:
      return data_ind(p, p_data, false);
    case UL_DATA_REQ:
      return data_req(p, p_data);
    case PEER_MOVE_REQ:
      return move_acceptor(p, p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 0);
    case UL__TRY_TO_MOVE_TO_AMP:
      return amp_sm_try_move_to_amp(p) ? AMP_SM_OK : AMP_SM_IGN_STATE;
    case UL_MOVE_REQ:
      return move_initiator(p, static_cast<const uint8_t*>(p_data));
    case HCI_LOG_LINK_COMPL:
      // A channel on BR/EDR has no logical link of its own, so a completion here is treated as
      // belonging to a move that was given up.
      return abandoned_move_ll_compl(p, static_cast<const tAMP_LL_COMPL*>(p_data));
    case HCI_DISC_LOG_LINK_AFTER_MOVE_STAT:
    case HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL:
    case DISCON_AFTER_RELEASE_TIMEOUT:
      return old_leg_event(p, event, p_data);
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
      // A confirmation matters only where this side asked for the disconnection. In the other
      // substates the signalling is already finished or the profile's answer is awaited.
      if (p->substate != AMP_DISC_UL_REQ && p->substate != AMP_DISC_DROPPED) return AMP_SM_OK;
      if (p->substate == AMP_DISC_DROPPED) p->disc_cfm_owed = FALSE;
      p->sign_disc = TRUE;
      // The timer keeps bounding a logical link still being taken down.
      if (p->logical_link_disced) btu_stop_timer(&p->state_timer);
      check_release(p);
      return AMP_SM_OK;
    case PEER_DISC_IND:
      if (p->substate != AMP_DISC_UL_REQ && p->substate != AMP_DISC_DROPPED) return AMP_SM_OK;
      // Both sides asked at the same moment. The peer's request counts as the end of ours, and the
      // profile, which waits for a confirm, is owed one with result 0.
      if (p->substate == AMP_DISC_UL_REQ) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
      }
      p->sign_disc = TRUE;
      check_release(p);
      return AMP_SM_OK;
    case UL_DISC_REQ:
      // The profile answers the indication with a request of its own instead of a response. That
      // is accepted as the answer, and it is owed the confirm that a request expects.
      if (p->substate == AMP_DISC_PEER_ACK) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
        p->sign_disc = TRUE;
        check_release(p);
      } else if (p->substate == AMP_DISC_PEER_NO_ACK) {
        p->disc_cfm_owed = TRUE;
        p->disc_result = 0;
      } else if (p->substate == AMP_DISC_DROPPED) {
        // The profile has now asked for what was already under way. With the new substate, the
        // peer's request or a timeout leaves it a confirm owed, as for any request of its own.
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
      // A refused command brings no completion, so the logical link is counted as down here. A
      // status of 0 keeps the block waiting for the completion.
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
    case HCI_LOG_LINK_COMPL: {
      // A link that was being made when the channel went down.
      const auto* c = static_cast<const tAMP_LL_COMPL*>(p_data);
      if (c == nullptr) return AMP_SM_ERROR;
      btu_stop_timer(&p->state_timer);
      if (c->status != 0) {
        be_creation_failed(p, c->status);
        p->logical_link_disced = TRUE;
        check_release(p);
        return AMP_SM_OK;
      }
      p->ll_valid = TRUE;
      p->ll_status = 0;
      p->ll_handle = c->handle;
      // Saved before the disconnection is started, because be_share sends the command for the last
      // best-effort channel only if the shared record is valid.
      save_bell_handle(p, false);
      const uint8_t r = amp_sm_start_log_link_oper_immediately(p, AMP_LL_OP_DISC);
      p->logical_link_disced = r != 2;
      // The timer was stopped above, so it is started again for the disconnection that has just
      // gone out. When other channels keep the link, there is nothing to wait for.
      if (r != 1 && !p->logical_link_disced) btu_start_timer(&p->state_timer, AMP_TT_LL_MOVE, 11);
      check_release(p);
      return AMP_SM_OK;
    }
    case HCI_LOG_LINK_CANCEL_COMPL:
    case UL__PSM_DEREGISTER:
    case HCI_DISC_LOG_LINK_AFTER_MOVE_STAT:
    case HCI_DISC_LOG_LINK_AFTER_MOVE_COMPL:
    case DISCON_AFTER_RELEASE_TIMEOUT:
      return AMP_SM_OK;
    case LOG_LINK_TIMEOUT:
      AMP_WARNING("AMP - CID: 0x%04x  LOG LINK DISCONNECT timeout", p->lcid);
      // Both sides are declared down, whatever is still missing, so the block cannot stay for
      // ever. What is owed depends on who waits: the profile gets a confirm with a timeout after
      // its own request, and an indication it did not answer leaves a response owed.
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

}  // namespace

void amp_ll_drop_channel(tAMP_LLCB* p_llcb) {
  tAMP_LLCB* p = p_llcb;
  // Made for a channel in AMP_AMP_CONFIG, since config_ll_down reads the substate as one of the
  // configuration. It has to run before that substate is overwritten. The CID is copied because
  // L2CA_DisconnectReq may release the block, which still() then detects.
  const uint16_t cid = p->lcid;
  // The normal way down: the link being made is cancelled, one made is
  // disconnected, and the release lowers the physical link's count.
  config_ll_down(p);
  p->disc_ind_owed = FALSE;
  p->state = LOG_LINK_DISCONNECTING;
  p->substate = AMP_DISC_DROPPED;
  btu_start_timer(&p->state_timer, AMP_TT_LL, 11);
  L2CA_DisconnectReq(cid);
  if (still(p, cid) && p->p_rcb != nullptr) p->p_rcb->cb.pAMP_DisconnectInd_Cb(cid, FALSE);
}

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
    // As in event_name, an unknown value gives a printable string, since the result goes straight
    // into a %s.
    default: return "????";
  }
}

uint8_t amp_ll_sm_exec(tAMP_LLCB* p_llcb, uint8_t event, void* p_data) {
  // Events enter the state machine here, and it may be entered again from inside: profile
  // callbacks and after_config_step send new events while one is being handled. That is why the
  // handlers settle state and substate before they call out.
  if (p_llcb == nullptr) {
    AMP_ERROR("AMP    amp_ll_sm_exec() rcvd p_llcb == NULL");
    return AMP_SM_ERROR;
  }
  if (!p_llcb->in_use && event != UL_INIT_LL_ENTRY) {
    AMP_WARNING("AMP - CID: 0x%04x  is NOT IN USE and rcv evt: 0x%04x.", p_llcb->lcid, event);
    // The two data events hand over a buffer, and no handler will take it for an unused block, so
    // it is freed here. The unknown-state branch below does the same.
    if (event == PEER_DATA_IND || event == UL_DATA_REQ) GKI_freebuf(p_data);
    return AMP_SM_TO_BR_EDR;
  }
  // Initialisation comes before the trace and the dispatch, because the contents of a block that
  // is not yet set up, its state included, mean nothing.
  if (event == UL_INIT_LL_ENTRY) return sm_none(p_llcb, event, p_data);
  trace_entry(p_llcb, event);
  uint8_t rc;
  switch (p_llcb->state) {
    case AMP_LLCB_NONE: rc = sm_none(p_llcb, event, p_data); break;
    case AMP_LOG_LINK_WAITING: rc = sm_waiting(p_llcb, event, p_data); break;
    case AMP_BR_EDR_CONFIG: rc = sm_br_edr_config(p_llcb, event, p_data); break;
    case BR_EDR: rc = sm_br_edr(p_llcb, event, p_data); break;
    case LOG_LINK_DISCONNECTING: rc = sm_disconnecting(p_llcb, event, p_data); break;
    case AMP_AMP_CONFIG: rc = sm_amp_config(p_llcb, event, p_data); break;
    case LOG_LINK_OPERATIONAL: rc = sm_oper_on_amp(p_llcb, event, p_data); break;
    case LOG_LINK_MOVING: rc = sm_moving(p_llcb, event, p_data); break;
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
