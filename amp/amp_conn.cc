// Channel set-up on BR/EDR or for a wait, the fallback of waiting channels
// to BR/EDR, and the final release of a channel.
#include <cstring>

#include "amp/amp_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

// Callers index amp_cb.llcb with cid - AMP_FIRST_LCID only after this check: the first CID in
// range maps to slot 0, the last to slot AMP_MAX_LLCB - 1.
bool cid_in_range(uint16_t cid) { return cid >= AMP_FIRST_LCID && cid < AMP_FIRST_LCID + AMP_MAX_LLCB; }

// Every channel waiting on the host (and controller slot, unless 0xFFFF) goes to BR/EDR.
void br_edr_for_waiting(uint16_t i_rh, uint16_t i_rc) {
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.state != AMP_LOG_LINK_WAITING || !amp_llcb_on_rh(l, i_rh)) continue;
    // AMP_INVALID_IND acts as the wildcard for the controller slot; any other value must match the
    // channel's own i_rc.
    if (i_rc != AMP_INVALID_IND && l.i_rc != i_rc) continue;
    amp_use_br_edr_for_one(&l);
  }
}

// What a new channel's block starts from: the peer, the PSM and what the profile asked for.
tAMP_CONN_DESCR conn_descr(const BD_ADDR bd_addr, uint16_t psm, tAMP_CONN_CRITERIA criteria, const tAMP_UUID* p_uuid) {
  // Dereferences p_uuid unchecked, so each caller rejects a null one first. Fields not set here
  // start at zero, and callers add wait_reason or the link indexes afterwards.
  tAMP_CONN_DESCR d{};
  bdcpy(d.bd_addr, bd_addr);
  d.psm = psm;
  d.criteria = criteria;
  d.uuid = *p_uuid;
  return d;
}

}  // namespace

// Opens the channel on BR/EDR at once. L2CAP has to supply the CID first, because the CID selects
// the control block that the state machine then drives. Returns that CID, or 0 when nothing was
// opened.
uint16_t amp_start_l2cap_no_amp_connect(tAMP_RCB* p_rcb, uint16_t psm, const BD_ADDR bd_addr,
                                        const tL2CAP_ERTM_INFO* p_ertm, tAMP_CONN_CRITERIA criteria,
                                        const tAMP_UUID* p_uuid) {
  if (p_rcb == nullptr || p_uuid == nullptr) return 0;
  if (criteria == AMP_USE_AMP_ONLY) {
    AMP_WARNING("amp_start_l2cap_no_amp_connect()  PSM 0x%04x is configured to use AMP only. Drop the connection.", psm);
    return 0;
  }
  const uint16_t cid = L2CA_ErtmConnectReq(psm, bd_addr, p_ertm);
  if (cid == 0) {
    AMP_WARNING("AMP - amp_start_l2cap_no_amp_connect(): L2CA_ErtmConnectReq() returns 0");
    return 0;
  }
  tAMP_LLCB* p_llcb = amp_allocate_llcb(cid, psm);
  if (p_llcb == nullptr) {
    // L2CAP gave a CID the manager cannot hold: the channel goes again.
    L2CA_DisconnectReq(cid);
    return 0;
  }
  tAMP_CONN_DESCR d = conn_descr(bd_addr, psm, criteria, p_uuid);
  // The descriptor lives on this stack frame, so the state machine must copy whatever it keeps
  // beyond the call.
  amp_ll_sm_exec(p_llcb, UL__BR_EDR_FROM_NONE, &d);
  return cid;
}

// Parks a channel instead of connecting it: a CID is only reserved, so the caller has an
// identifier while the channel waits. The wait ends through one of the FROM_WAIT events below, or
// through amp_deallocate_llcb, which gives the reservation back.
uint16_t amp_set_conn_descr_in_llcb(uint8_t wait_reason, uint16_t psm, tAMP_CONN_CRITERIA criteria,
                                    const BD_ADDR bd_addr, const tL2CAP_ERTM_INFO* p_ertm, const tAMP_UUID* p_uuid) {
  if (p_uuid == nullptr) return 0;
  const uint16_t cid = L2CA_ReserveCID(p_ertm);
  tAMP_LLCB* p_llcb = cid != 0 ? amp_allocate_llcb(cid, psm) : nullptr;
  // Covers both failures, no CID and no block for it; only the second has a reservation to undo.
  if (p_llcb == nullptr) {
    if (cid != 0) L2CA_UnreserveCID(cid, nullptr);
    AMP_WARNING("amp_set_conn_descr_in_llcb()  no availble CIDs");
    return 0;
  }
  tAMP_CONN_DESCR d = conn_descr(bd_addr, psm, criteria, p_uuid);
  d.wait_reason = wait_reason;
  amp_ll_sm_exec(p_llcb, UL_GO_TO_WAIT, &d);
  return cid;
}

