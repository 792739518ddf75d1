// Remote hosts and their AMP controllers, and the best pair of a local and
// a remote controller for a peer.
#include <cstring>

#include "amp/amp_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

// Keeps the slots of remote hosts in amp_cb.rh and picks the controllers a peer's channels should
// use. Releasing a host lets go of its channels first, then of an idle physical link, then of its
// controllers and timers, and clears the slot last. The choice of a pair ranks remote controllers
// of one type by usable_bw; amp_new_best_pair prompts the peer's channels to use a pair, while
// amp_find_pair_to_move_to answers for one channel. usable_bw multiplies in 64 bits because total
// * 85 overflows 32 bits from 50529028 up; 1000 at status 5 gives 850.
uint32_t usable_bw(uint32_t total, uint8_t status) {
  switch (status) {
    case 1:
    case 6: return total;
    case 5: return static_cast<uint32_t>(static_cast<uint64_t>(total) * 85 / 100);
    case 4: return static_cast<uint32_t>(static_cast<uint64_t>(total) * 50 / 100);
    case 3: return static_cast<uint32_t>(static_cast<uint64_t>(total) * 15 / 100);
    default: return 0;
  }
}

}  // namespace

// Claims the first free slot and returns its index, or AMP_INVALID_IND when the table is full. It
// does not look for an entry with the same address, so look the peer up first: a duplicate would
// take a second slot and lookups would find the lower one.
uint16_t amp_add_rh(const BD_ADDR bd_addr) {
  const uint16_t i = amp_find_rhcb_free();
  if (i == AMP_INVALID_IND) return i;
  tAMP_RH& rh = amp_cb.rh[i];
  rh = tAMP_RH{};
  rh.in_use = TRUE;
  bdcpy(rh.bd_addr, bd_addr);
  rh.mtu = A2MP_MTU;
  // The timers carry the slot's address, so this has to follow the reset above, which would zero
  // it.
  rh.disc_timer.param = rh.chng_timer.param = rh.as_timer.param = reinterpret_cast<uintptr_t>(&rh);
  amp_cb.rhs_num++;
  AMP_EVENT("AMP   Adding remote host BDA: %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2], bd_addr[3],
            bd_addr[4], bd_addr[5]);
  return i;
}

// Frees the assoc buffer and stops the timers before the block is zeroed, since zeroing loses the
// buffer pointer and overwrites the timer entries. A null or unused p_rc is ignored, so a second
// release does not lower rcs_num again. With a null p_rh no count is changed.
void amp_release_rc(tAMP_RH* p_rh, tAMP_RC* p_rc) {
  if (p_rc == nullptr || !p_rc->in_use) return;
  if (p_rc->p_assoc != nullptr) GKI_freebuf(p_rc->p_assoc);
  btu_stop_timer(&p_rc->info_timer);
  btu_stop_timer(&p_rc->assoc_timer);
  btu_stop_timer(&p_rc->as_timer);
  *p_rc = tAMP_RC{};
  if (p_rh != nullptr && p_rh->rcs_num > 0) p_rh->rcs_num--;
}

BOOLEAN amp_remove_rh(const BD_ADDR bd_addr) {
  const uint16_t i = amp_find_i_rh_by_bd_addr(bd_addr);
  if (i == AMP_INVALID_IND) return FALSE;
  amp_remove_rh_by_ind(i);
  // amp_remove_rh_by_ind leaves rhs_num alone, so the count that amp_add_rh raised is lowered
  // here.
  if (amp_cb.rhs_num > 0) amp_cb.rhs_num--;
  return TRUE;
}

