// The AMP manager's table lookups, the auto-switch counters, the power hook
// and the timer names.
#include <cstring>

#include "amp/amp_int.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

namespace {

// Finds entries in the AMP manager's fixed tables and decides, from traffic counts, when channels
// change between BR/EDR and AMP. Lookups return an index or pointer into amp_cb, with
// AMP_INVALID_IND or null when there is no match. Data written through amp_pass_data_to_l2cap is
// counted in a ring of slots per host or per remote controller, and the first counted bytes start
// a timer. The timeouts sum the ring: a busy host gets its channels moved to AMP, a quiet
// controller gets a move requested for its own.
bool waiting_on(const tAMP_LLCB& l, uint16_t i_rh) { return l.in_use && l.state == AMP_LOG_LINK_WAITING && amp_llcb_on_rh(l, i_rh); }

// Lengths must agree first, so a 16-bit UUID does not match the same service written as 128 bits.
// Beyond that only the bytes in use are compared.
bool uuid_eq(const tAMP_UUID& a, const tAMP_UUID& b) {
  if (a.len != b.len) return false;
  const size_t n = a.len == 2 ? 2 : a.len == 4 ? 4 : 16;
  return std::memcmp(a.value.data(), b.value.data(), n) == 0;
}

}  // namespace

// A channel waiting for the peer's paging or the local controller has no
// host index yet: it belongs to the host of its peer address.
bool amp_llcb_on_rh(const tAMP_LLCB& l, uint16_t i_rh) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return false;
  // 255 marks a channel without a host index; amp_deallocate_move_data puts it back to that value.
  if (l.i_rh == 255) return bdcmp(l.bd_addr, amp_cb.rh[i_rh].bd_addr) == 0;
  return l.i_rh == i_rh;
}

// A null input gives length 2 with a zero value. Lengths other than 2 and 4 are normalized to 16,
// which agrees with the comparison in uuid_eq. Short values are copied in the CPU's byte order, so
// compare them only with others made here.
tAMP_UUID amp_uuid_of(const tSDP_UUID* p_uuid) {
  tAMP_UUID u{};
  u.len = 2;
  if (p_uuid == nullptr) return u;
  u.len = p_uuid->len;
  if (p_uuid->len == 2) {
    std::memcpy(u.value.data(), &p_uuid->uu.uuid16, 2);
  } else if (p_uuid->len == 4) {
    std::memcpy(u.value.data(), &p_uuid->uu.uuid32, 4);
  } else {
    u.len = 16;
    std::memcpy(u.value.data(), p_uuid->uu.uuid128, 16);
  }
  return u;
}

// The slot is not reserved by this call; amp_add_rh marks it in use, and until then another call
// returns the same index.
uint16_t amp_find_rhcb_free() {
  for (uint16_t i = 0; i < AMP_MAX_REMOTE_HOSTS; ++i)
    if (!amp_cb.rh[i].in_use) return i;
  return AMP_INVALID_IND;
}

uint16_t amp_find_i_rh_by_bd_addr(const BD_ADDR bd_addr) {
  if (bd_addr == nullptr) return AMP_INVALID_IND;
  for (uint16_t i = 0; i < AMP_MAX_REMOTE_HOSTS; ++i)
    if (amp_cb.rh[i].in_use && bdcmp(amp_cb.rh[i].bd_addr, bd_addr) == 0) return i;
  return AMP_INVALID_IND;
}

tAMP_RH* amp_find_p_rh_by_bd_addr(const BD_ADDR bd_addr) {
  const uint16_t i = amp_find_i_rh_by_bd_addr(bd_addr);
  return i == AMP_INVALID_IND ? nullptr : &amp_cb.rh[i];
}

