// A2MP on the fixed channel: the message builders, the receive parser and
// its checks, the identifiers and request timers, and the answers this host
// gives from its local controller table.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>

#include "amp/amp_int.h"
#include "devmgr/btm_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"

namespace {

// The HCI ACL pool, whose answer share L2CAP bounds.
constexpr uint8_t kAnswerPool = GKI_POOL_ID_3;

// Printed as %08x%04x, the two parts join into the whole address: 00:11:22:33:44:55 gives
// 0x00112233 and 0x4455, so 001122334455 in the log.
uint32_t hi(const BD_ADDR a) { return (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]; }
uint32_t lo(const BD_ADDR a) { return (a[4] << 8) | a[5]; }

// One counter per host numbers all requests to it. It runs 1 to 255 and then back to 1, leaving
// out 0, because a stored identifier of 0 (disc_id, chng_id, info_id, assoc_id) means that no
// request is waiting for an answer.
uint8_t next_id(tAMP_RH* p_rh) {
  p_rh->msg_id = static_cast<uint8_t>(p_rh->msg_id == 255 ? 1 : p_rh->msg_id + 1);
  return p_rh->msg_id;
}

// A buffer for one message of n data bytes; answers come from the bounded
// share L2CAP keeps for answers to peers.
BT_HDR* msg_buf(uint16_t n, bool answer) {
  // The space before the message, A2MP_BUF_OFFSET bytes, is part of the size, so the lower layer's
  // room does not eat into the data.
  const uint16_t need = static_cast<uint16_t>(BT_HDR_SIZE + A2MP_BUF_OFFSET + A2MP_HDR_LEN + n);
  BT_HDR* p = nullptr;
  if (answer) {
    // An answer has to fit one buffer of the fixed pool. One that is too long is not allocated at
    // all and is counted as dropped, just like one refused because the share is used up.
    if (GKI_get_pool_bufsize(kAnswerPool) >= need) p = L2CA_AllocAnswerBuf(kAnswerPool);
    if (p == nullptr) L2CA_CountDroppedAnswer("A2MP answer");
  } else {
    p = static_cast<BT_HDR*>(GKI_getbuf(need));
  }
  if (p == nullptr) return nullptr;
  p->event = 0;
  p->offset = A2MP_BUF_OFFSET;
  // The length is final before a byte is written: writer() takes both its bound and the length
  // field from it, so a builder must write exactly the n bytes it asked for.
  p->len = static_cast<uint16_t>(A2MP_HDR_LEN + n);
  p->layer_specific = 0;
  return p;
}

// Writes the four header bytes and returns the writer placed at the data. The length field leaves
// the header out: a Command Reject with 2 data bytes has p->len 6 and carries 2.
hvp::ByteWriter writer(BT_HDR* p, uint8_t code, uint8_t id) {
  hvp::ByteWriter w(bt_hdr_data(p), p->len);
  w.u8(code);
  w.u8(id);
  w.u16le(static_cast<uint16_t>(p->len - A2MP_HDR_LEN));
  return w;
}

std::atomic<tAMP_TRACE_GATE> g_trace_gate{nullptr};
void trace_gate(BT_HDR* p, uint8_t is_recv, const BD_ADDR bd_addr) {
  // The pointer is loaded once into a local, so a gate cleared between the test and the call can't
  // lead to a call through null. Relaxed order is enough for a lone pointer that publishes no
  // other data.
  if (tAMP_TRACE_GATE g = g_trace_gate.load(std::memory_order_relaxed)) g(p, is_recv, bd_addr);
}

// The common last steps of every builder.
BOOLEAN send_msg(const BD_ADDR bd_addr, BT_HDR* p, uint8_t code) {
  if (amp_find_p_rh_by_bd_addr(bd_addr) == nullptr) {
    AMP_WARNING("AMP    Host with BDA: %08x%04x is not in use. Can't send the message", hi(bd_addr), lo(bd_addr));
    GKI_freebuf(p);
    return FALSE;
  }
  trace_gate(p, FALSE, bd_addr);
  if (!L2CA_SendFixedChnlData(AMP_MGR_CID, bd_addr, p)) {
    AMP_WARNING("AMP    failed to pass msg:0x%0x to L2CAP", code);
    GKI_freebuf(p);
    return FALSE;
  }
  return TRUE;
}

// Gives null for an index out of range and for a slot that is not in use, so the builders that
// start here need no further check of i_rh.
tAMP_RH* rh_at(uint16_t i_rh) { return i_rh < AMP_MAX_REMOTE_HOSTS && amp_cb.rh[i_rh].in_use ? &amp_cb.rh[i_rh] : nullptr; }

// Writes this host's controller list into at most room bytes; returns its length.
uint16_t write_ctrlr_list(hvp::ByteWriter& w, uint16_t room) {
  // Entries are three bytes and are written whole or not at all. The first is the fixed 0, 0, 1
  // that amp_num_entries_in_ctrlr_list() also demands from a peer; the local controller follows if
  // there is one and room is at least 6. A room of 5 yields 3 bytes.
  if (room < 3) return 0;
  w.u8(0);
  w.u8(0);
  w.u8(1);
  uint16_t n = 3;
  if (amp_cb.lcs_num > AMP_MAX_LOCAL_CTRLS)
    AMP_WARNING("!!! AMP MGR: cur_num_lcl_ctrlrs became %i but AMP_MAX_LOCAL_CTRLS is %i", amp_cb.lcs_num,
                AMP_MAX_LOCAL_CTRLS);
  if (amp_cb.lcs_num != 0 && room > 3 && room - 3 >= 3) {
    w.u8(amp_cb.lc.lc_id);
    w.u8(amp_cb.lc.info.ctrl_type);
    w.u8(amp_cb.lc.info.amp_status);
    n = 6;
  }
  return n;
}

// Must agree with write_ctrlr_list(), as buffers are sized from this before the list is written.
// There is a single local controller record, so the result is 3 or 6 however large lcs_num is.
uint16_t ctrlr_list_len() { return amp_cb.lcs_num != 0 ? 6 : 3; }

BOOLEAN send_command_reject(uint8_t id, uint16_t i_rh) {
  tAMP_RH* p_rh = rh_at(i_rh);
  if (p_rh == nullptr) return FALSE;
  BT_HDR* p = msg_buf(2, true);
  if (p == nullptr) return FALSE;
  hvp::ByteWriter w = writer(p, A2MP_CMD_REJECT, id);
  w.u16le(0);
  return send_msg(p_rh->bd_addr, p, A2MP_CMD_REJECT);
}

BOOLEAN send_discov_response(uint8_t id, uint16_t peer_mtu, const BD_ADDR bd_addr) {
  // The answer must suit both sides, so the smaller MTU bounds it. The peer's value has passed
  // discover_req_ok() and is at least A2MP_MTU, which keeps the subtraction below from wrapping as
  // long as the local MTU is no smaller than the fixed part.
  const uint16_t mtu = std::min<uint16_t>(peer_mtu, amp_cb.a2mp_mtu);
  // MTU, one mask word, then the whole entries that fit.
  uint16_t list_room = static_cast<uint16_t>(mtu - A2MP_HDR_LEN - 4);
  // Rounds the room down to whole entries: 7 bytes of room become 7 - 7 % 3 = 6, which is two
  // entries. The list is cut to that if it is longer.
  uint16_t list_len = std::min<uint16_t>(ctrlr_list_len(), static_cast<uint16_t>(list_room - list_room % 3));
  BT_HDR* p = msg_buf(static_cast<uint16_t>(4 + list_len), true);
  if (p == nullptr) return FALSE;
  hvp::ByteWriter w = writer(p, A2MP_DISCOVER_RSP, id);
  // The peer is told this host's own MTU, not the smaller one used to size this answer.
  w.u16le(amp_cb.a2mp_mtu);
  w.u16le(amp_cb.ext_feat);
  write_ctrlr_list(w, list_len);
  return send_msg(bd_addr, p, A2MP_DISCOVER_RSP);
}

// Serves messages whose data is a few single bytes. An empty list gives a bare header, as the
// Change Response needs; the answer flag picks the buffer source in msg_buf().
BOOLEAN send_simple(uint16_t i_rh, uint8_t code, uint8_t id, std::initializer_list<uint8_t> bytes, bool answer) {
  tAMP_RH* p_rh = rh_at(i_rh);
  if (p_rh == nullptr) return FALSE;
  BT_HDR* p = msg_buf(static_cast<uint16_t>(bytes.size()), answer);
  if (p == nullptr) return FALSE;
  hvp::ByteWriter w = writer(p, code, id);
  for (uint8_t b : bytes) w.u8(b);
  return send_msg(p_rh->bd_addr, p, code);
}

BOOLEAN send_get_info_response(uint8_t id, uint8_t ctrl_id, uint8_t status, const tAMP_LC_INFO* p_info, uint16_t i_rh) {
  tAMP_RH* p_rh = rh_at(i_rh);
  if (p_rh == nullptr) return FALSE;
  // The size is the same for success and failure: 1 + 1 + 3 * 4 + 2 * 2 = 18 bytes, the length
  // save_get_info_response() requires from a peer.
  BT_HDR* p = msg_buf(18, true);
  if (p == nullptr) return FALSE;
  hvp::ByteWriter w = writer(p, A2MP_GET_INFO_RSP, id);
  const tAMP_LC_INFO none{};
  // With a status other than 0 the fields go out as zeros, even if the caller passed information.
  const tAMP_LC_INFO& i = status == 0 && p_info != nullptr ? *p_info : none;
  w.u8(ctrl_id);
  w.u8(status);
  w.u32le(i.total_bw);
  w.u32le(i.max_guar_bw);
  w.u32le(i.min_latency);
  w.u16le(i.pal_caps);
  w.u16le(i.max_assoc_len);
  return send_msg(p_rh->bd_addr, p, A2MP_GET_INFO_RSP);
}

// --- received messages -------------------------------------------------------------

// Discover Request checks: length, MTU, the mask words' chaining.
bool discover_req_ok(const tAMP_RH& rh, hvp::ByteReader r, uint16_t len, uint16_t* p_mtu, uint16_t* p_mask) {
  // The shortest request is the MTU and one mask word, 4 bytes. What follows the MTU is made of
  // 16-bit words, so an odd length can't be right.
  if (len == 0 || len < 4 || (len & 1) != 0) return false;
  *p_mtu = r.u16le();
  if (*p_mtu < A2MP_MTU) return false;
  // Once discovery with this host is done, a repeated request may not change the MTU it gave
  // earlier.
  if (rh.state == AMP_RH_DISC_DONE && *p_mtu != rh.mtu) return false;
  const uint16_t words = static_cast<uint16_t>((len - 2) / 2);
  for (uint16_t i = 0; i < words; ++i) {
    const uint16_t m = r.u16le();
    if (i == 0) *p_mask = m;
    const bool last = i + 1 == words;
    // Bit 0x8000 announces another word, so it must be set on each word but the last and clear on
    // the last. 0x8001, 0x0000 passes; 0x0001, 0x0000 fails at the first word. Just the first word
    // is handed back.
    if (last == ((m & 0x8000) != 0)) return false;
  }
  return r.ok();
}

// A peer controller from its list entry (id, type, status) takes the host's first free slot, if any.
void add_rc(tAMP_RH* p_rh, uint16_t i_rh, const uint8_t* ent) {
  for (tAMP_RC& rc : p_rh->rc) {
    if (rc.in_use) continue;
    // The slot is reset before it is filled, so no request identifier, state or ASSOC pointer of
    // an earlier controller carries over. Whatever that pointer owned must have been freed before.
    rc = tAMP_RC{};
    rc.in_use = TRUE;
    rc.ctrl_id = ent[0];
    rc.ctrl_type = ent[1];
    rc.ctrl_status = ent[2];
    rc.i_rh = i_rh;
    // The timers carry the slot's address, so a controller must stay in its slot while one of them
    // may run.
    rc.info_timer.param = rc.assoc_timer.param = rc.as_timer.param = reinterpret_cast<uintptr_t>(&rc);
    p_rh->rcs_num++;
    return;
  }
}

void process_discover_request(tAMP_RH* p_rh, uint8_t id, hvp::ByteReader r, uint16_t len) {
  // The reader is passed by value to the checks, so they parse a copy and leave this one at the
  // start of the data.
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  uint16_t mtu = 0, mask = 0;
  if (!discover_req_ok(*p_rh, r, len, &mtu, &mask)) {
    AMP_WARNING_LIMITED("AMP    Discover Request from BDA: %08x%04x fails its checks", hi(p_rh->bd_addr), lo(p_rh->bd_addr));
    send_command_reject(id, i_rh);
    amp_use_br_edr_for_all_on_rh(i_rh);
    return;
  }
  // The MTU is stored before the answer is built from it, and from now on it also limits the
  // messages amp_sig_data_ind() accepts from this host.
  p_rh->mtu = mtu;
  p_rh->ext_feat = mask;
  // This flag makes the host a receiver of Change Notify in amp_has_change_notify_to_send().
  p_rh->discovered = TRUE;
  send_discov_response(id, p_rh->mtu, p_rh->bd_addr);
}

void process_discover_response(tAMP_RH* p_rh, uint8_t id, uint8_t* p_data, uint16_t len) {
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  // Identifier 0 is refused on its own, because disc_id is 0 when no request is open and would
  // otherwise match it.
  if (id == 0 || id != p_rh->disc_id) {
    AMP_WARNING_LIMITED("!!! identifiers in discover request and response are different");
    return;
  }
  // The request ends here, before the data is looked at. A malformed answer therefore closes it
  // too, and a second answer with the same identifier is turned away above.
  btu_stop_timer(&p_rh->disc_timer);
  p_rh->disc_id = 0;
  // Saving: the host's earlier controllers are forgotten.
  p_rh->state = AMP_RH_DISC_DONE;
  for (tAMP_RC& rc : p_rh->rc)
    if (rc.in_use) amp_release_rc(p_rh, &rc);
  bool saved = false;
  hvp::ByteReader r(p_data, len);
  // Seven bytes are the least that can hold the MTU (2), one mask word (2) and the first list
  // entry (3).
  if (len >= 7) {
    const uint16_t mtu = r.u16le();
    // Keeps the MTU and one list entry out of the mask search: with len 10 at most (10 - 5) / 2 =
    // 2 words are read, so the mask can't run into the end of the message.
    const uint16_t max_words = static_cast<uint16_t>((len - 5) / 2);
    uint16_t words = 0;
    uint16_t first = 0;
    bool ended = false;
    while (words < max_words && !ended) {
      const uint16_t m = r.u16le();
      if (words == 0) first = m;
      ++words;
      ended = (m & 0x8000) == 0;
    }
    if (mtu >= A2MP_MTU && ended && r.ok()) {
      // With one mask word and len 10 the list starts at 4 and is 6 bytes long, two entries.
      const uint16_t list_off = static_cast<uint16_t>(2 + 2 * words);
      const uint16_t list_len = static_cast<uint16_t>(len - list_off);
      // This may rewrite the list in place, so entries are read from p_data after it and not
      // through the reader.
      const uint8_t n = amp_num_entries_in_ctrlr_list(p_data + list_off, list_len);
      if (n != 0) {
        p_rh->mtu = mtu;
        p_rh->ext_feat = first;
        // Entry 0 is the fixed first entry and describes no AMP controller, so saving starts at 1.
        // A list holding nothing else leaves saved false, and the host falls back to BR/EDR below.
        for (uint8_t e = 1; e < n && p_rh->rcs_num < AMP_MAX_RC_PER_RH; ++e) {
          const uint8_t* ent = p_data + list_off + 3 * e;
          add_rc(p_rh, i_rh, ent);
        }
        saved = n > 1;
      }
    }
  }
  if (!saved || p_rh->rcs_num == 0) {
    amp_use_br_edr_for_all_on_rh(i_rh);
    return;
  }
  tAMP_LC* p_lc = nullptr;
  tAMP_RC* p_rc = nullptr;
  if (amp_find_best_amp_ctrlr_pair(p_rh, 0, &p_lc, &p_rc)) amp_new_best_pair(p_lc, p_rh, p_rc);
}

// Works in a fixed order: note the best pair, remove what is gone, add or update what is listed,
// then compare the best pair again. A list that fails its checks changes nothing.
void process_change_notify(tAMP_RH* p_rh, uint8_t* p_data, uint16_t len) {
  if (len < 3) {
    AMP_WARNING_LIMITED("AMP    amp_process_change_notify() wrong data size %d - drop the response", len);
    return;
  }
  const uint8_t n = amp_num_entries_in_ctrlr_list(p_data, len);
  if (n == 0) {
    AMP_WARNING_LIMITED("AMP   amp_process_change_notify() Controller list doesn't look right - drop the message");
    return;
  }
  tAMP_LC* lc0 = nullptr;
  tAMP_RC* rc0 = nullptr;
  amp_find_best_amp_ctrlr_pair(p_rh, 0, &lc0, &rc0);
  // The identifier is copied now, because the slot behind rc0 may be released and taken by another
  // controller before the comparison at the end.
  const uint8_t rc0_id = rc0 != nullptr ? rc0->ctrl_id : 0;
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  // Matches on identifier and type together, so a known identifier with a new type counts as one
  // controller gone and another one added. Entries that the list check dropped, or that lie beyond
  // its limit of three, count as not listed.
  auto listed = [&](uint8_t id, uint8_t type) -> const uint8_t* {
    for (uint8_t e = 1; e < n; ++e)
      if (p_data[3 * e] == id && p_data[3 * e + 1] == type) return p_data + 3 * e;
    return nullptr;
  };
  // Removal: slots stay where they are, so channel references stay right.
  for (tAMP_RC& rc : p_rh->rc) {
    if (!rc.in_use || listed(rc.ctrl_id, rc.ctrl_type) != nullptr) continue;
    // The index is taken before the release, since the channels are matched against it afterwards.
    const uint16_t i_rc = amp_get_rc_ind(p_rh, &rc);
    amp_release_rc(p_rh, &rc);
    for (tAMP_LLCB& l : amp_cb.llcb) {
      if (!l.in_use || l.i_rh != i_rh || l.i_rc != i_rc) continue;
      if (l.criteria == AMP_USE_AMP_ONLY) {
        AMP_WARNING("AMP    CID 0x%04x requests AMP only and has to be disconnected", l.lcid);
        // Both values are copied because the channel block is given back before the application's
        // callback runs with them.
        const uint16_t cid = l.lcid;
        const tAMP_RCB* p_rcb = l.p_rcb;
        L2CA_DisconnectReq(cid);
        amp_deallocate_llcb(cid);
        if (p_rcb != nullptr) p_rcb->cb.pAMP_DisconnectInd_Cb(cid, FALSE);
      }
    }
  }
  // Addition and status change.
  for (uint8_t e = 1; e < n; ++e) {
    const uint8_t* ent = p_data + 3 * e;
    // Entries of type 0 are not taken as AMP controllers here.
    if (ent[1] == 0) continue;
    tAMP_RC* found = nullptr;
    for (tAMP_RC& rc : p_rh->rc)
      if (rc.in_use && rc.ctrl_id == ent[0] && rc.ctrl_type == ent[1]) found = &rc;
    if (found == nullptr) {
      add_rc(p_rh, i_rh, ent);
    } else if (found->ctrl_status != ent[2]) {
      found->ctrl_status = ent[2];
      // State 5 marks a controller given up by mark_unusable(). A change to a status other than 0
      // or 2 puts it back to 0, so it can be tried again.
      if (ent[2] != 0 && ent[2] != 2 && found->state == 5) found->state = 0;
    }
  }
  tAMP_LC* lc1 = nullptr;
  tAMP_RC* rc1 = nullptr;
  // Reports the pair if either side differs from before. The null test is needed as well: rc0_id
  // is also 0 when there was no pair, which could equal a real identifier.
  if (amp_find_best_amp_ctrlr_pair(p_rh, 0, &lc1, &rc1) && (lc1 != lc0 || rc1->ctrl_id != rc0_id || rc0 == nullptr))
    amp_new_best_pair(lc1, p_rh, rc1);
}

// Get Info Response: stored only at its full 18 bytes, from a controller
// that asked for it.
bool save_get_info_response(tAMP_RH* p_rh, tAMP_RC* p_rc, hvp::ByteReader r, uint16_t len) {
  if (!p_rc->in_use) {
    AMP_WARNING_LIMITED("!!! AMP MGR: Received Get Amp Info response being not_in_use (the state %d)", p_rc->state);
    return false;
  }
  // The states used here: 1 information requested, 2 information stored, 3 ASSOC requested, 4
  // ASSOC stored, 5 unusable. amp_prep_get_request() sets 1 and 3, and an answer is accepted only
  // in the matching one.
  if (p_rc->state != 1) {
    AMP_WARNING_LIMITED("!!! AMP MGR: Unsolicited Get Info response from i_rh 0x%02x, i_rc 0x%02x in the state 0x%02x",
                        amp_get_rh_ind(p_rh), amp_get_rc_ind(p_rh, p_rc), p_rc->state);
    return false;
  }
  if (len != 18) {
    AMP_WARNING_LIMITED("!!! AMP MGR: Get Info response has %d bytes", len);
    return false;
  }
  const uint8_t id = r.u8();
  const uint8_t status = r.u8();
  bool ok = id == p_rc->ctrl_id;
  // A refusal by the peer leaves before any field is overwritten; the caller then marks the
  // controller unusable.
  if (status != 0) return false;
  p_rc->total_bw = r.u32le();
  p_rc->max_guar_bw = r.u32le();
  p_rc->min_latency = r.u32le();
  p_rc->pal_caps = r.u16le();
  p_rc->max_assoc_len = r.u16le();
  p_rc->info_valid = TRUE;
  p_rc->state = 2;
  // A value above 1 is logged but still accepted.
  if (p_rc->pal_caps > 1)
    AMP_WARNING("!!! AMP MGR: i_rh %d, i_rc %d. PAL capability in Get Info response is 0x%04x.", amp_get_rh_ind(p_rh),
                amp_get_rc_ind(p_rh, p_rc), p_rc->pal_caps);
  return ok;
}

bool save_get_assoc_response(tAMP_RC* p_rc, hvp::ByteReader r, uint16_t len) {
  if (!p_rc->in_use || p_rc->state != 3) {
    AMP_WARNING_LIMITED("!!! AMP MGR: Unsolicited Get Amp ASSOC response in the state %d", p_rc->state);
    return false;
  }
  if (len < 2) return false;  // no room for the controller id and status
  // What follows the identifier and status is the ASSOC. Its size is held against the maximum
  // stored from the Get Info Response, which is why that exchange has to come first.
  const uint16_t alen = static_cast<uint16_t>(len - 2);
  const uint8_t id = r.u8();
  const uint8_t status = r.u8();
  if (alen > p_rc->max_assoc_len) {
    AMP_WARNING_LIMITED("!!! AMP MGR: AMP ASSOC size: received %04d, Get Info Rsp gives MAX %04x", alen, p_rc->max_assoc_len);
    return false;
  }
  if (id != p_rc->ctrl_id || status != 0) return false;
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + alen + 1)));
  if (p == nullptr) {
    AMP_WARNING("!!! AMP MGR: Can't save acceptor AMP ASSOC for remote controller");
    return false;
  }
  // The old ASSOC is freed after the new buffer is in hand, so a failed allocation leaves the
  // stored one intact. The slot owns the buffer from here on.
  if (p_rc->p_assoc != nullptr) GKI_freebuf(p_rc->p_assoc);
  p->offset = 0;
  p->len = alen;
  r.bytes(bt_hdr_data(p), alen);
  p_rc->p_assoc = p;
  p_rc->assoc_len = alen;
  p_rc->state = 4;
  return true;
}