void amp_use_br_edr_for_one(tAMP_LLCB* p_llcb) { amp_ll_sm_exec(p_llcb, UL__BR_EDR_FROM_WAIT, nullptr); }

// TRUE says that the host index was valid, not that a channel was waiting there.
BOOLEAN amp_use_br_edr_for_all_on_rh(uint16_t i_rh) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return FALSE;
  br_edr_for_waiting(i_rh, AMP_INVALID_IND);
  return TRUE;
}

BOOLEAN amp_use_br_edr_for_all_on_rh_rc(uint16_t i_rh, uint16_t i_rc) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS || i_rc >= AMP_MAX_RC_PER_RH) return FALSE;
  br_edr_for_waiting(i_rh, i_rc);
  return TRUE;
}

// Selects the same channels as amp_use_br_edr_for_all_on_rh but raises a different event, which
// leaves each channel's outcome to the state machine.
BOOLEAN amp_amp_mgr_is_absent_on_rh(uint16_t i_rh) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return FALSE;
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.state == AMP_LOG_LINK_WAITING && amp_llcb_on_rh(l, i_rh))
      amp_ll_sm_exec(&l, UL__FROM_WAIT_ON_AMP_MGR_ABSENT, nullptr);
  return TRUE;
}

tAMP_LLCB* amp_allocate_llcb(uint16_t cid, uint16_t psm) {
  if (!cid_in_range(cid)) {
    AMP_WARNING("amp_allocate_llcb() received CID:0x%04x is out of range", cid);
    return nullptr;
  }
  tAMP_LLCB* p_llcb = &amp_cb.llcb[cid - AMP_FIRST_LCID];
  // A block still in use past AMP_LLCB_NONE holds timers, queued buffers and perhaps a best-effort
  // share. They are released before the init event takes the slot over.
  if (p_llcb->in_use && p_llcb->state != AMP_LLCB_NONE) {
    AMP_WARNING("AMP - CID: 0x%04x on allocation is in unexpected state 0x%02x (subst 0x%02x). Reset LCID ", cid,
                p_llcb->state, p_llcb->substate);
    amp_deallocate_llcb(cid);
  }
  uint16_t c = cid;
  amp_ll_sm_exec(p_llcb, UL_INIT_LL_ENTRY, &c);
  // Set after the init event, so that nothing the event writes can replace it.
  p_llcb->psm = psm;
  AMP_EVENT("AMP - CID: 0x%04x is allocated for psm:0x%04x", cid, psm);
  return p_llcb;
}

void amp_deallocate_llcb(uint16_t cid) {
  if (!cid_in_range(cid)) {
    AMP_WARNING("amp_deallocate_llcb LCID:0x%04x out of range", cid);
    return;
  }
  tAMP_LLCB& l = amp_cb.llcb[cid - AMP_FIRST_LCID];
  amp_deallocate_move_data(cid);
  // Tested before the state is cleared below, since only a waiting channel's CID is handed back
  // here.
  if (l.in_use && l.state == AMP_LOG_LINK_WAITING && l.lcid != 0) {
    // The reserved CID goes back to L2CAP.
    L2CA_UnreserveCID(l.lcid, nullptr);
  } else {
    btu_stop_timer(&l.release_timer);
  }
  btu_stop_timer(&l.state_timer);
  while (!GKI_queue_is_empty(&l.held_rx_q)) GKI_freebuf(GKI_dequeue(&l.held_rx_q));
  if (l.be_in) {
    // Its share of the best-effort link goes with it.
    l.be_in = FALSE;
    // With two channels on the link, the count drops to 1 and the record stays; when the last one
    // leaves, it drops to 0 and the record is reset. The test for a positive count keeps it from
    // wrapping.
    if (amp_pl_be.count > 0 && --amp_pl_be.count == 0) {
      // The held move may belong to another channel, so its CID survives the reset; the check
      // further down clears it only when it names this channel.
      const uint16_t held = amp_pl_be.held_move_cid;
      amp_pl_be = tAMP_PL_BE{};
      amp_pl_be.held_move_cid = held;
    }
  }
  if (amp_pl_be.held_move_cid == cid) amp_pl_be.held_move_cid = 0;
  l.in_use = FALSE;
  l.lcid = 0;
  l.state = 0;
  l.substate = 0;
  AMP_EVENT("AMP    CID: 0x%04x is released", cid);
}

// Sets both flags the release waits for, so with old_leg FALSE the release completes within this
// call. The block may already serve a new channel on return, so callers should not rely on its
// contents.
uint8_t amp_go_to_full_disconn(tAMP_LLCB* p_llcb, BOOLEAN old_leg) {
  if (p_llcb == nullptr) return AMP_SM_ERROR;
  p_llcb->logical_link_disced = TRUE;
  p_llcb->sign_disc = TRUE;
  amp_deallocate_llcb_on_full_disconn(p_llcb->lcid, old_leg);
  return AMP_SM_OK;
}