// Turns a pointer back into an index by its distance from the table start, after checking that it
// lies within the table.
uint16_t amp_get_rh_ind(const tAMP_RH* p_rh) {
  if (p_rh == nullptr || p_rh < amp_cb.rh.data() || p_rh >= amp_cb.rh.data() + AMP_MAX_REMOTE_HOSTS)
    return AMP_INVALID_IND;
  return static_cast<uint16_t>(p_rh - amp_cb.rh.data());
}

// The index counts within this host's own controllers, so a controller that belongs to another
// host gives AMP_INVALID_IND.
uint16_t amp_get_rc_ind(const tAMP_RH* p_rh, const tAMP_RC* p_rc) {
  if (p_rh == nullptr || p_rc == nullptr || p_rc < p_rh->rc.data() || p_rc >= p_rh->rc.data() + AMP_MAX_RC_PER_RH)
    return AMP_INVALID_IND;
  return static_cast<uint16_t>(p_rc - p_rh->rc.data());
}

uint16_t amp_find_rc_by_rh_rc_id(uint16_t i_rh, uint8_t ctrl_id) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return AMP_INVALID_IND;
  for (uint16_t i = 0; i < AMP_MAX_RC_PER_RH; ++i) {
    const tAMP_RC& rc = amp_cb.rh[i_rh].rc[i];
    if (rc.in_use && rc.ctrl_id == ctrl_id) return i;
  }
  return AMP_INVALID_IND;
}

// Identifier 0 means none outstanding and matches no response.
uint16_t amp_match_get_info_msg_id(uint16_t i_rh, uint8_t id) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS || id == 0) return AMP_INVALID_IND;
  for (uint16_t i = 0; i < AMP_MAX_RC_PER_RH; ++i)
    if (amp_cb.rh[i_rh].rc[i].in_use && amp_cb.rh[i_rh].rc[i].info_id == id) return i;
  return AMP_INVALID_IND;
}

// assoc_id is held apart from info_id, so a response to one kind of request cannot match the other
// kind. Identifier 0 is refused here too.
uint16_t amp_match_get_amp_assoc_msg_id(uint16_t i_rh, uint8_t id) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS || id == 0) return AMP_INVALID_IND;
  for (uint16_t i = 0; i < AMP_MAX_RC_PER_RH; ++i)
    if (amp_cb.rh[i_rh].rc[i].in_use && amp_cb.rh[i_rh].rc[i].assoc_id == id) return i;
  return AMP_INVALID_IND;
}

// The greater address wins, compared byte by byte from index 0: 00-11-... beats 00-10-.... Two
// ends with different addresses get opposite answers, so exactly one wins. An invalid host index
// counts as a win.
BOOLEAN amp_win_race(uint16_t i_rh) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS) return TRUE;
  return std::memcmp(btm_cb.devcb.local_addr, amp_cb.rh[i_rh].bd_addr, BD_ADDR_LEN) > 0;
}

// There is one local controller, so the index is 0 or invalid.
uint16_t amp_find_lccb_by_lc_id(uint8_t lc_id) {
  return amp_cb.lc.in_use && amp_cb.lc.lc_id == lc_id ? 0 : AMP_INVALID_IND;
}

BOOLEAN amp_no_local_ctrlrs() { return amp_cb.lcs_num == 0; }

// A CID maps straight to a slot: AMP_FIRST_LCID + 2 is llcb[2]. CIDs outside the table's range are
// refused before the subtraction, which would otherwise lead outside the array.
tAMP_LLCB* amp_find_llcb_by_cid(uint16_t cid) {
  if (cid < AMP_FIRST_LCID || cid >= AMP_FIRST_LCID + AMP_MAX_LLCB) {
    AMP_WARNING_LIMITED("amp_find_llcb_by_cid LCID:0x%04x is out of range", cid);
    return nullptr;
  }
  tAMP_LLCB& l = amp_cb.llcb[cid - AMP_FIRST_LCID];
  // The slot must also be in use and carry this CID, so the CID of a released channel gives null.
  return l.in_use && l.lcid == cid ? &l : nullptr;
}

