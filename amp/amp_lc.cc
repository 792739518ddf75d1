// The local AMP controller: its information and ASSOC, read from the
// controller on a peer's request and answered to every peer that waits.
#include <cstring>

#include "amp/amp_int.h"
#include "devmgr/btm_amp.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// The lc_id stays set after a removal, so in_use has to be tested too. Without it a peer could
// still ask about a controller that has gone.
bool lc_known(uint8_t ctrl_id) { return amp_cb.lc.in_use && amp_cb.lc.lc_id == ctrl_id; }

// A later request from the same host replaces its identifier.
void store_req(std::array<tAMP_LC_REQ, AMP_LC_REQ_SLOTS>& slots, uint8_t id, uint16_t i_rh) {
  tAMP_LC_REQ* free_slot = nullptr;
  // An id of 0 marks an empty slot. The scan goes through the whole array before an empty slot is
  // taken, because the host's earlier entry may sit behind a gap. With slots {empty, host 2 id 5}
  // and a new id 6 from host 2, slot 0 is only remembered and slot 1 becomes id 6, so the host
  // gets one answer and not two.
  for (tAMP_LC_REQ& s : slots) {
    if (s.id != 0 && s.i_rh == i_rh) {
      s.id = id;
      return;
    }
    if (s.id == 0 && free_slot == nullptr) free_slot = &s;
  }
  if (free_slot != nullptr) {
    free_slot->id = id;
    free_slot->i_rh = i_rh;
  } else {
    AMP_WARNING_LIMITED("AMP   no slot for a request of host %d", i_rh);
  }
}

// Pointer and length are cleared together, so a second call finds null and does nothing. The
// removal path relies on this, since it can reach here twice.
void free_assoc(tAMP_LC* p_lc) {
  if (p_lc->p_assoc != nullptr) GKI_freebuf(p_lc->p_assoc);
  p_lc->p_assoc = nullptr;
  p_lc->assoc_len = 0;
}

// Declared ahead because AMP_Add_LC calls it, while the body sits further down beside the other
// code that walks the channels.
void offer_new_lc(tAMP_LC* p_lc);

}  // namespace

// Parses into a local record and copies it to p_lc->info only when the whole of it was read and
// the status is 0, so a failed or short event leaves the earlier information untouched. The fields
// read add up to 31 bytes: an event of 30 bytes makes r.ok() false and the function returns FALSE.
BOOLEAN amp_save_static_ctrlr_info(tAMP_LC* p_lc, const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  tAMP_LC_INFO i{};
  i.amp_status = r.u8();
  i.total_bw = r.u32le();
  i.max_guar_bw = r.u32le();
  i.min_latency = r.u32le();
  i.max_pdu_size = r.u32le();
  i.ctrl_type = r.u8();
  i.pal_caps = r.u16le();
  i.max_assoc_len = r.u16le();
  i.max_flush_to = r.u32le();
  i.be_flush_to = r.u32le();
  if (!r.ok() || status != 0) {
    // A short event may not have delivered a meaningful status, so the log shows
    // HCI_ERR_UNSPECIFIED in its place.
    AMP_ERROR("!!! AMP MGR: amp_save_static_ctrlr_info status:%d", r.ok() ? status : HCI_ERR_UNSPECIFIED);
    return FALSE;
  }
  // This is only logged. The record is still stored and the caller still sees success.
  if (i.pal_caps > 1)
    AMP_WARNING("!!! AMP MGR: PAL capability is 0x%04x for device %i, will not use the device", i.pal_caps,
                p_lc->amp_idx);
  p_lc->info = i;
  return TRUE;
}