void mark_unusable(tAMP_RH* p_rh, tAMP_RC* p_rc) {
  // The state is set before the fallback runs, so code called from there already sees this
  // controller as given up.
  p_rc->state = 5;
  amp_use_br_edr_for_all_on_rh_rc(amp_get_rh_ind(p_rh), amp_get_rc_ind(p_rh, p_rc));
}

void rcvd_get_info_request(tAMP_RH* p_rh, uint8_t id, hvp::ByteReader r, uint16_t total) {
  // Five is the header's four bytes plus the controller identifier. Another size is just logged
  // here, and the real total goes along to the handler.
  if (total != 5) {
    AMP_WARNING_LIMITED("AMP   From BDA: %08x%04x rcvd Get Info request with the size 0x%04x (expected 0x%04x)",
                        hi(p_rh->bd_addr), lo(p_rh->bd_addr), total, 5);
  }
  amp_process_rcvd_get_info_request(id, r.u8(), amp_get_rh_ind(p_rh), total);
}

void rcvd_get_assoc_request(tAMP_RH* p_rh, uint8_t id, hvp::ByteReader r, uint16_t total) {
  // Handled like the Get Info Request: a size other than 5 is logged and the total is passed on.
  if (total != 5) {
    AMP_WARNING_LIMITED("AMP   From BDA: %08x%04x rcvd Get ASSOC request with the size 0x%04x (expected 0x%04x)",
                        hi(p_rh->bd_addr), lo(p_rh->bd_addr), total, 5);
  }
  amp_process_rcvd_get_amp_assoc_request(id, r.u8(), amp_get_rh_ind(p_rh), total);
}