// p_llcb must point into amp_cb.llcb; apart from null, the pointer is not checked.
uint16_t amp_get_llcb_ind(const tAMP_LLCB* p_llcb) {
  if (p_llcb == nullptr) return AMP_INVALID_IND;
  return static_cast<uint16_t>(p_llcb - amp_cb.llcb.data());
}

// To go through the channels of a peer, start at 0 and then at the last result plus 1. A start at
// or past the table's end gives AMP_INVALID_IND.
uint16_t amp_find_llcb_by_bd_addr(uint16_t start, const BD_ADDR bd_addr) {
  for (uint16_t i = start; i < AMP_MAX_LLCB; ++i)
    if (amp_cb.llcb[i].in_use && bdcmp(amp_cb.llcb[i].bd_addr, bd_addr) == 0) return i;
  return AMP_INVALID_IND;
}

uint16_t amp_find_llcb_by_bd_addr_uuid_starting(uint16_t start, const BD_ADDR bd_addr, const tAMP_UUID* p_uuid) {
  for (uint16_t i = start; i < AMP_MAX_LLCB; ++i) {
    const tAMP_LLCB& l = amp_cb.llcb[i];
    if (l.in_use && bdcmp(l.bd_addr, bd_addr) == 0 && uuid_eq(l.uuid, *p_uuid)) return i;
  }
  return AMP_INVALID_IND;
}

// Goes on from start like the address search. Channels without a host index are matched by peer
// address, through amp_llcb_on_rh.
uint16_t amp_find_waiting_llcb_by_rh_starting(uint16_t i_rh, uint16_t start) {
  for (uint16_t i = start; i < AMP_MAX_LLCB; ++i)
    if (waiting_on(amp_cb.llcb[i], i_rh)) return i;
  return AMP_INVALID_IND;
}

// Narrows the search to one remote controller. A waiting channel whose i_rc is still 255 does not
// match a real controller index.
uint16_t amp_find_waiting_llcb_by_rh_rc_starting(uint16_t i_rh, uint16_t i_rc, uint16_t start) {
  for (uint16_t i = start; i < AMP_MAX_LLCB; ++i)
    if (waiting_on(amp_cb.llcb[i], i_rh) && amp_cb.llcb[i].i_rc == i_rc) return i;
  return AMP_INVALID_IND;
}

// Puts the move fields back to their idle values; the channel itself stays in use.
void amp_deallocate_move_data(uint16_t cid) {
  if (cid < AMP_FIRST_LCID || cid >= AMP_FIRST_LCID + AMP_MAX_LLCB) {
    AMP_WARNING("amp_deallocate_move_data LCID:0x%04x out of range", cid);
    return;
  }
  tAMP_LLCB& l = amp_cb.llcb[cid - AMP_FIRST_LCID];
  // With i_rh at 255 the channel is matched to a host by its peer address again.
  l.i_lc = l.i_rh = l.i_rc = 255;
  l.p_pl_move = nullptr;
  l.move_ll_valid = FALSE;
  l.move_ll_status = 0;
  l.move_ll_handle = 0;
  l.move_ctrl_id = 0;
  // The idle value here is 3, not 0, so zeroing the fields would not do the same.
  l.move_ll_create = 3;
  AMP_EVENT("AMP - CID: 0x%04x MOVE data is cleaned out", cid);
}

// Returns a zeroed registration already marked in use, or null when the table is full. It does not
// check whether the PSM is registered already.
tAMP_RCB* amp_allocate_rcb(uint16_t psm) {
  for (tAMP_RCB& r : amp_cb.rcb)
    if (!r.in_use) {
      r = {};
      r.in_use = TRUE;
      r.psm = psm;
      return &r;
    }
  return nullptr;
}

void amp_deallocate_rcb(tAMP_RCB* p_rcb) {
  if (p_rcb != nullptr) *p_rcb = {};
}