// Handles both a first arrival and the return of a controller after it was powered on for a
// waiting peer. The block is filled in first; only then are waiting peers answered, a held-back
// ASSOC read sent, a waiting physical link woken and open channels offered the controller, because
// each of those steps reads the block.
BOOLEAN AMP_Add_LC(uint16_t i_lc, const uint8_t* p_params, uint16_t len) {
  if (i_lc != 0 || p_params == nullptr) return FALSE;
  tAMP_LC* p_lc = &amp_cb.lc;
  if (!amp_save_static_ctrlr_info(p_lc, p_params, len)) {
    AMP_ERROR("AMP    AMP_Add_LC() amp_save_static_ctrlr_info() failed for loc ctrl(amp_idx: 0x%02x) - drop it",
              p_lc->amp_idx);
    // With no usable record the controller is taken out of use, and peers already waiting are
    // answered with a failure now rather than when their timer runs out. Both calls return at once
    // if nobody waits.
    p_lc->in_use = FALSE;
    p_lc->state = 0;
    amp_send_loc_amp_info_to_remotes(p_lc, 1);
    amp_send_loc_amp_assoc_to_remotes(p_lc, TRUE);
    if (p_lc->radio_on) amp_power_ctrl_func(p_lc, FALSE);
    return FALSE;
  }
  // A placeholder's record is stored but not marked valid, so a later Get Info request reads it
  // from the controller instead of answering from the stored copy. The flag works once: the next
  // add takes the other branch.
  if (p_lc->placeholder) {
    p_lc->hci_info_valid = FALSE;
    p_lc->placeholder = FALSE;
  } else {
    p_lc->hci_info_valid = TRUE;
  }
  p_lc->in_use = TRUE;
  p_lc->state = 1;
  // There is a single local controller, so its identifiers are fixed. Peers and HCI commands use
  // 1, while the device manager's index i_lc for the same controller is 0.
  p_lc->lc_id = 1;
  p_lc->amp_idx = 1;
  p_lc->power_timer.param = p_lc->info_timer.param = p_lc->assoc_timer.param = reinterpret_cast<uintptr_t>(p_lc);
  // AMP_Remove_LC can leave the physical link block in use but idle when the lc_removed hook
  // returns true. It is released here, before the controller takes a new link.
  if (p_lc->pl.in_use && p_lc->pl.state == AMP_PL_IDLE) amp_deallocate_plcb(&p_lc->pl, TRUE);
  // The counted flag keeps lcs_num right across repeated adds: add, remove, add leaves it at 1,
  // because a removal does not clear the flag.
  if (!p_lc->counted) {
    p_lc->counted = TRUE;
    ++amp_cb.lcs_num;
  }
  L2CA_AmpAddLc(p_lc->amp_idx);
  // An amp_status of 0 is treated throughout as a controller that must be powered on before it can
  // be read. If it still reports 0 with the radio on, the radio is switched off again.
  if (p_lc->radio_on) {
    if (p_lc->info.amp_status == 0) amp_power_ctrl_func(p_lc, FALSE);
    else amp_refresh_power_timer(p_lc);
  }
  AMP_API("AMP    new AMP controller is detected. Its Type is 0x%02x, LC_ID 0x%02x, intern idx 0x%02x",
          p_lc->info.ctrl_type, p_lc->lc_id, i_lc);
  amp_has_change_notify_to_send();
  if (p_lc->hci_info_valid) amp_send_loc_amp_info_to_remotes(p_lc, 0);
  // This is the read that the ASSOC request could not send while amp_status was 0. It uses
  // assoc_read_max, the size the buffer was allocated with, and not info.max_assoc_len, which the
  // record just stored may have raised above that.
  if (p_lc->assoc_pending && p_lc->info.amp_status != 0 && p_lc->hci_info_valid)
    btsnd_hcic_read_local_amp_assoc(p_lc->amp_idx, 0, 0, p_lc->assoc_read_max);
  // A physical link being accepted may have stopped to wait for this controller; the event lets
  // its state machine go on.
  if (p_lc->pl.in_use && p_lc->pl.state == AMP_PL_ACCEPTING && p_lc->pl.substate == AMP_PL_WAIT_ACCEPT_PHYS_L_STAT)
    amp_pl_sm_exec(&p_lc->pl, AMP_PL_LC_READY, nullptr);
  offer_new_lc(p_lc);
  return TRUE;
}

// Completes the read started by a Get Info request. The record is parsed again in full, and
// hci_info_valid is set only on success, so later requests are answered from the stored copy. The
// result is TRUE even when the controller reports an error, since the event was for this
// controller and the waiting peers have been answered.
BOOLEAN amp_hcic_read_local_amp_info_resp(const uint8_t* p_params, uint16_t len, uint8_t amp_idx) {
  tAMP_LC* p_lc = &amp_cb.lc;
  if (!p_lc->in_use || p_lc->amp_idx != amp_idx || p_params == nullptr || len == 0) return FALSE;
  const uint8_t status = p_params[0];
  uint8_t answer = status;
  if (status == 0) {
    if (amp_save_static_ctrlr_info(p_lc, p_params, len)) p_lc->hci_info_valid = TRUE;
    else answer = HCI_ERR_UNSPECIFIED;  // too short to hold the record
  }
  amp_send_loc_amp_info_to_remotes(p_lc, answer);
  return TRUE;
}