void rcvd_cmd_reject(tAMP_RH* p_rh, uint8_t id) {
  AMP_EVENT("AMP  AMP_CMD_REJECT is received");
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  // The identifier is compared with the requests that may be open to this host: discovery, change
  // notify, information, ASSOC and physical link. The result decides about the log line alone;
  // identifiers and timers stay as they are.
  const bool known = id != 0 && (id == p_rh->disc_id || id == p_rh->chng_id ||
                                 amp_match_get_info_msg_id(i_rh, id) != AMP_INVALID_IND ||
                                 amp_match_get_amp_assoc_msg_id(i_rh, id) != AMP_INVALID_IND ||
                                 (amp_cb.lc.pl.i_rh == i_rh && (id == amp_cb.lc.pl.create_id || id == amp_cb.lc.pl.disc_id)));
  if (!known) AMP_WARNING_LIMITED("AMP  Rcvd Command Reject for illegal AMP command 0x%02x", id);
}

}  // namespace

// Checks a received list, compacts it in place and returns how many entries to use, the fixed
// first one included. 0 means the whole list must be ignored. Callers must read the entries after
// this call, as their order may have changed.
uint8_t amp_num_entries_in_ctrlr_list(uint8_t* p_list, uint16_t len) {
  if (len % 3 != 0 || len == 0) {
    AMP_WARNING_LIMITED("AMP    wrong data size 0x%02x. It has to be multiple of 0x%02x", len, 3);
    return 0;
  }
  uint16_t n = static_cast<uint16_t>(len / 3);
  if (p_list[0] != 0 || p_list[1] != 0 || p_list[2] != 1) {
    AMP_WARNING_LIMITED("AMP    entry[0] is not right: id 0x%02x / type 0x%02x/ status 0x%02x", p_list[0], p_list[1], p_list[2]);
    return 0;
  }
  // A repeated identifier spoils the whole list, while a bad type or status costs just its own
  // entry. The comparison includes entry 0, so a second identifier 0 fails as well.
  for (uint16_t i = 0; i < n; ++i)
    for (uint16_t j = static_cast<uint16_t>(i + 1); j < n; ++j)
      if (p_list[3 * i] == p_list[3 * j]) {
        AMP_WARNING_LIMITED("AMP    ctrlr ID 0x%02x is found in Controller List more than once", p_list[3 * i]);
        return 0;
      }
  // Going downwards means the last entry, which fills the gap, has already been checked. With
  // entries 0, A, B, C and A invalid, C moves into A's place and the list becomes 0, C, B with n =
  // 3.
  for (int i = n - 1; i >= 1; --i) {
    uint8_t* e = p_list + 3 * i;
    if (e[2] >= 7 || e[1] >= 3) {
      AMP_WARNING_LIMITED("AMP    ctrlr with ctrlr ID 0x%02x has invalid %s", e[0], e[2] >= 7 ? "AMP status" : "type");
      std::memcpy(e, p_list + 3 * (n - 1), 3);
      --n;
    }
  }
  // At most the first entry and two controllers are used.
  if (n > 3) {
    AMP_WARNING_LIMITED("AMP    Too many controllers: 0x%02x, will work with 0x%02x", n, 3);
    return 3;
  }
  return static_cast<uint8_t>(n);
}