// Releases a channel once both its signalling and its logical link are down. Whichever side
// finishes first returns early with nothing changed; the second call does the work. With old_leg
// TRUE, only the link in p_pl_move loses a channel, without waiting for either flag.
void amp_deallocate_llcb_on_full_disconn(uint16_t cid, BOOLEAN old_leg) {
  if (!cid_in_range(cid)) return;
  tAMP_LLCB* p_llcb = &amp_cb.llcb[cid - AMP_FIRST_LCID];
  AMP_EVENT("amp_deallocate_llcb_on_full_disconn sign_disc:%d logical_link_disced:%d", p_llcb->sign_disc,
            p_llcb->logical_link_disced);
  tAMP_PL* p_pl = nullptr;
  if (old_leg) {
    p_pl = p_llcb->p_pl_move;
  } else {
    if (!p_llcb->sign_disc || !p_llcb->logical_link_disced) return;
    p_pl = p_llcb->p_pl;
  }
  // A link carrying two channels goes to 1 and stays; one carrying a single channel goes to 0 and
  // is reported as having lost its last.
  if (p_pl != nullptr && p_pl->in_use && p_pl->num_llcbs > 0) p_pl->num_llcbs--;
  if (p_pl != nullptr && p_pl->in_use && p_pl->num_llcbs == 0) amp_pl_last_channel_gone(p_pl);
  // The channel itself lives on after a move, so its block stays and the profile hears nothing.
  if (old_leg) {
    amp_deallocate_move_data(cid);
    return;
  }
  // Copied before the callbacks: a profile may reuse the CID from within them.
  const tAMP_RCB* p_rcb = p_llcb->p_rcb;
  // Either flag means L2CAP is owed an answer. Both are cleared so that one response goes out,
  // while the block still holds the CID.
  if (p_llcb->disc_rsp_owed || p_llcb->ack_needed) {
    p_llcb->disc_rsp_owed = FALSE;
    p_llcb->ack_needed = FALSE;
    AMP_EVENT("AMP    CID: 0x%04x Log channel is down. Send disconn response to L2CAP", cid);
    L2CA_DisconnectRsp(cid);
  }
  const bool cfm = p_llcb->disc_cfm_owed;
  const bool ind = p_llcb->disc_ind_owed;
  const uint16_t result = p_llcb->disc_result;
  p_llcb->disc_cfm_owed = FALSE;
  p_llcb->disc_ind_owed = FALSE;
  // From here on p_llcb must not be read: only the copies taken above still describe this channel.
  amp_deallocate_llcb(cid);
  if (cfm && p_rcb != nullptr && p_rcb->cb.pAMP_DisconnectCfm_Cb != nullptr) {
    AMP_EVENT("AMP    CID: 0x%04x Log channel is down. Send disconn confirm up", cid);
    p_rcb->cb.pAMP_DisconnectCfm_Cb(cid, result);
  }
  if (ind && p_rcb != nullptr && p_rcb->cb.pAMP_DisconnectInd_Cb != nullptr) {
    AMP_EVENT("AMP    CID: 0x%04x Log channel is down. Send disconn indication up", cid);
    // FALSE asks the profile for no acknowledgement; a response owed to L2CAP has already gone out
    // above.
    p_rcb->cb.pAMP_DisconnectInd_Cb(cid, FALSE);
  }
}

// Creates the channel directly on an existing physical link, with the peer's controller id taken
// from p_pl. On failure it returns 0 without a callback, so the caller has to report it.
uint16_t amp_start_l2cap_connect(tAMP_PL* p_pl, tAMP_LC* p_lc, uint16_t psm, const BD_ADDR bd_addr,
                                 const tL2CAP_ERTM_INFO* p_ertm, tAMP_CONN_CRITERIA criteria, const tAMP_UUID* p_uuid) {
  if (p_pl == nullptr || p_lc == nullptr || p_uuid == nullptr || !p_pl->in_use) {
    AMP_WARNING("amp_start_l2cap_connect() can't start, can't notify app - no local CID yet");
    return 0;
  }
  const uint16_t cid = L2CA_AmpCreateChannel(psm, bd_addr, amp_pl_rem_ctrl_id(p_pl), 0, p_ertm);
  if (cid == 0) {
    AMP_WARNING("amp_start_l2cap_connect() can't start, can't notify app - no local CID yet");
    return 0;
  }
  tAMP_LLCB* p_llcb = amp_allocate_llcb(cid, psm);
  if (p_llcb == nullptr) {
    AMP_WARNING("AMP - no memory for LLCB in amp_start_l2cap_connect, CID: 0x%04x", cid);
    L2CA_UnreserveCID(cid, nullptr);
    return 0;
  }
  tAMP_CONN_DESCR d = conn_descr(bd_addr, psm, criteria, p_uuid);
  d.i_lc = 0;
  d.i_pl = 0;
  amp_ll_sm_exec(p_llcb, UL_CREATE_FROM_NONE, &d);
  return cid;
}