// An entry with PSM 0xFFFF accepts every PSM. Slots are tried in order, so such an entry in a
// lower slot wins over an exact match in a higher one.
tAMP_RCB* amp_find_rcb_by_psm(uint16_t psm) {
  for (tAMP_RCB& r : amp_cb.rcb)
    if (r.in_use && (r.psm == psm || r.psm == 0xFFFF)) return &r;
  return nullptr;
}

tAMP_CRIT_MAP_ENTRY* amp_find_crit_map_entry_by_uuid(const BD_ADDR bd_addr, const tAMP_UUID* p_uuid) {
  for (tAMP_CRIT_MAP_ENTRY& e : amp_cb.crit_map)
    if (e.in_use && bdcmp(e.bd_addr, bd_addr) == 0 && uuid_eq(e.uuid, *p_uuid)) return &e;
  return nullptr;
}

// The criteria value must be equal as a whole; sharing single bits is not enough.
tAMP_CRIT_MAP_ENTRY* amp_find_crit_map_entry_by_criteria(const BD_ADDR bd_addr, uint32_t criteria) {
  for (tAMP_CRIT_MAP_ENTRY& e : amp_cb.crit_map)
    if (e.in_use && bdcmp(e.bd_addr, bd_addr) == 0 && e.criteria == criteria) return &e;
  return nullptr;
}

// Takes over p_buf: it is freed here when there is no channel and handed to L2CA_DataWrite
// otherwise, so the caller must not touch it afterwards.
uint8_t amp_pass_data_to_l2cap(tAMP_LLCB* p_llcb, BT_HDR* p_buf) {
  if (p_llcb == nullptr || p_buf == nullptr) {
    AMP_WARNING("amp_pass_data_to_l2cap() no channel or no buffer");
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return AMP_SM_DW_FAILED;
  }
  // The length is read before the write, because the buffer belongs to L2CAP from then on.
  const uint16_t len = p_buf->len;
  const uint8_t rc = L2CA_DataWrite(p_llcb->lcid, p_buf);
  // Congested still means that the data was accepted, so these bytes are counted like those of a
  // plain success.
  if (rc != L2CAP_DW_SUCCESS && rc != L2CAP_DW_CONGESTED) return AMP_SM_DW_FAILED;
  if (p_llcb->p_pl != nullptr) {
    amp_incr_amp_ctrl_auto_sw_cnt(p_llcb, len);
  } else {
    amp_incr_br_edr_auto_sw_cnt(p_llcb, len);
  }
  return rc == L2CAP_DW_SUCCESS ? AMP_SM_DW_SENT : AMP_SM_DW_CONGESTED;
}

// Adds bytes to the host's current slot. TRUE means that the channel and host were valid; the
// bytes count only while a window runs.
BOOLEAN amp_incr_br_edr_auto_sw_cnt(tAMP_LLCB* p_llcb, uint32_t bytes) {
  if (p_llcb == nullptr || bytes == 0) return FALSE;
  if (p_llcb->p_pl != nullptr) {
    AMP_DEBUG("AMP    CID 0x%04x runs on AMP, not counted on BR/EDR", p_llcb->lcid);
    return FALSE;
  }
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(p_llcb->bd_addr);
  if (p_rh == nullptr) return FALSE;
  if (p_rh->as_ind >= AMP_BR_EDR_AS_COUNT_ARRAY_SIZE) {
    AMP_WARNING("AMP    amp_incr_br_edr_auto_sw_cnt() invalid index 0x%02x >= AMP_BR_EDR_AS_COUNT_ARRAY_SIZE (0x%02x)",
                p_rh->as_ind, AMP_BR_EDR_AS_COUNT_ARRAY_SIZE);
    return FALSE;
  }
  // Only a channel with auto-switch allowed opens a window. The ring is zeroed first, so old
  // counts do not add to the new sum.
  if ((p_llcb->criteria & AMP_AUTOSWITCH_ALLOWED) && !p_rh->as_run) {
    p_rh->as_ind = 0;
    p_rh->as_run = TRUE;
    p_rh->as_switching = FALSE;
    p_rh->as_cnt = {};
    btu_start_timer(&p_rh->as_timer, AMP_TT_RH_AS, 1);
    AMP_EVENT("AMP    Start auto-switch count for BR/EDR to BDA %08x%04x",
              (p_rh->bd_addr[0] << 24) | (p_rh->bd_addr[1] << 16) | (p_rh->bd_addr[2] << 8) | p_rh->bd_addr[3],
              (p_rh->bd_addr[4] << 8) | p_rh->bd_addr[5]);
  }
  // Once a window runs, bytes of the host's other BR/EDR channels count as well, even those
  // without auto-switch.
  if (p_rh->as_run) p_rh->as_cnt[p_rh->as_ind] += bytes;
  return TRUE;
}