// Opens a discovery with the host. A new request replaces the stored identifier of an earlier one,
// so from then on just the latest can be answered.
BOOLEAN amp_send_discov_request(tAMP_RH* p_rh) {
  if (p_rh == nullptr || !p_rh->in_use) return FALSE;
  BT_HDR* p = msg_buf(4, false);
  if (p == nullptr) return FALSE;
  const uint8_t id = next_id(p_rh);
  hvp::ByteWriter w = writer(p, A2MP_DISCOVER_REQ, id);
  w.u16le(amp_cb.a2mp_mtu);
  w.u16le(amp_cb.ext_feat);
  if (!send_msg(p_rh->bd_addr, p, A2MP_DISCOVER_REQ)) return FALSE;
  // The identifier and timer are set after the send has succeeded, so a failed one leaves no
  // request that would wait for an answer.
  p_rh->disc_id = id;
  btu_start_timer(&p_rh->disc_timer, AMP_TT_RH_REQ, A2MP_REQ_TOUT);
  return TRUE;
}

BOOLEAN amp_prep_get_request(tAMP_RH* p_rh, tAMP_RC* p_rc, uint8_t code) {
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  if (i_rh == AMP_INVALID_IND || !p_rh->in_use) {
    AMP_WARNING("AMP amp_prep_get_request() invalid host index");
    return FALSE;
  }
  if (amp_get_rc_ind(p_rh, p_rc) == AMP_INVALID_IND) {
    AMP_WARNING("AMP amp_prep_get_request() invalid remote controller index");
    return FALSE;
  }
  if (code != A2MP_GET_INFO_REQ && code != A2MP_GET_ASSOC_REQ) {
    AMP_WARNING("AMP amp_prep_get_request() rcv unexpected cmd 0x%02x", code);
    return FALSE;
  }
  // Information and ASSOC requests have separate identifiers and timers, so each has its own open
  // request.
  uint8_t& out_id = code == A2MP_GET_INFO_REQ ? p_rc->info_id : p_rc->assoc_id;
  // With an answer still due, the call succeeds without sending, so several channels can ask for
  // the same controller's data at the cost of one message.
  if (out_id != 0) {
    AMP_EVENT("AMP amp_prep_get_request() Response is expected for Request 0x%02x, do not send it again", code);
    return TRUE;
  }
  if (!p_rc->in_use) return FALSE;
  // The state tells the save functions which answer to accept. If the send fails it stays, but
  // out_id is still 0, so a later call sends the request again.
  p_rc->state = code == A2MP_GET_INFO_REQ ? 1 : 3;
  BT_HDR* p = msg_buf(1, false);
  const uint8_t id = next_id(p_rh);
  bool sent = false;
  if (p != nullptr) {
    hvp::ByteWriter w = writer(p, code, id);
    w.u8(p_rc->ctrl_id);
    sent = send_msg(p_rh->bd_addr, p, code);
  }
  if (!sent) {
    AMP_WARNING("AMP amp_prep_get_request() Failed to send Request 0x%02x to Ctrlr 0x%02x", code, p_rc->ctrl_id);
    return FALSE;
  }
  out_id = id;
  btu_start_timer(code == A2MP_GET_INFO_REQ ? &p_rc->info_timer : &p_rc->assoc_timer, AMP_TT_RC_REQ, A2MP_REQ_TOUT);
  return TRUE;
}