// The checks run from cheapest to dearest: malformed request, unknown controller, stored record,
// controller that cannot be powered. Only a request that passes them all is queued for a read or a
// power-on.
void amp_process_rcvd_get_info_request(uint8_t id, uint8_t ctrl_id, uint16_t i_rh, uint16_t total) {
  if (total != 5) {
    amp_send_cmd_reject(id, i_rh);
    return;
  }
  if (!lc_known(ctrl_id)) {
    AMP_WARNING_LIMITED("AMP   received Get Info request for unknown LC_ID 0x%02x - ignore it", ctrl_id);
    amp_send_get_info_response(id, ctrl_id, 1, nullptr, i_rh);
    return;
  }
  tAMP_LC* p_lc = &amp_cb.lc;
  if (p_lc->hci_info_valid) {
    amp_send_get_info_response(id, ctrl_id, 0, &p_lc->info, i_rh);
    amp_refresh_power_timer(p_lc);
    return;
  }
  // With amp_status 0 and no power hook nothing can bring the controller up, so the peer is
  // refused now instead of waiting for the timeout.
  if (p_lc->info.amp_status == 0 && amp_cb.p_power_hook == nullptr) {
    amp_send_get_info_response(id, ctrl_id, 1, nullptr, i_rh);
    return;
  }
  // The request is stored before info_pending is tested. A peer that asks while a read is running
  // therefore joins it and is answered by the same result, without a second command.
  store_req(p_lc->info_req, id, i_rh);
  if (p_lc->info_pending) return;
  p_lc->info_pending = TRUE;
  if (p_lc->info.amp_status != 0) {
    btsnd_hcic_read_local_amp_info(p_lc->amp_idx);
  } else if (!p_lc->radio_on) {
    // No read is sent on this path. The power-on is expected to bring the controller back through
    // AMP_Add_LC, which answers the waiting peers from the record it is given.
    AMP_EVENT("AMP    amp_process_rcvd_get_info_request() turn LC with lc_id 0x%02x ON", ctrl_id);
    amp_power_ctrl_func(p_lc, TRUE);
  }
  p_lc->info_timer.param = reinterpret_cast<uintptr_t>(p_lc);
  // Bounds the wait for both the read and the power-on: if neither produces an answer,
  // amp_lc_get_tout refuses the queued peers and clears info_pending, so that new requests can
  // start again.
  btu_start_timer(&p_lc->info_timer, AMP_TT_LC, AMP_LC_READ_TOUT);
}