BOOLEAN amp_incr_amp_ctrl_auto_sw_cnt(tAMP_LLCB* p_llcb, uint32_t bytes) {
  // Channels run on AMP only once the AMP controller side exists; its
  // remote controller must be in state 4.
  if (p_llcb == nullptr || p_llcb->p_pl == nullptr) return FALSE;
  const tAMP_PL* p_pl = p_llcb->p_pl;
  if (p_pl->i_rh >= AMP_MAX_REMOTE_HOSTS || p_pl->i_rc >= AMP_MAX_RC_PER_RH) {
    AMP_WARNING("AMP    amp_incr_amp_ctrl_auto_sw_cnt() CID 0x%04x has no valid remote controller", p_llcb->lcid);
    return FALSE;
  }
  tAMP_RC* p_rc = &amp_cb.rh[p_pl->i_rh].rc[p_pl->i_rc];
  if (!p_rc->in_use || p_rc->state != 4) {
    AMP_WARNING("AMP    in amp_incr_amp_ctrl_auto_sw_cnt() something wrong. CtrlrId: 0x%02x use: 0x%02x, state: 0x%02x",
                p_rc->ctrl_id, p_rc->in_use, p_rc->state);
    return FALSE;
  }
  if ((p_llcb->criteria & AMP_AUTOSWITCH_ALLOWED) && !p_rc->as_run) {
    // After a move back to BR/EDR was requested, bytes are tallied apart and no window opens until
    // the pause has expired.
    if (p_rc->as_pause) {
      p_rc->as_pause_bytes += bytes;
      return TRUE;
    }
    p_rc->as_cnt = {};
    p_rc->as_ind = 0;
    p_rc->as_expiries = 0;
    btu_start_timer(&p_rc->as_timer, AMP_TT_RC_AS, 1);
    p_rc->as_run = TRUE;
  }
  // Reached without a window when the channel does not allow auto-switch and no other channel has
  // opened one.
  if (!p_rc->as_run) return FALSE;
  if (p_rc->as_ind >= AMP_AMP_AS_COUNT_ARRAY_SIZE) return FALSE;
  p_rc->as_cnt[p_rc->as_ind] += bytes;
  return TRUE;
}