BOOLEAN amp_remove_rh_by_ind(uint16_t i_rh) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return FALSE;
  tAMP_RH& rh = amp_cb.rh[i_rh];
  AMP_EVENT("AMP   Start releasing remote host BDA: %02x-%02x-%02x-%02x-%02x-%02x resources", rh.bd_addr[0],
            rh.bd_addr[1], rh.bd_addr[2], rh.bd_addr[3], rh.bd_addr[4], rh.bd_addr[5]);
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || bdcmp(l.bd_addr, rh.bd_addr) != 0) continue;
    if (l.state == AMP_LOG_LINK_WAITING) {
      AMP_EVENT("AMP   CID: 0x%04x is waiting to be connected - release it", l.lcid);
      // The CID and the registration are copied first, because the channel block is given up
      // before the callback that reports the failed connection.
      const uint16_t cid = l.lcid;
      const tAMP_RCB* p_rcb = l.p_rcb;
      amp_deallocate_llcb(cid);
      if (cid != 0 && p_rcb != nullptr && p_rcb->cb.pAMP_ConnectCfm_Cb != nullptr)
        p_rcb->cb.pAMP_ConnectCfm_Cb(cid, AMP_FAILED_CONN);
    } else if (l.p_pl != nullptr) {
      // Channels on BR/EDR live on with the ACL link; only AMP ones lose
      // their carrier with the host.
      AMP_EVENT("AMP   CID: 0x%04x waits for release of data and signalling", l.lcid);
      // Both flags are set before the event, so the state machine already sees them while it
      // handles PEER_DISC_IND.
      l.disc_ind_owed = TRUE;
      l.ack_needed = FALSE;
      amp_ll_sm_exec(&l, PEER_DISC_IND, nullptr);
    } else if (l.p_pl_move != nullptr) {
      // A move to the host's link holds the link up unless given up.
      AMP_EVENT("AMP   CID: 0x%04x gives up its move to the host's AMP link", l.lcid);
      amp_ll_give_up_move(&l);
    }
  }
  tAMP_PL* p_pl = &amp_cb.lc.pl;
  // This test follows the channel loop so that it sees the count of logical links which that loop
  // leaves. A link that still carries some is not disconnected here.
  if (p_pl->in_use && p_pl->i_rh == i_rh && p_pl->num_llcbs == 0) {
    AMP_EVENT("AMP   Start release Phl between lc[0x%02x] and rh[0x%02x].rc[0x%02x] (no log links)", 0, i_rh,
              p_pl->i_rc);
    amp_pl_sm_exec(p_pl, AMP_PL_DISCON_DEAD_RH, nullptr);
  }
  // Controllers are released before the host slot is cleared; otherwise the pointers to their
  // assoc buffers would be lost with it.
  for (tAMP_RC& rc : rh.rc) {
    if (!rc.in_use) continue;
    AMP_EVENT("AMP   Releasing remote controller ID 0x%02x", rc.ctrl_id);
    amp_release_rc(&rh, &rc);
  }
  btu_stop_timer(&rh.disc_timer);
  btu_stop_timer(&rh.chng_timer);
  btu_stop_timer(&rh.as_timer);
  rh = tAMP_RH{};
  return TRUE;
}

// Both outputs are set to null first, so they are null whenever FALSE is returned. A pair needs a
// local and a remote controller of the same type.
BOOLEAN amp_find_best_amp_ctrlr_pair(tAMP_RH* p_rh, uint8_t skip_id, tAMP_LC** pp_lc, tAMP_RC** pp_rc) {
  *pp_lc = nullptr;
  *pp_rc = nullptr;
  if (p_rh == nullptr || amp_cb.lcs_num == 0 || p_rh->rcs_num == 0) return FALSE;
  // Per type 1 (802.11) and 2 (ECMA-368).
  tAMP_LC* lc_best[3] = {};
  tAMP_RC* rc_best[3] = {};
  tAMP_LC* p_lc = &amp_cb.lc;
  if (p_lc->info.ctrl_type > 2) {
    AMP_WARNING("AMP    To support ctrlr type 0x%02x the system must be rebuild", p_lc->info.ctrl_type);
  } else if (p_lc->info.ctrl_type > 0) {
    lc_best[p_lc->info.ctrl_type] = p_lc;
  }
  for (tAMP_RC& rc : p_rh->rc) {
    // State 5 takes a controller out of the choice, and so does a match with skip_id; a skip_id of
    // 0 excludes none.
    if (!rc.in_use || rc.state == 5 || (skip_id != 0 && rc.ctrl_id == skip_id)) continue;
    if (rc.ctrl_type > 2) {
      AMP_WARNING("AMP    To support ctrlr type 0x%02x the system must be rebuild", rc.ctrl_type);
      break;
    }
    if (rc.ctrl_type == 0) continue;
    tAMP_RC*& kept = rc_best[rc.ctrl_type];
    const uint32_t bw = rc.info_valid ? usable_bw(rc.total_bw, rc.ctrl_status) : 0;
    const uint32_t kept_bw = kept == nullptr ? 0 : kept->info_valid ? usable_bw(kept->total_bw, kept->ctrl_status) : 0;
    // The first candidate of a type is kept even at bandwidth 0, and an equal later one does not
    // replace it unless the kept one has status 2, which gives way to whatever comes next. For
    // example, 1000 at status 5 counts as 850 and beats 1500 at status 4, which counts as 750.
    if (kept == nullptr || bw > kept_bw || kept->ctrl_status == 2) kept = &rc;
  }
  auto lbw = [](const tAMP_LC* l) { return usable_bw(l->info.total_bw, l->info.amp_status); };
  auto rbw = [](const tAMP_RC* r) { return r->info_valid ? usable_bw(r->total_bw, r->ctrl_status) : 0u; };
  int type = 0;
  if (lc_best[1] != nullptr && rc_best[1] != nullptr) {
    type = 1;
    if (lc_best[2] != nullptr && rc_best[2] != nullptr && lbw(lc_best[2]) > lbw(lc_best[1]) && rbw(rc_best[2]) > rbw(rc_best[1]))
      type = 2;
  } else if (lc_best[2] != nullptr && rc_best[2] != nullptr) {
    type = 2;
  }
  if (type == 0) {
    AMP_EVENT("amp_find_best_amp_ctrlr_pair()  No AMP ctrlrs found");
    return FALSE;
  }
  *pp_lc = lc_best[type];
  *pp_rc = rc_best[type];
  AMP_EVENT("amp_find_best_amp_ctrlr_pair()  Found pair: LC_ID = 0x%02x, RC_ID = 0x%02x", (*pp_lc)->lc_id,
            (*pp_rc)->ctrl_id);
  return TRUE;
}