// Tells each host that has sent a valid Discover Request about the current local list. The length
// is the same for all of them and is worked out once.
void amp_has_change_notify_to_send() {
  if (amp_cb.rhs_num == 0) return;
  const uint16_t list_len = ctrlr_list_len();
  for (tAMP_RH& rh : amp_cb.rh) {
    if (!rh.in_use || !rh.discovered) continue;
    BT_HDR* p = msg_buf(list_len, false);
    // Without a buffer the round ends, and the hosts after this one are not notified by this call.
    if (p == nullptr) break;
    const uint8_t id = next_id(&rh);
    hvp::ByteWriter w = writer(p, A2MP_CHANGE_NOTIFY, id);
    write_ctrlr_list(w, list_len);
    if (send_msg(rh.bd_addr, p, A2MP_CHANGE_NOTIFY)) {
      rh.chng_id = id;
      btu_start_timer(&rh.chng_timer, AMP_TT_RH_REQ, A2MP_REQ_TOUT);
    } else {
      AMP_WARNING("AMP   failed to send AMP_CHANGE_NOTIFY");
    }
  }
}

// Passing null switches the gate off.
void AMP_SetTraceGate(tAMP_TRACE_GATE p_gate) { g_trace_gate.store(p_gate, std::memory_order_relaxed); }