// Unlike the information, the ASSOC is not kept for later: its buffer is freed once the waiting
// peers are answered, so each new round reads it again. Requests arriving during a read share its
// result.
void amp_process_rcvd_get_amp_assoc_request(uint8_t id, uint8_t ctrl_id, uint16_t i_rh, uint16_t total) {
  if (total != 5) {
    amp_send_cmd_reject(id, i_rh);
    return;
  }
  tAMP_LC* p_lc = &amp_cb.lc;
  if (!lc_known(ctrl_id)) {
    AMP_WARNING_LIMITED("AMP   get AMP ASSOC request is received for controller with unknown ID %d - ignore it",
                        ctrl_id);
    amp_send_get_assoc_response(id, ctrl_id, 1, nullptr, 0, i_rh);
    return;
  }
  if (p_lc->info.amp_status == 0 && amp_cb.p_power_hook == nullptr) {
    amp_send_get_assoc_response(id, ctrl_id, 1, nullptr, 0, i_rh);
    return;
  }
  store_req(p_lc->assoc_req, id, i_rh);
  if (p_lc->assoc_pending) return;
  if (p_lc->p_assoc != nullptr) {
    AMP_WARNING("!!! AMP MGR: AMP ASSOC for local ctrlr was not released");
    free_assoc(p_lc);
  }
  uint16_t max = p_lc->info.max_assoc_len;
  // Until the record is valid its max_assoc_len cannot be used, so the limit comes from what fits
  // in the requesting host's MTU. An MTU of 672 gives 666. An MTU of 6 or less, or a host index
  // out of range, gives 0, which ends in the refusal below. The value stored in info is
  // provisional and is replaced when a record is next saved.
  if (!p_lc->hci_info_valid) {
    const uint16_t mtu = i_rh < AMP_MAX_REMOTE_HOSTS ? amp_cb.rh[i_rh].mtu : 0;
    max = mtu > 6 ? static_cast<uint16_t>(mtu - 6) : 0;
    p_lc->info.max_assoc_len = max;
  }
  p_lc->p_assoc = max != 0 ? static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + max))) : nullptr;
  if (p_lc->p_assoc == nullptr) {
    AMP_ERROR("!!! AMP MGR: no memory to allocate for local ctrlr AMP ASSOC");
    // assoc_pending is not set yet, so amp_send_loc_amp_assoc_to_remotes would return without
    // doing anything. The slots are answered and cleared here instead.
    for (tAMP_LC_REQ& s : p_lc->assoc_req) {
      if (s.id != 0) amp_send_get_assoc_response(s.id, p_lc->lc_id, 1, nullptr, 0, s.i_rh);
      s = tAMP_LC_REQ{};
    }
    return;
  }
  p_lc->p_assoc->offset = 0;
  p_lc->p_assoc->len = 0;
  p_lc->assoc_len = 0;
  // Kept for the whole read: it is the buffer's capacity, and each fragment is checked against it
  // even if info changes in between.
  p_lc->assoc_read_max = max;
  p_lc->assoc_pending = TRUE;
  if (p_lc->info.amp_status != 0) {
    btsnd_hcic_read_local_amp_assoc(p_lc->amp_idx, 0, 0, max);
  } else if (!p_lc->radio_on) {
    amp_power_ctrl_func(p_lc, TRUE);
  }
  p_lc->assoc_timer.param = reinterpret_cast<uintptr_t>(p_lc);
  btu_start_timer(&p_lc->assoc_timer, AMP_TT_LC, AMP_LC_READ_TOUT);
}

// Collects the ASSOC piece by piece. The remaining count in each event includes the piece it
// carries. For 600 bytes in pieces of 248, the events say 600, 352 and 104: the first two ask for
// more from offsets 248 and 496, and the third, where piece and remainder are both 104, completes
// it.
BOOLEAN amp_hcic_read_local_amp_assoc_resp(const uint8_t* p_params, uint8_t amp_idx, uint16_t len) {
  tAMP_LC* p_lc = &amp_cb.lc;
  if (!p_lc->in_use || p_lc->amp_idx != amp_idx) {
    AMP_ERROR("AMP amp_hcic_read_local_amp_assoc_resp() can't find controller 0x%04x", amp_idx);
    return FALSE;
  }
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  const uint8_t status = r.u8();
  const uint8_t handle = r.u8();
  const uint16_t remaining = r.u16le();
  if (!r.ok()) return FALSE;
  // Handle 0 is the read made for peers. Any other handle is a read made for a physical link,
  // which collects its own copy. The four header bytes were read successfully, so len - 4 cannot
  // wrap.
  if (handle != 0) {
    const uint16_t frag = static_cast<uint16_t>(len - 4);
    return amp_pl_local_assoc_frag(handle, status, remaining, p_params + 4, frag);
  }
  // A response that arrives after the timeout finds the buffer already freed and is dropped here.
  if (!p_lc->assoc_pending || p_lc->p_assoc == nullptr) return FALSE;
  if (status != 0) {
    AMP_ERROR("AMP amp_hcic_read_local_amp_assoc_resp() Controller 0x%04x returns HCI status 0x%04x", amp_idx, status);
    amp_send_loc_amp_assoc_to_remotes(p_lc, TRUE);
    return TRUE;
  }
  const uint16_t frag = static_cast<uint16_t>(len - 4);
  // Both tests must come before the copy. The first keeps the piece inside the buffer, and its sum
  // is computed as int, so it cannot wrap at 65535. The second rejects a piece larger than what
  // the controller says is left.
  if (p_lc->assoc_len + frag > p_lc->assoc_read_max || frag > remaining) {
    AMP_ERROR("!!! AMP MGR: AMP ASSOC reading fails for controller %i.", amp_idx);
    AMP_ERROR("!!! AMP MGR: the size of ASSOC is bigger than declared %i.", p_lc->assoc_read_max);
    p_lc->assoc_len = 0;
    amp_send_loc_amp_assoc_to_remotes(p_lc, TRUE);
    return TRUE;
  }
  r.bytes(bt_hdr_data(p_lc->p_assoc) + p_lc->assoc_len, frag);
  p_lc->assoc_len = static_cast<uint16_t>(p_lc->assoc_len + frag);
  if (frag < remaining) {
    btsnd_hcic_read_local_amp_assoc(p_lc->amp_idx, 0, p_lc->assoc_len, p_lc->assoc_read_max);
    return TRUE;
  }
  amp_send_loc_amp_assoc_to_remotes(p_lc, FALSE);
  return TRUE;
}