// Runs at each expiry of the host's timer and compares the whole ring, not just the latest slot,
// with the threshold.
void amp_rh_auto_sw_tout(tAMP_RH* p_rh) {
  if (p_rh == nullptr || !p_rh->in_use) {
    AMP_WARNING("AMP    amp_rh_auto_sw_tout() host not in use");
    return;
  }
  uint32_t sum = 0;
  for (uint32_t c : p_rh->as_cnt) sum += c;
  AMP_EVENT("amp_rh_auto_sw_tout() sum = %u, throughput = %u bytes/sec", sum, sum / AMP_BR_EDR_AS_COUNT_ARRAY_SIZE);
  if (sum < amp_cb.as_thres_bredr) {
    p_rh->as_switching = FALSE;
    // A ring with no traffic at all stops the timer. The next bytes on an auto-switch channel
    // start it again, through amp_incr_br_edr_auto_sw_cnt.
    if (sum == 0) p_rh->as_run = FALSE;
  } else {
    AMP_EVENT("AMP    Accumulated sum(%u) >= threshold(%u). Move all auto-switch ready BR/EDR -> AMP", sum,
              amp_cb.as_thres_bredr);
    p_rh->as_switching = TRUE;
    for (tAMP_LLCB& l : amp_cb.llcb) {
      // Channels that are not in state BR_EDR, do not allow auto-switch or belong to another peer
      // are passed over.
      if (!l.in_use || l.state != BR_EDR || !(l.criteria & AMP_AUTOSWITCH_ALLOWED) || bdcmp(l.bd_addr, p_rh->bd_addr) != 0)
        continue;
      AMP_EVENT("AMP    Move CID 0x%04x BR/EDR->AMP on auto-switch timer expiration", l.lcid);
      amp_ll_sm_exec(&l, UL__TRY_TO_MOVE_TO_AMP, nullptr);
    }
  }
  if (p_rh->as_run) {
    // Moves to the next slot and zeroes it, which drops the oldest count from the sum. From the
    // last slot the index wraps to 0.
    p_rh->as_ind = static_cast<uint16_t>((p_rh->as_ind + 1) % AMP_BR_EDR_AS_COUNT_ARRAY_SIZE);
    p_rh->as_cnt[p_rh->as_ind] = 0;
    btu_start_timer(&p_rh->as_timer, AMP_TT_RH_AS, 1);
  }
}

void amp_restart_au_timer(tAMP_RH*, tAMP_RC* p_rc) {
  if (p_rc == nullptr) return;
  p_rc->as_expiries++;
  // The slot follows from the number of expiries, so after as many expiries as the ring has slots
  // it is back at 0.
  p_rc->as_ind = static_cast<uint16_t>(p_rc->as_expiries % AMP_AMP_AS_COUNT_ARRAY_SIZE);
  p_rc->as_cnt[p_rc->as_ind] = 0;
  btu_start_timer(&p_rc->as_timer, AMP_TT_RC_AS, 1);
}

// Handles two phases with one timer: while as_run is set it watches the traffic, and while
// as_pause is set it waits out the time after a move request.
void amp_rc_auto_sw_tout(tAMP_RC* p_rc) {
  if (p_rc == nullptr || !p_rc->in_use || p_rc->i_rh >= AMP_MAX_REMOTE_HOSTS) {
    AMP_WARNING("AMP    amp_rc_auto_sw_tout() controller not in use");
    return;
  }
  tAMP_RH* p_rh = &amp_cb.rh[p_rc->i_rh];
  if (p_rc->as_run && !p_rc->as_pause) {
    // No channel operates on AMP before the AMP controller side exists.
    bool operating = false;
    for (const tAMP_LLCB& l : amp_cb.llcb)
      if (l.in_use && l.state == LOG_LINK_OPERATIONAL && l.p_pl != nullptr && l.p_pl->i_rh == p_rc->i_rh &&
          l.p_pl->i_rc == amp_get_rc_ind(p_rh, p_rc))
        operating = true;
    // With no operational channel left on this controller the watch ends. The next counted traffic
    // opens a new window.
    if (!operating) {
      p_rc->as_run = FALSE;
      AMP_EVENT("AMP    No auto-switch ready conn. to move AMP -> BR/EDR. Timer is not restarted");
      return;
    }
    // The first nine expiries only advance the ring. as_expiries goes from 0 to 9 over them, so
    // the threshold is first tested at the tenth, and from then on at each expiry while the window
    // lasts.
    if (p_rc->as_expiries < 9) {
      amp_restart_au_timer(p_rh, p_rc);
      return;
    }
    uint32_t sum = 0;
    for (uint32_t c : p_rc->as_cnt) sum += c;
    // Enough traffic keeps the channels on AMP. A threshold of 0 is always met, so then no move
    // back is requested.
    if (sum >= amp_cb.as_thres_amp) {
      amp_restart_au_timer(p_rh, p_rc);
      return;
    }
    for (tAMP_LLCB& l : amp_cb.llcb)
      if (l.in_use && l.state == LOG_LINK_OPERATIONAL && (l.criteria & AMP_AUTOSWITCH_ALLOWED) && l.p_pl != nullptr &&
          l.p_pl->i_rh == p_rc->i_rh)
        amp_chan_move_req(l.lcid);
    p_rc->as_pause_bytes = 0;
    // as_run off and as_pause on together mark the pause. The same timer, now set to 4, ends it in
    // the branch below.
    p_rc->as_run = FALSE;
    p_rc->as_pause = TRUE;
    btu_start_timer(&p_rc->as_timer, AMP_TT_RC_AS, 4);
  } else if (!p_rc->as_run && p_rc->as_pause) {
    // The timer is not started again here; the next bytes on an auto-switch channel open a fresh
    // window.
    p_rc->as_pause = FALSE;
    AMP_EVENT("AMP    Auto-Switch pause expired for AMP Ctrlr 0x%02x. 0x%04x bytes passed in pause.", p_rc->ctrl_id,
              p_rc->as_pause_bytes);
  } else {
    AMP_WARNING("AMP    Unexpectedly simulaneously as_run is %s and as_pause is %s.", p_rc->as_run ? "TRUE" : "FALSE",
                p_rc->as_pause ? "TRUE" : "FALSE");
  }
}