// Entry point for received messages. It owns p_buf and frees it on every path, so handlers may use
// pointers into it only during their call and must copy what they keep, as the ASSOC is copied.
void amp_sig_data_ind(const BD_ADDR bd_addr, BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  trace_gate(p_buf, TRUE, bd_addr);
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  const uint8_t code = r.u8();
  const uint8_t id = r.u8();
  const uint16_t len = r.u16le();
  // The length field must name exactly the bytes received.
  if (!r.ok() || r.remaining() != len) {
    AMP_WARNING_LIMITED("AMP  A2MP message from BDA: %08x%04x with length %u carries %u bytes - dropped", hi(bd_addr),
                        lo(bd_addr), len, static_cast<unsigned>(p_buf->len));
    GKI_freebuf(p_buf);
    return;
  }
  const uint16_t total = static_cast<uint16_t>(len + A2MP_HDR_LEN);
  uint8_t* p_data = bt_hdr_data(p_buf) + A2MP_HDR_LEN;
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(bd_addr);
  bool size_checked = true;
  if (p_rh == nullptr) {
    // An unknown host gets a table entry for a Discover Request and for nothing else.
    if (code != A2MP_DISCOVER_REQ) {
      AMP_WARNING_LIMITED("AMP  Rcvd AMP message from unknown BDA: %02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1],
                          bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
      GKI_freebuf(p_buf);
      return;
    }
    const uint16_t i_rh = amp_add_rh(bd_addr);
    if (i_rh == AMP_INVALID_IND) {
      GKI_freebuf(p_buf);
      return;
    }
    p_rh = &amp_cb.rh[i_rh];
    // In this state discover_req_ok() does not compare the MTU with a stored one, as the new host
    // has not given any yet.
    p_rh->state = AMP_RH_DISC_REQ_FIRST;
    // For the same reason the check against the host's MTU is skipped; the local limit still
    // applies.
    size_checked = false;
  }
  if (size_checked && (total > p_rh->mtu || total > A2MP_MTU)) {
    AMP_WARNING_LIMITED("AMP  A2MP message of %u bytes is above the MTU - dropped", total);
    GKI_freebuf(p_buf);
    return;
  }
  // The local MTU bounds every message, also the first Discover Request.
  if (total > A2MP_MTU) {
    GKI_freebuf(p_buf);
    return;
  }
  hvp::ByteReader d(p_data, len);
  const uint16_t i_rh = amp_get_rh_ind(p_rh);
  switch (code) {
    case A2MP_CMD_REJECT:
      rcvd_cmd_reject(p_rh, id);
      break;
    case A2MP_DISCOVER_REQ:
      process_discover_request(p_rh, id, d, len);
      break;
    case A2MP_DISCOVER_RSP:
      process_discover_response(p_rh, id, p_data, len);
      break;
    case A2MP_CHANGE_NOTIFY:
      // The answer goes out before the list is examined, so a notification with a bad list is
      // answered too.
      send_simple(i_rh, A2MP_CHANGE_RSP, id, {}, true);
      process_change_notify(p_rh, p_data, len);
      break;
    case A2MP_CHANGE_RSP:
      // Just the answer to the latest notification stops the timer; 0 is refused because it means
      // that none is open.
      if (id != 0 && id == p_rh->chng_id) {
        btu_stop_timer(&p_rh->chng_timer);
        p_rh->chng_id = 0;
      } else {
        AMP_WARNING_LIMITED("AMP  Change Response identifier 0x%02x is unknown", id);
      }
      break;
    case A2MP_GET_INFO_REQ:
      rcvd_get_info_request(p_rh, id, d, total);
      break;
    case A2MP_GET_INFO_RSP:
    case A2MP_GET_ASSOC_RSP: {
      const bool info = code == A2MP_GET_INFO_RSP;
      // The controller is found by the request identifier it was asked with, not by the controller
      // identifier in the data, which the save functions compare afterwards.
      const uint16_t i_rc = info ? amp_match_get_info_msg_id(i_rh, id) : amp_match_get_amp_assoc_msg_id(i_rh, id);
      if (i_rc == AMP_INVALID_IND) {
        AMP_WARNING_LIMITED(info ? "!!! Get Info response identifier is unknown" : "!!! Get ASSOC response identifier is unknown");
        break;
      }
      tAMP_RC* p_rc = &p_rh->rc[i_rc];
      // Timer and identifier are cleared before the data is checked, so a bad answer also ends the
      // request and amp_prep_get_request() may send a new one.
      btu_stop_timer(info ? &p_rc->info_timer : &p_rc->assoc_timer);
      (info ? p_rc->info_id : p_rc->assoc_id) = 0;
      if (!(info ? save_get_info_response(p_rh, p_rc, d, len) : save_get_assoc_response(p_rc, d, len))) {
        // Any failed save, including a refusal by the peer, gives the controller up. After
        // success, an ASSOC leads to the physical link, and information wakes the channels waiting
        // for it.
        mark_unusable(p_rh, p_rc);
      } else if (!info) {
        amp_start_phys_link_creation(i_rh, i_rc);
      } else {
        // The ASSOC collection for the channels that wait on this controller.
        for (tAMP_LLCB& l : amp_cb.llcb)
          if (l.in_use && l.i_rh == i_rh && l.i_rc == i_rc && l.state == AMP_LOG_LINK_WAITING &&
              l.substate == AMP_WAIT_REMOTE_CONTROLLER_INFO && l.criteria == AMP_USE_AMP_ONLY) {
            tAMP_TOPOLOGY t{0, i_rh, i_rc};
            amp_ll_sm_exec(&l, UL__SEND_AMP_INFO_ASSOC_REQ, &t);
          }
        // And for the channels whose move to it waits for its information.
        for (tAMP_LLCB& l : amp_cb.llcb)
          if (l.in_use && l.i_rh == i_rh && l.i_rc == i_rc && l.state == LOG_LINK_MOVING &&
              l.substate == AMP_MOVE_STATE_GET_INFO)
            amp_ll_sm_exec(&l, UL__TRY_TO_MOVE_TO_AMP, nullptr);
      }
      break;
    }
    case A2MP_GET_ASSOC_REQ:
      rcvd_get_assoc_request(p_rh, id, d, total);
      break;
    case A2MP_CREATE_PL_REQ:
      // The physical link handlers get the message from its header on, with the total size, unlike
      // the handlers above that start at the data.
      amp_rcvd_create_phys_link_request(bt_hdr_data(p_buf), total, i_rh);
      break;
    case A2MP_CREATE_PL_RSP:
      amp_rcvd_create_phys_link_response(bt_hdr_data(p_buf), total, i_rh);
      break;
    case A2MP_DISC_PL_REQ:
      amp_rcvd_disconnect_phys_link_request(bt_hdr_data(p_buf), total, i_rh);
      break;
    case A2MP_DISC_PL_RSP:
      amp_rcvd_disconnect_phys_link_response(bt_hdr_data(p_buf), total, i_rh);
      break;
    default:
      AMP_WARNING_LIMITED("AMP - bad cmd code: 0x%02x", code);
      // An unknown code is answered with a Command Reject under the peer's own identifier.
      send_command_reject(id, i_rh);
      break;
  }
  GKI_freebuf(p_buf);
}

BOOLEAN amp_send_get_info_response(uint8_t id, uint8_t ctrl_id, uint8_t status, const tAMP_LC_INFO* p_info,
                                   uint16_t i_rh) {
  return send_get_info_response(id, ctrl_id, status, p_info, i_rh);
}

BOOLEAN amp_send_get_assoc_response(uint8_t id, uint8_t ctrl_id, uint8_t status, const uint8_t* p_assoc,
                                    uint16_t len, uint16_t i_rh) {
  tAMP_RH* p_rh = rh_at(i_rh);
  if (p_rh == nullptr) return FALSE;
  // Without a successful read there is no ASSOC to send; the answer is then the identifier and the
  // status alone.
  if (status != 0 || p_assoc == nullptr) len = 0;
  // The whole response must fit the peer's MTU; an ASSOC that does not is a failed read.
  const uint16_t mtu = p_rh->mtu != 0 ? std::min<uint16_t>(p_rh->mtu, amp_cb.a2mp_mtu) : amp_cb.a2mp_mtu;
  // With an MTU of 100, 94 bytes still fit (4 + 2 + 94). At 95 the peer gets status 1 and no
  // ASSOC, rather than a part of it.
  if (A2MP_HDR_LEN + 2 + len > mtu) {
    status = 1;
    len = 0;
  }
  BT_HDR* p = msg_buf(static_cast<uint16_t>(2 + len), true);
  if (p == nullptr) return FALSE;
  hvp::ByteWriter w = writer(p, A2MP_GET_ASSOC_RSP, id);
  w.u8(ctrl_id);
  w.u8(status);
  // The pointer may be null here, but then len is 0 and the span is empty.
  w.bytes(std::span<const uint8_t>(p_assoc, len));
  return send_msg(p_rh->bd_addr, p, A2MP_GET_ASSOC_RSP);
}

BOOLEAN amp_send_cmd_reject(uint8_t id, uint16_t i_rh) { return send_command_reject(id, i_rh); }

BOOLEAN amp_send_create_phys_link_request(tAMP_PL* p_pl, uint16_t len, const uint8_t* p_assoc) {
  tAMP_RH* p_rh = p_pl != nullptr ? rh_at(p_pl->i_rh) : nullptr;
  if (p_rh == nullptr || (len != 0 && p_assoc == nullptr)) return FALSE;
  // The whole request must fit the smaller MTU.
  const uint16_t mtu = p_rh->mtu != 0 ? std::min<uint16_t>(p_rh->mtu, amp_cb.a2mp_mtu) : amp_cb.a2mp_mtu;
  // A request that is too long is not sent at all; the caller learns of it from FALSE, before an
  // identifier is used up.
  if (A2MP_HDR_LEN + 2 + len > mtu) return FALSE;
  BT_HDR* p = msg_buf(static_cast<uint16_t>(2 + len), false);
  if (p == nullptr) return FALSE;
  const uint8_t id = next_id(p_rh);
  hvp::ByteWriter w = writer(p, A2MP_CREATE_PL_REQ, id);
  w.u8(amp_cb.lc.lc_id);
  w.u8(p_pl->rc_id);
  w.bytes(std::span<const uint8_t>(p_assoc, len));
  if (!send_msg(p_rh->bd_addr, p, A2MP_CREATE_PL_REQ)) return FALSE;
  // Stored after a successful send. No timer is started here, unlike in the disconnect request.
  p_pl->create_id = id;
  return TRUE;
}

BOOLEAN amp_send_create_phys_link_response(uint8_t id, uint8_t loc_id, uint8_t rem_id, uint8_t status, uint16_t i_rh) {
  return send_simple(i_rh, A2MP_CREATE_PL_RSP, id, {loc_id, rem_id, status}, true);
}

BOOLEAN amp_send_disconnect_phys_link_request(tAMP_PL* p_pl) {
  tAMP_RH* p_rh = p_pl != nullptr ? rh_at(p_pl->i_rh) : nullptr;
  if (p_rh == nullptr) return FALSE;
  BT_HDR* p = msg_buf(2, false);
  if (p == nullptr) return FALSE;
  const uint8_t id = next_id(p_rh);
  hvp::ByteWriter w = writer(p, A2MP_DISC_PL_REQ, id);
  w.u8(amp_cb.lc.lc_id);
  w.u8(p_pl->rc_id);
  if (!send_msg(p_rh->bd_addr, p, A2MP_DISC_PL_REQ)) return FALSE;
  // Identifier and timer follow a successful send. The timer carries p_pl itself, so the link
  // record must stay valid until the timer is stopped or has run out.
  p_pl->disc_id = id;
  p_pl->disc_timer.param = reinterpret_cast<uintptr_t>(p_pl);
  btu_start_timer(&p_pl->disc_timer, AMP_TT_PL_REQ, A2MP_REQ_TOUT);
  return TRUE;
}

BOOLEAN amp_send_disconnect_phys_link_response(uint8_t id, uint8_t loc_id, uint8_t rem_id, uint8_t status,
                                               uint16_t i_rh) {
  // Sent from the bounded answer share, so FALSE can also mean that the share had no buffer left.
  return send_simple(i_rh, A2MP_DISC_PL_RSP, id, {loc_id, rem_id, status}, true);
}