// Answers and empties every slot, then ends the round. With no round pending it does nothing,
// which lets the add, removal and timeout paths call it freely. Any nonzero status reaches the
// peer as 1.
void amp_send_loc_amp_info_to_remotes(tAMP_LC* p_lc, uint8_t status) {
  if (!p_lc->info_pending) return;
  for (tAMP_LC_REQ& s : p_lc->info_req) {
    if (s.id != 0) amp_send_get_info_response(s.id, p_lc->lc_id, status != 0 ? 1 : 0, &p_lc->info, s.i_rh);
    s = tAMP_LC_REQ{};
  }
  p_lc->info_pending = FALSE;
  btu_stop_timer(&p_lc->info_timer);
  amp_refresh_power_timer(p_lc);
}

void amp_send_loc_amp_assoc_to_remotes(tAMP_LC* p_lc, BOOLEAN failed) {
  if (!p_lc->assoc_pending) return;
  const uint8_t* p_assoc = p_lc->p_assoc != nullptr ? bt_hdr_data(p_lc->p_assoc) : nullptr;
  for (tAMP_LC_REQ& s : p_lc->assoc_req) {
    if (s.id != 0) {
      amp_send_get_assoc_response(s.id, p_lc->lc_id, failed ? 1 : 0, failed ? nullptr : p_assoc,
                                  failed ? 0 : p_lc->assoc_len, s.i_rh);
    }
    s = tAMP_LC_REQ{};
  }
  // All the responses are given a pointer into the same buffer, so it can be freed only after the
  // last slot has been answered.
  free_assoc(p_lc);
  p_lc->assoc_pending = FALSE;
  btu_stop_timer(&p_lc->assoc_timer);
  amp_refresh_power_timer(p_lc);
}

// Ends a wait by refusing all its peers. A late information response is still stored and serves
// the next request, while a late ASSOC fragment is discarded.
void amp_lc_get_tout(tAMP_LC* p_lc, uint8_t kind) {
  switch (kind) {
    case AMP_LC_TOUT_INFO:
      AMP_WARNING("AMP   HCI Read Local AMP Info timed out for Controller with ID = 0x%02x", p_lc->lc_id);
      amp_send_loc_amp_info_to_remotes(p_lc, 1);
      break;
    case AMP_LC_TOUT_ASSOC:
      AMP_WARNING("AMP   HCI Read Local AMP ASSOC timed out for Controller with ID = 0x%02x", p_lc->lc_id);
      amp_send_loc_amp_assoc_to_remotes(p_lc, TRUE);
      break;
    default:
      break;
  }
}

// Empty until someone fills it in, so lc_removed is tested for null before it is called.
tAMP_PL_LC_HOOKS amp_pl_lc_hooks{};

namespace {

// Every channel on the controller's link, or moving to it, is told the peer
// is gone (no acknowledgement owed), and the link released.
void drop_link_channels(tAMP_LC* p_lc, const char* why) {
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || (l.p_pl != &p_lc->pl && l.p_pl_move != &p_lc->pl)) continue;
    AMP_API("%s  Disconnect Indicating for CID: 0x%04x", why, l.lcid);
    // These flags are set before the event because the state machine acts on them while handling
    // it.
    l.disc_ind_owed = TRUE;
    l.ack_needed = FALSE;
    amp_ll_sm_exec(&l, PEER_DISC_IND, nullptr);
    // The handler may have released the channel, so the block is checked again before it is
    // touched. A channel that survives must lose its pointers, as the link block is wiped after
    // the loop.
    if (l.in_use) {
      if (l.p_pl == &p_lc->pl) l.p_pl = nullptr;
      if (l.p_pl_move == &p_lc->pl) l.p_pl_move = nullptr;
    }
  }
  p_lc->pl = tAMP_PL{};
}