// Returns how many channels were prompted, or 0 when a pointer does not lead to a known host,
// controller or the local controller.
uint8_t amp_new_best_pair(tAMP_LC* p_lc, tAMP_RH* p_rh, tAMP_RC* p_rc) {
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  const uint16_t i_rc = amp_get_rc_ind(p_rh, p_rc);
  if (p_lc != &amp_cb.lc || i_rh == AMP_INVALID_IND || i_rc == AMP_INVALID_IND) {
    AMP_WARNING("AMP    amp_new_best_pair() invalid indexes");
    return 0;
  }
  uint8_t found = 0;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || bdcmp(l.bd_addr, p_rh->bd_addr) != 0) continue;
    if (l.state == BR_EDR && l.criteria != AMP_USE_AMP_NEVER) {
      AMP_EVENT("AMP    amp_new_best_pair()  try to move CID:0x%04x to AMP", l.lcid);
      amp_ll_sm_exec(&l, UL__TRY_TO_MOVE_TO_AMP, nullptr);
      ++found;
    } else if (l.criteria == AMP_USE_AMP_ONLY && l.state == AMP_LOG_LINK_WAITING &&
               (l.substate == AMP_WAIT_REMOTE_HOST_PAGING || l.substate == AMP_WAIT_LOCAL_CONTROLLER_ON)) {
      AMP_EVENT("AMP    amp_new_best_pair()  send AMP request for Info/ASSOC for CID:0x%04x", l.lcid);
      // The first member is 0, the index of the sole local controller. The topology lives on the
      // stack for this iteration, so the handler must be done with it when it returns.
      tAMP_TOPOLOGY t{0, i_rh, i_rc};
      amp_ll_sm_exec(&l, UL__SEND_AMP_INFO_ASSOC_REQ, &t);
      ++found;
    }
  }
  AMP_EVENT("AMP    in amp_new_best_pair() number_found = 0x%02x", found);
  return found;
}

BOOLEAN amp_find_pair_to_move_to(uint16_t cid, uint8_t* p_lc_id, uint8_t* p_rc_id) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(cid);
  if (p == nullptr) return FALSE;
  // A channel already on AMP can only go back to BR/EDR, which the id pair 0/0 stands for. An
  // AMP-only channel gets FALSE, though the zeros are written all the same.
  if (p->state == LOG_LINK_OPERATIONAL) {
    *p_lc_id = 0;
    *p_rc_id = 0;
    return p->criteria != AMP_USE_AMP_ONLY;
  }
  if (p->state != BR_EDR || p->criteria == AMP_USE_AMP_NEVER) return FALSE;
  tAMP_LC* p_lc = nullptr;
  tAMP_RC* p_rc = nullptr;
  // An unknown peer gives a null host here, which the search turns into FALSE; the outputs are
  // then left untouched.
  if (!amp_find_best_amp_ctrlr_pair(amp_find_p_rh_by_bd_addr(p->bd_addr), 0, &p_lc, &p_rc)) return FALSE;
  *p_lc_id = p_lc->lc_id;
  *p_rc_id = p_rc->ctrl_id;
  return TRUE;
}