// Returns FALSE without a controller or a power hook, and then changes nothing.
BOOLEAN amp_power_ctrl_func(tAMP_LC* p_lc, BOOLEAN on) {
  if (p_lc == nullptr || amp_cb.p_power_hook == nullptr) return FALSE;
  if (on) {
    p_lc->radio_on = TRUE;
    amp_cb.p_power_hook(p_lc->amp_idx, TRUE);
    // The same interval is used in amp_refresh_power_timer; change both together.
    btu_start_timer(&p_lc->power_timer, AMP_TT_LC, 11);
  } else {
    p_lc->radio_on = FALSE;
    btu_stop_timer(&p_lc->power_timer);
  }
  return TRUE;
}

// Does nothing while the radio is off, so a late call cannot restart the timer that
// amp_power_ctrl_func stopped.
void amp_refresh_power_timer(tAMP_LC* p_lc) {
  if (p_lc == nullptr || !p_lc->radio_on) return;
  AMP_EVENT("AMP    LC lc_id 0x%02x restart power_on timer", p_lc->lc_id);
  btu_start_timer(&p_lc->power_timer, AMP_TT_LC, 11);
}

// Returns a string literal and never null, so the result can go straight into a trace and must not
// be freed.
const char* amp_get_btu_ttype_name(uint16_t type) {
  switch (type) {
    case 86: return "AMP Manager Protocol Remote Host Request Timeout";
    case 87: return "AMP Manager Protocol Remote Controller Timeout";
    case 88: return "AMP Manager Protocol Physical Link Timeout";
    case 89: return "Internal Remote Host Request Timeout";
    case 90: return "Internal Local Controller Timeout";
    case 91: return "Internal Remote Controller Timeout";
    case 92: return "Internal Timeout to Create/Accept/Discon Physical Link";
    case 93: return "Internal Timeout for Physical Link Inactivity (Long/Short/Discon...)";
    case 94: return "Internal Timeout for Logical Link operations (Discon, Phys Link Cr start/compl, Wait Secur...)";
    case 95: return "Internal Timeout for Logical Link operations in Move State (Discon, Move Completion...)";
    case 96: return "Internal Timeout to wait for disconnect of a leg redundant after Move";
    default: return "????_UNKNOWN_BTU_TTYPE";
  }
}