// Channels this side opened are offered the controller that just came.
void offer_new_lc(tAMP_LC* p_lc) {
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || !l.initiator) continue;
    // The autoswitch bit is masked out so that only the base choice is compared: AMP_USE_AMP_ONLY
    // with AMP_AUTOSWITCH_ALLOWED still counts as AMP_USE_AMP_ONLY.
    const bool on_bredr = l.state == BR_EDR && (l.criteria & ~AMP_AUTOSWITCH_ALLOWED) != AMP_USE_AMP_NEVER;
    const bool waiting = (l.criteria & ~AMP_AUTOSWITCH_ALLOWED) == AMP_USE_AMP_ONLY && l.state == AMP_LOG_LINK_WAITING &&
                         l.substate == AMP_WAIT_LOCAL_CONTROLLER_ON;
    if (!on_bredr && !waiting) continue;
    // The address is split only for the logs: 00 11 22 33 44 55 becomes 00112233 and 4455, printed
    // together as one number.
    const uint32_t hi = (l.bd_addr[0] << 24) | (l.bd_addr[1] << 16) | (l.bd_addr[2] << 8) | l.bd_addr[3];
    const uint32_t lo = (l.bd_addr[4] << 8) | l.bd_addr[5];
    tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(l.bd_addr);
    if (p_rh == nullptr) {
      AMP_ERROR("Error: AMP_Add_LC()  No RH with BDA: %08x%04x", hi, lo);
      continue;
    }
    tAMP_LC* p_best_lc = nullptr;
    tAMP_RC* p_best_rc = nullptr;
    // A channel is offered the controller only if the best pairing with its peer uses this one;
    // otherwise it stays as it is.
    if (!amp_find_best_amp_ctrlr_pair(p_rh, 0, &p_best_lc, &p_best_rc) || p_best_lc != p_lc) continue;
    tAMP_TOPOLOGY t{0, amp_get_rh_ind(p_rh), amp_get_rc_ind(p_rh, p_best_rc)};
    if (waiting) {
      AMP_API("AMP_Add_LC()  send AMP request for Info/ASSOC to BDA: %08x%04x for CID:0x%04x", hi, lo, l.lcid);
      amp_ll_sm_exec(&l, UL__SEND_AMP_INFO_ASSOC_REQ, &t);
    } else {
      AMP_API("AMP_Add_LC()  try to move BDA: %08x%04x CID:0x%04x to AMP", hi, lo, l.lcid);
      amp_ll_sm_exec(&l, UL__TRY_TO_MOVE_TO_AMP, nullptr);
    }
  }
}

void reset_complete_from_btm(uint16_t i_lc) { AMP_DeviceResetComplete(i_lc); }

// The logical-link events reach the channels through the device manager.
void ll_complete(const uint8_t* p, uint16_t len, uint8_t id) { amp_hcic_logical_link_complete(p, len, id); }
void ll_disc_complete(const uint8_t* p, uint16_t len, uint8_t id) {
  amp_hcic_disconnect_logical_link_complete(p, len, id);
}
void ll_fs_complete(const uint8_t* p, uint16_t len, uint8_t id) { amp_hcic_flow_spec_modify_complete(p, len, id); }
// This handler takes the controller id first, unlike the other completion handlers, hence the
// changed order. As in the other wrappers, the BOOLEAN result is dropped.
void ll_cancel_complete(const uint8_t* p, uint16_t len, uint8_t id) { amp_hcic_cancel_logical_link_complete(id, p, len); }
void ll_create_status(uint8_t id, uint8_t st) { amp_hcic_create_logical_link_status(id, st); }
void ll_accept_status(uint8_t id, uint8_t st) { amp_hcic_accept_logical_link_status(id, st); }
void ll_disc_status(uint8_t id, uint8_t st) { amp_hcic_disconnect_logical_link_status(id, st); }
void ll_fs_status(uint8_t id, uint8_t st) { amp_hcic_flow_spec_modif_status(id, st); }

// The physical-link events are routed by the dispatch itself.
constexpr tBTM_AMP_MGR_IF make_btm_if() {
  // Value initialisation leaves any hook not assigned below as null.
  tBTM_AMP_MGR_IF i{};
  i.add_lc = AMP_Add_LC;
  i.remove_lc = AMP_Remove_LC;
  i.reset_complete = reset_complete_from_btm;
  i.read_local_amp_info_resp = amp_hcic_read_local_amp_info_resp;
  i.read_local_amp_assoc_resp = amp_hcic_read_local_amp_assoc_resp;
  i.logical_link_complete = ll_complete;
  i.disconnect_logical_link_complete = ll_disc_complete;
  i.flow_spec_modify_complete = ll_fs_complete;
  i.cancel_logical_link_complete = ll_cancel_complete;
  i.create_logical_link_status = ll_create_status;
  i.accept_logical_link_status = ll_accept_status;
  i.disconnect_logical_link_status = ll_disc_status;
  i.flow_spec_modif_status = ll_fs_status;
  return i;
}
const tBTM_AMP_MGR_IF kBtmIf = make_btm_if();

}  // namespace

// The table's address is handed over, which is why kBtmIf has static storage and is never changed.
void amp_lc_register_with_btm() { btm_amp_register_mgr(&kBtmIf); }

// Settles the physical link first, then marks the controller unused, then refuses the waiting
// peers, and tells the other hosts about the change last. lcs_num and counted are left alone, so a
// later add does not count the controller twice.
BOOLEAN AMP_Remove_LC(uint16_t i_lc) {
  if (i_lc != 0) {
    AMP_ERROR("in AMP_Remove_LC() i_lc = 0x%04x", i_lc);
    return FALSE;
  }
  tAMP_LC* p_lc = &amp_cb.lc;
  AMP_API("AMP   AMP controller with LC_ID 0x%02x is removed", p_lc->lc_id);
  free_assoc(p_lc);
  const BOOLEAN was_in_use = p_lc->in_use;
  // The hook's result decides what happens to the link. True keeps the block, marked idle, for
  // AMP_Add_LC to release later; false means no channel used it and it is wiped at once. With no
  // hook, the channels are disconnected here.
  if (p_lc->state == AMP_LC_IN_USE && p_lc->pl.in_use && p_lc->pl.state != AMP_PL_IDLE) {
    if (amp_pl_lc_hooks.lc_removed != nullptr && amp_pl_lc_hooks.lc_removed(p_lc)) {
      p_lc->pl.state = AMP_PL_IDLE;
    } else if (amp_pl_lc_hooks.lc_removed != nullptr) {
      AMP_API("AMP   PhL 0x%02x had no active logical links - clean PhL memory", p_lc->pl.handle);
      p_lc->pl = tAMP_PL{};
    } else {
      // Without the link's own teardown no channel may keep pointing at it.
      drop_link_channels(p_lc, "AMP_Remove_LC()");
    }
  }
  if (amp_cb.lcs_num != 0) p_lc->info.amp_status = 0;
  p_lc->in_use = FALSE;
  if (was_in_use) p_lc->state = 0;
  // Nothing more will arrive for these reads, so their peers are refused now. Each call also stops
  // its timer.
  amp_send_loc_amp_info_to_remotes(p_lc, 1);
  amp_send_loc_amp_assoc_to_remotes(p_lc, TRUE);
  if (p_lc->radio_on) amp_power_ctrl_func(p_lc, FALSE);
  amp_has_change_notify_to_send();
  return TRUE;
}

// After a reset the controller has forgotten its links, so the channels are disconnected here
// without any command being sent to it. If the state is not AMP_LC_IN_USE there is no link to
// settle and only in_use is cleared.
void AMP_DeviceResetComplete(uint16_t i_lc) {
  tAMP_LC* p_lc = &amp_cb.lc;
  if (p_lc->state != AMP_LC_IN_USE) {
    AMP_API("AMP   AMP controller had no active physical links - clean memory");
    p_lc->in_use = FALSE;
    return;
  }
  if (p_lc->pl.in_use && p_lc->pl.state != AMP_PL_IDLE) drop_link_channels(p_lc, "AMP_DeviceResetComplete()");
  if (amp_cb.lcs_num != 0) {
    // Index 0 keeps its place in lcs_num and is only marked as needing power. Another index gives
    // its place up, and the test for nonzero above keeps the count from wrapping.
    if (i_lc == 0) {
      p_lc->info.amp_status = 0;
    } else {
      --amp_cb.lcs_num;
      p_lc->counted = FALSE;
    }
  }
  p_lc->in_use = FALSE;
  p_lc->state = 0;
}
