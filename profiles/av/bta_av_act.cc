// The A/V module's remote-control and signalling actions: AVRCP connections
// and their messages, the peers' signalling channels, connection changes,
// deregistration and disable.
#include <cstring>

#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/av/a2d_sdp.h"
#include "profiles/av/bta_av_int.h"
#include "profiles/sys/bta_ar.h"
#include "devmgr/utl_cod.h"
#include "sdp/sdp_api.h"

namespace {

// Application events leave this code through here and are dropped if no callback is registered.
// The callers here pass a local structure, so an application that needs the data later must copy
// it before returning.
void av_cback(tBTA_AV_EVT event, tBTA_AV* p) {
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p);
}

// Turns an AVRC connection callback into a queued message carrying the handle and peer address, so
// the RCB tables are changed later by bta_av_rc_opened or bta_av_rc_closed and not inside the
// callback. Events other than open and close leave msg_event at 0 and are ignored.
void bta_av_rc_ctrl_cback(uint8_t handle, uint8_t event, uint16_t, const BD_ADDR peer_addr) {
  APPL_TRACE_EVENT("bta_av_rc_ctrl_cback handle: %d event=0x%x", handle, event);
  uint16_t msg_event = 0;
  if (event == AVRC_OPEN_IND_EVT) msg_event = BTA_AV_AVRC_OPEN_EVT;
  if (event == AVRC_CLOSE_IND_EVT) msg_event = BTA_AV_AVRC_CLOSE_EVT;
  if (msg_event == 0) return;
  auto* p = static_cast<tBTA_AV_RC_CONN_CHG*>(GKI_getbuf(sizeof(tBTA_AV_RC_CONN_CHG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = msg_event;
  p->handle = handle;
  // When no address is given, the memset above leaves the field all zero.
  if (peer_addr != nullptr) bdcpy(p->peer_addr, peer_addr);
  bta_sys_sendmsg(p);
}

// Queues a received message together with its payload in one buffer: the structure first, the
// payload bytes right behind it. A 10-byte vendor payload, for example, asks for
// sizeof(tBTA_AV_RC_MSG) + 10 bytes and is copied to p + 1.
void bta_av_rc_msg_cback(uint8_t handle, uint8_t label, uint8_t opcode, tAVRC_MSG* p_msg) {
  APPL_TRACE_EVENT("bta_av_rc_msg_cback handle: %d opcode=0x%x", handle, opcode);
  uint16_t data_len = 0;
  const uint8_t* p_src = nullptr;
  if (opcode == AVRC_OP_VENDOR && p_msg->vendor.p_vendor_data != nullptr) {
    p_src = p_msg->vendor.p_vendor_data;
    data_len = p_msg->vendor.vendor_len;
  } else if (opcode == AVRC_OP_PASS_THRU && p_msg->pass.p_pass_data != nullptr) {
    p_src = p_msg->pass.p_pass_data;
    data_len = p_msg->pass.pass_len;
  }
  auto* p = static_cast<tBTA_AV_RC_MSG*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tBTA_AV_RC_MSG) + data_len)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_AV_AVRC_MSG_EVT;
  p->handle = handle;
  p->label = label;
  p->opcode = opcode;
  p->msg = *p_msg;
  // p + 1 is the first byte after the structure. With no payload there is no such byte, so the
  // pointer stays null.
  uint8_t* p_copy = data_len != 0 ? reinterpret_cast<uint8_t*>(p + 1) : nullptr;
  if (p_copy != nullptr) std::memcpy(p_copy, p_src, data_len);
  // The structure copy above still holds the caller's payload pointer. It must be redirected to
  // the copy before the message is queued, and the length rewritten to match: a null pointer that
  // came with a length of 5 ends up as null and 0.
  if (opcode == AVRC_OP_VENDOR) {
    p->msg.vendor.p_vendor_data = p_copy;
    p->msg.vendor.vendor_len = data_len;
  } else if (opcode == AVRC_OP_PASS_THRU) {
    p->msg.pass.p_pass_data = p_copy;
    p->msg.pass.pass_len = static_cast<uint8_t>(data_len);
  }
  bta_sys_sendmsg(p);
}

// The search result is ignored. bta_av_rc_disc_done runs either way and works from whatever
// records the database holds, and no matching records give no features.
void bta_av_avrc_sdp_cback(uint16_t) { bta_av_post_hdr(BTA_AV_SDP_AVRC_DISC_EVT, 0); }

// Adapts the untyped timer callback; the entry passed in is acp_sig_tmr, armed in bta_av_sig_chg.
void bta_av_acp_sig_timer_fire(void* p) { bta_av_acp_sig_timer_cback(static_cast<tGKI_TIMER_LIST_ENTRY*>(p)); }

// Walks the records for service_uuid in the discovery database and ORs together what they reveal.
// No matching record gives 0, the same value that bta_av_rc_opened takes to mean the peer has not
// been searched yet. The database must still be allocated, so this has to run before it is freed.
uint16_t bta_av_check_peer_features(uint16_t service_uuid) {
  uint16_t peer_features = 0;
  APPL_TRACE_DEBUG("bta_av_check_peer_features service_uuid:x%x", service_uuid);
  tSDP_DISC_REC* p_rec = nullptr;
  while ((p_rec = SDP_FindServiceInDb(bta_av_cb.p_disc_db, service_uuid, p_rec)) != nullptr) {
    if (SDP_FindAttributeInRec(p_rec, ATTR_ID_SERVICE_CLASS_ID_LIST) != nullptr) {
      // Both role lookups start from the top of the database (null start record), not from p_rec,
      // so one record with a class list is enough to pick up both roles.
      if (SDP_FindServiceInDb(bta_av_cb.p_disc_db, UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr) != nullptr)
        peer_features |= BTA_AV_FEAT_RCCT;
      if (SDP_FindServiceInDb(bta_av_cb.p_disc_db, UUID_SERVCLASS_AV_REM_CTRL_TARGET, nullptr) != nullptr)
        peer_features |= BTA_AV_FEAT_RCTG;
    }
    if (SDP_FindAttributeInRec(p_rec, ATTR_ID_BT_PROFILE_DESC_LIST) != nullptr) {
      // Starting from 0 means a record without the remote-control profile entry passes neither
      // version test below.
      uint16_t ver = 0;
      SDP_FindProfileVersionInRec(p_rec, UUID_SERVCLASS_AV_REMOTE_CONTROL, &ver);
      APPL_TRACE_DEBUG("peer_rc_version 0x%x", ver);
      if (ver == 0x0103) peer_features |= (BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA);
      // A version of 0x0103 earns vendor and metadata only; 0x0104, for example, also earns
      // advanced control and has its 0x0311 attribute examined.
      if (ver > 0x0103) {
        peer_features |= (BTA_AV_FEAT_VENDOR | BTA_AV_FEAT_METADATA | BTA_AV_FEAT_ADV_CTRL);
        tSDP_DISC_ATTR* p_attr = SDP_FindAttributeInRec(p_rec, 0x0311);
        if (p_attr != nullptr && (p_attr->attr_value.v.u16 & 0x0040)) peer_features |= 0x0010;
      }
    }
  }
  APPL_TRACE_DEBUG("peer_features:x%x", peer_features);
  return peer_features;
}

}  // namespace

// shdl is an SCB's index plus one, and 0 means no stream. Passing 0 therefore finds the first open
// RCB that is not tied to a stream, which bta_av_rc_create uses to spot an existing acceptor.
tBTA_AV_RCB* bta_av_get_rcb_by_shdl(uint8_t shdl) {
  for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) {
    if (rcb.shdl == shdl && rcb.handle != BTA_AV_RC_HANDLE_NONE) return &rcb;
  }
  return nullptr;
}

// Finds the in-use link entry for a peer; with op 0 it also releases it. Releasing only clears the
// bit in conn_lcb, so the returned entry keeps its contents and the caller can still read
// conn_msk. The extra entry at index BTA_AV_NUM_LINKS, used for remote control without a stream,
// is never searched.
tBTA_AV_LCB* bta_av_find_lcb(const BD_ADDR addr, uint8_t op) {
  for (uint8_t xx = 0; xx < BTA_AV_NUM_LINKS; ++xx) {
    const uint8_t mask = static_cast<uint8_t>(1u << xx);
    if ((bta_av_cb.conn_lcb & mask) && bdcmp(bta_av_cb.lcb[xx].addr, addr) == 0) {
      if (op == 0) {
        bta_av_cb.conn_lcb &= static_cast<uint8_t>(~mask);
        APPL_TRACE_DEBUG("conn_lcb: 0x%x", bta_av_cb.conn_lcb);
      }
      return &bta_av_cb.lcb[xx];
    }
  }
  return nullptr;
}

// Opens an AVRC channel and fills in its RCB. An initiator connects to the address of the stream
// named by shdl; an acceptor listens with the all-FF address. Returns the handle, or
// BTA_AV_RC_HANDLE_NONE on failure, so callers must check the result before using it as an index.
uint8_t bta_av_rc_create(tBTA_AV_CB* p_cb, uint8_t role, uint8_t shdl, uint8_t lidx) {
  tAVRC_CONN_CB ccb{};
  BD_ADDR bda = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t status = BTA_AV_RC_ROLE_ACP;
  if (role == AVCT_INT) {
    // shdl is one-based, so 0 has to be refused before the subtraction, and an initiator has no
    // target address without a registered SCB.
    if (shdl == 0 || shdl > BTA_AV_NUM_STRS || p_cb->p_scb[shdl - 1] == nullptr) return BTA_AV_RC_HANDLE_NONE;
    bdcpy(bda, p_cb->p_scb[shdl - 1]->peer_addr);
    status = BTA_AV_RC_ROLE_INT;
  } else {
    // Only one acceptor is kept per shdl. Asking again, for example with shdl 0 while an
    // unattached channel is already open, returns the existing handle and leaves its lidx
    // unchanged.
    tBTA_AV_RCB* p_rcb = bta_av_get_rcb_by_shdl(shdl);
    if (p_rcb != nullptr) {
      APPL_TRACE_ERROR("bta_av_rc_create ACP handle exist for shdl:%d", shdl);
      return p_rcb->handle;
    }
  }
  ccb.p_ctrl_cback = bta_av_rc_ctrl_cback;
  ccb.p_msg_cback = bta_av_rc_msg_cback;
  ccb.company_id = p_bta_av_cfg->company_id;
  ccb.conn = role;
  ccb.control = static_cast<uint8_t>(p_cb->features & (BTA_AV_FEAT_RCTG | BTA_AV_FEAT_RCCT | AVRC_CT_PASSIVE));
  uint8_t rc_handle = 0;
  if (AVRC_Open(&rc_handle, &ccb, bda) != AVRC_SUCCESS || rc_handle >= BTA_AV_NUM_RCB) return BTA_AV_RC_HANDLE_NONE;
  // The AVRC handle doubles as the index into rcb, which is why other functions here index the
  // table directly with a handle.
  tBTA_AV_RCB* p_rcb = &p_cb->rcb[rc_handle];
  if (p_rcb->handle != BTA_AV_RC_HANDLE_NONE) APPL_TRACE_ERROR("bta_av_rc_create found duplicated handle:%d", rc_handle);
  p_rcb->handle = rc_handle;
  p_rcb->status = status;
  p_rcb->shdl = shdl;
  p_rcb->lidx = lidx;
  // Cleared on each creation, so a caller that already knows the peer's features must store them
  // after this call.
  p_rcb->peer_features = 0;
  // A lidx of BTA_AV_NUM_LINKS + 1 marks the channel that accepts remote control not bound to a
  // stream link. rc_acp_idx is one-based, so handle 0 is stored as 1 and 0 can mean none.
  if (lidx == BTA_AV_NUM_LINKS + 1) {
    p_cb->rc_acp_handle = p_rcb->handle;
    p_cb->rc_acp_idx = static_cast<uint8_t>(rc_handle + 1);
    APPL_TRACE_DEBUG("rc_acp_handle:%d idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
  }
  APPL_TRACE_DEBUG("create %d, role: %d, shdl:%d, rc_handle:%d, lidx:%d, status:0x%x", rc_handle, role, shdl,
                   p_rcb->handle, lidx, p_rcb->status);
  return rc_handle;
}

// Closes an RCB's channel and detaches it from its stream. Calling it on an unused RCB does
// nothing. Whether the slot is freed here or later depends on role and connection state.
void bta_av_del_rc(tBTA_AV_RCB* p_rcb) {
  if (p_rcb->handle == BTA_AV_RC_HANDLE_NONE) return;
  if (p_rcb->shdl != 0 && p_rcb->shdl <= BTA_AV_NUM_STRS) {
    tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[p_rcb->shdl - 1];
    if (p_scb != nullptr) {
      APPL_TRACE_DEBUG("bta_av_del_rc shdl:%d, srch:%d rc_handle:%d", p_rcb->shdl, p_scb->rc_handle, p_rcb->handle);
      // The SCB may already point to a different channel, so its handle is cleared only if it is
      // this one.
      if (p_scb->rc_handle == p_rcb->handle) p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
      bta_sys_stop_timer(&p_scb->timer);
    }
  }
  APPL_TRACE_DEBUG("bta_av_del_rc  handle: %d status=0x%x, rc_acp_handle:%d, idx:%d", p_rcb->handle, p_rcb->status,
                   bta_av_cb.rc_acp_handle, bta_av_cb.rc_acp_idx);
  // Saved because the block below may erase the handle before AVRC_Close needs it.
  const uint8_t rc_handle = p_rcb->handle;
  // Initiators and unconnected acceptors are freed at once. A connected acceptor keeps its handle
  // and status so that bta_av_rc_closed can still find it when the close is reported, and that
  // function then calls here again with the connected bit cleared.
  if (!(p_rcb->status & BTA_AV_RC_ROLE_ACP) || !(p_rcb->status & BTA_AV_RC_CONN_MASK)) {
    p_rcb->handle = BTA_AV_RC_HANDLE_NONE;
    p_rcb->status = 0;
    p_rcb->shdl = 0;
    p_rcb->lidx = 0;
  }
  AVRC_Close(rc_handle);
  // Losing the listening channel is recorded here. bta_av_rc_closed and bta_av_conn_chg look for
  // this value to decide whether to open a new one.
  if (rc_handle == bta_av_cb.rc_acp_handle) bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
  APPL_TRACE_DEBUG("end del_rc handle: %d status=0x%x, rc_acp_handle:%d, lidx:%d", p_rcb->handle, p_rcb->status,
                   bta_av_cb.rc_acp_handle, p_rcb->lidx);
}

// Handles a newly opened remote-control channel: binds it to the stream with the same peer
// address, or to the extra link entry if there is none, then reports it to the application. If the
// peer's features are unknown it also starts a service search.
void bta_av_rc_opened(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const uint8_t handle = p_data->rc_conn_chg.handle;
  uint8_t shdl = 0;
  uint8_t disc = 0;
  for (uint8_t i = 0; i < BTA_AV_NUM_STRS; ++i) {
    tBTA_AV_SCB* p_scb = p_cb->p_scb[i];
    if (p_scb != nullptr && bdcmp(p_scb->peer_addr, p_data->rc_conn_chg.peer_addr) == 0) {
      p_scb->rc_handle = handle;
      APPL_TRACE_DEBUG("bta_av_rc_opened shdl:%d, srch %d", i + 1, p_scb->rc_handle);
      shdl = static_cast<uint8_t>(i + 1);
      APPL_TRACE_DEBUG("use_rc:%d", p_scb->use_rc);
      bta_sys_stop_timer(&p_scb->timer);
      // Remembers the stream handle as the key for a later search; it stays 0 if no stream
      // matches.
      disc = p_scb->hndl;
      break;
    }
  }
  // The RCB can have been released while the open message was waiting in the queue.
  if (handle >= BTA_AV_NUM_RCB || p_cb->rcb[handle].handle == BTA_AV_RC_HANDLE_NONE) {
    APPL_TRACE_ERROR("not a valid handle:%d any more", handle);
    return;
  }
  tBTA_AV_RCB* p_rcb = &p_cb->rcb[handle];
  // The peer connected on the general listening channel although it has a stream, so the two RCBs
  // trade places. Say rcb[0] listens with shdl 0 and rcb[1] belongs to shdl 1 with lidx 1.
  // Afterwards rcb[0] has shdl 1 and lidx 1, while rcb[1] has shdl 0, the extra lidx, and becomes
  // the acceptor with rc_acp_idx 2.
  if (p_rcb->lidx == BTA_AV_NUM_LINKS + 1 && shdl != 0) {
    tBTA_AV_RCB* p_rcb2 = bta_av_get_rcb_by_shdl(shdl);
    if (p_rcb2 != nullptr && p_rcb2 != p_rcb) {
      const uint8_t lidx = p_rcb2->lidx;
      p_rcb2->lidx = p_rcb->lidx;
      p_rcb->lidx = lidx;
      p_rcb2->shdl = p_rcb->shdl;
      p_cb->rc_acp_handle = p_rcb2->handle;
      p_cb->rc_acp_idx = static_cast<uint8_t>((p_rcb2 - p_cb->rcb) + 1);
      APPL_TRACE_DEBUG("switching RCB rc_acp_handle:%d idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
    }
  }
  p_rcb->shdl = shdl;
  APPL_TRACE_DEBUG("bta_av_rc_opened rcb[%d] shdl:%d lidx:%d/%d", handle, shdl, p_rcb->lidx, p_cb->lcb[BTA_AV_NUM_LINKS].lidx);
  // Set before the use_rc check so that bta_av_del_rc sees a connected acceptor and keeps its slot
  // until the close is reported.
  p_rcb->status |= BTA_AV_RC_CONN_MASK;
  if (shdl != 0) {
    // The stream does not want remote control, so the channel is closed again and no open event is
    // sent.
    if (!p_cb->p_scb[shdl - 1]->use_rc) {
      APPL_TRACE_DEBUG("closing rc channel");
      bta_av_del_rc(p_rcb);
      return;
    }
  } else if (p_cb->lcb[BTA_AV_NUM_LINKS].lidx == 0) {
    // No stream matches and the extra link entry is free (lidx 0), so it records this peer.
    // bta_av_rc_closed resets it, and bta_av_conn_chg hands the channel over if the same peer
    // later opens a stream.
    tBTA_AV_LCB* p_lcb = &p_cb->lcb[BTA_AV_NUM_LINKS];
    bdcpy(p_lcb->addr, p_data->rc_conn_chg.peer_addr);
    APPL_TRACE_DEBUG("rc_only bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", p_lcb->addr[0], p_lcb->addr[1], p_lcb->addr[2],
                     p_lcb->addr[3], p_lcb->addr[4], p_lcb->addr[5]);
    p_lcb->lidx = BTA_AV_NUM_LINKS + 1;
    p_lcb->conn_msk = 1;
    p_rcb->lidx = p_lcb->lidx;
    APPL_TRACE_DEBUG("rcb[%d].lidx=%d, lcb.conn_msk=x%x", handle, p_rcb->lidx, p_lcb->conn_msk);
    // With no stream handle to use, the search key is the RCB handle with the top bits set, e.g.
    // handle 2 gives 0xC2. bta_av_rc_disc tells the two forms apart by the channel mask.
    disc = static_cast<uint8_t>(handle | 0xC0);
  }
  tBTA_AV av{};
  av.rc_open.rc_handle = handle;
  av.rc_open.peer_features = p_rcb->peer_features;
  bdcpy(av.rc_open.peer_addr, p_data->rc_conn_chg.peer_addr);
  av.rc_open.status = BTA_AV_SUCCESS;
  APPL_TRACE_DEBUG("local features:x%x peer_features:x%x", p_cb->features, p_rcb->peer_features);
  // No features are stored yet, so the peer is reported as a controller for now. The search then
  // delivers the real set through BTA_AV_RC_FEAT_EVT.
  if (p_rcb->peer_features == 0) {
    av.rc_open.peer_features = BTA_AV_FEAT_RCCT;
    av_cback(BTA_AV_RC_OPEN_EVT, &av);
    bta_av_rc_disc(disc);
    return;
  }
  av_cback(BTA_AV_RC_OPEN_EVT, &av);
}

// Starts a service search for the peer behind disc, which is either a stream handle or a marked
// RCB handle. Only one search runs at a time: bta_av_cb.disc stays nonzero until
// bta_av_rc_disc_done, and requests made meanwhile are dropped, not queued.
void bta_av_rc_disc(uint8_t disc) {
  APPL_TRACE_DEBUG("bta_av_rc_disc 0x%x, %d", disc, bta_av_cb.disc);
  if (disc == 0 || bta_av_cb.disc != 0) return;
  const uint8_t* p_addr = nullptr;
  if ((disc & BTA_AV_CHNL_MSK) == BTA_AV_CHNL_MSK) {
    const uint8_t rc_handle = disc & ~BTA_AV_CHNL_MSK;
    if (rc_handle < BTA_AV_NUM_RCB) {
      // lidx is one-based with 0 for none, so link 1 is lcb[0] and the extra entry,
      // BTA_AV_NUM_LINKS + 1, is lcb[BTA_AV_NUM_LINKS].
      const uint8_t lidx = bta_av_cb.rcb[rc_handle].lidx;
      if (lidx != 0 && lidx <= BTA_AV_NUM_LCB) p_addr = bta_av_cb.lcb[lidx - 1].addr;
    }
  } else {
    tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(disc);
    if (p_scb != nullptr) {
      APPL_TRACE_DEBUG("rc_handle %d", p_scb->rc_handle);
      p_addr = p_scb->peer_addr;
    }
  }
  if (p_addr == nullptr) return;
  // A buffer left from a search that failed to start is used again; otherwise it is allocated here
  // and released by bta_av_rc_disc_done or bta_av_disable.
  if (bta_av_cb.p_disc_db == nullptr) {
    bta_av_cb.p_disc_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BTA_AV_DISC_BUF_SIZE));
    if (bta_av_cb.p_disc_db == nullptr) return;
  }
  uint16_t attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST, 0x0311};
  tAVRC_SDP_DB_PARAMS db{};
  db.db_len = BTA_AV_DISC_BUF_SIZE;
  db.num_attr = 3;
  db.p_db = bta_av_cb.p_disc_db;
  db.p_attrs = attrs;
  if (AVRC_FindService(UUID_SERVCLASS_AV_REMOTE_CONTROL, p_addr, &db, bta_av_avrc_sdp_cback) == AVRC_SUCCESS) {
    // Recorded only once the search is running, so a failed start does not block the next request.
    bta_av_cb.disc = disc;
    APPL_TRACE_DEBUG("disc %d", bta_av_cb.disc);
  }
}

// Finishes a search. If a channel is already open, the features found are stored and reported. If
// not, and the search was for a stream, it decides whether to connect remote control to that peer
// or to report that it is not available.
void bta_av_rc_disc_done(tBTA_AV_DATA*) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  APPL_TRACE_DEBUG("bta_av_rc_disc_done disc:x%x", p_cb->disc);
  if (p_cb->disc == 0) return;
  tBTA_AV_SCB* p_scb = nullptr;
  uint8_t rc_handle = BTA_AV_RC_HANDLE_NONE;
  if ((p_cb->disc & BTA_AV_CHNL_MSK) == BTA_AV_CHNL_MSK) {
    rc_handle = p_cb->disc & ~BTA_AV_CHNL_MSK;
  } else {
    p_scb = bta_av_hndl_to_scb(p_cb->disc);
    // The stream was deregistered during the search. Both the busy marker and the buffer must
    // still be released, or no later search could start.
    if (p_scb == nullptr) {
      p_cb->disc = 0;
      utl_freebuf(reinterpret_cast<void**>(&p_cb->p_disc_db));
      return;
    }
    rc_handle = p_scb->rc_handle;
  }
  uint16_t peer_features = bta_av_check_peer_features(UUID_SERVCLASS_AV_REMOTE_CONTROL);
  // The controller record did not show advanced control, but the peer's target record may carry a
  // newer profile version, so that one is read as well.
  if ((p_cb->features & BTA_AV_FEAT_ADV_CTRL) && !(peer_features & BTA_AV_FEAT_ADV_CTRL))
    peer_features |= bta_av_check_peer_features(UUID_SERVCLASS_AV_REM_CTRL_TARGET);
  // Both feature checks are done by now, so the database can go and another search may start.
  p_cb->disc = 0;
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_disc_db));
  APPL_TRACE_DEBUG("peer_features 0x%x, features 0x%x", peer_features, p_cb->features);
  if (rc_handle < BTA_AV_NUM_RCB) {
    p_cb->rcb[rc_handle].peer_features = peer_features;
    tBTA_AV av{};
    av.rc_feat.rc_handle = rc_handle;
    av.rc_feat.peer_features = peer_features;
    av_cback(BTA_AV_RC_FEAT_EVT, &av);
    return;
  }
  if (p_scb == nullptr) return;
  // A connection makes sense only when the roles complement each other: one side the controller,
  // the other the target.
  if (((p_cb->features & BTA_AV_FEAT_RCCT) && (peer_features & BTA_AV_FEAT_RCTG)) ||
      ((p_cb->features & BTA_AV_FEAT_RCTG) && (peer_features & BTA_AV_FEAT_RCCT))) {
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(p_scb->peer_addr, 1);
    if (p_lcb == nullptr) {
      APPL_TRACE_ERROR("can not find LCB!!");
      return;
    }
    // The SCB's index becomes a one-based shdl. The features are stored after creation because
    // bta_av_rc_create zeroes them, and a nonzero value saves bta_av_rc_opened from searching
    // again.
    const uint8_t h = bta_av_rc_create(p_cb, AVCT_INT, static_cast<uint8_t>(p_scb->hdi + 1), p_lcb->lidx);
    if (h < BTA_AV_NUM_RCB) p_cb->rcb[h].peer_features = peer_features;
  } else if (p_scb->use_rc) {
    // The peer offers no matching role. The application gets a failed open with no handle, and
    // clearing use_rc keeps this failure from being reported again.
    p_scb->use_rc = FALSE;
    tBTA_AV av{};
    av.rc_open.rc_handle = BTA_AV_RC_HANDLE_NONE;
    bdcpy(av.rc_open.peer_addr, p_scb->peer_addr);
    av.rc_open.status = BTA_AV_FAIL_SDP;
    av_cback(BTA_AV_RC_OPEN_EVT, &av);
  }
}

namespace {
// Looks up a pass-through operation in a table of 16-bit groups: the upper four bits of id select
// the word, the lower four the bit. For id 0x46 that is word 4, bit 6. Without a table nothing is
// accepted.
BOOLEAN rc_id_accepted(uint8_t id) {
  if (p_bta_av_rc_id == nullptr) return FALSE;
  return (p_bta_av_rc_id[id >> 4] & (1u << (id & 0x0F))) != 0 ? TRUE : FALSE;
}
}  // namespace

// Dispatches a message from the peer. Pass-through commands are answered here, and the application
// hears of them only if they are accepted. Vendor messages are passed on when the vendor feature
// is enabled.
void bta_av_rc_msg(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  tBTA_AV_RC_MSG& m = p_data->rc_msg;
  if (m.opcode == AVRC_OP_PASS_THRU) {
    // Filled in before any reply is built, because replying overwrites ctype in the message and
    // the event should carry the one received.
    tBTA_AV av{};
    av.remote_cmd.rc_handle = m.handle;
    av.remote_cmd.rc_id = m.msg.pass.op_id;
    av.remote_cmd.key_state = m.msg.pass.state;
    av.remote_cmd.len = m.msg.pass.pass_len;
    av.remote_cmd.p_data = m.msg.pass.p_pass_data;
    av.remote_cmd.hdr = m.msg.hdr;
    av.remote_cmd.label = m.label;
    if (m.msg.hdr.ctype == AVRC_CMD_CTRL) {
      uint8_t rsp = AVRC_RSP_NOT_IMPL;
      // A command is accepted only if its bit is set in the configured table. AVRC_ID_VENDOR is
      // refused whatever the table says.
      if (m.msg.pass.op_id != AVRC_ID_VENDOR && rc_id_accepted(m.msg.pass.op_id)) rsp = AVRC_RSP_ACCEPT;
      m.msg.hdr.ctype = rsp;
      AVRC_PassRsp(m.handle, m.label, &m.msg.pass);
      if (rsp == AVRC_RSP_ACCEPT) av_cback(BTA_AV_REMOTE_CMD_EVT, &av);
    } else if (m.msg.hdr.ctype <= AVRC_RSP_NOT_IMPL) {
      m.msg.hdr.ctype = AVRC_RSP_REJ;
      AVRC_PassRsp(m.handle, m.label, &m.msg.pass);
    } else {
      av_cback(BTA_AV_REMOTE_RSP_EVT, &av);
    }
  } else if (m.opcode == AVRC_OP_VENDOR) {
    tBTA_AV av{};
    av.vendor_cmd.rc_handle = m.handle;
    av.vendor_cmd.len = m.msg.vendor.vendor_len;
    av.vendor_cmd.label = m.label;
    av.vendor_cmd.code = m.msg.hdr.ctype;
    av.vendor_cmd.company_id = m.msg.vendor.company_id;
    av.vendor_cmd.p_data = m.msg.vendor.p_vendor_data;
    if (p_cb->features & BTA_AV_FEAT_VENDOR) {
      // Low ctype values up to AVRC_CMD_GEN_INQ are commands, and those from AVRC_RSP_ACCEPT up
      // are responses. Values in between are dropped.
      if (m.msg.hdr.ctype <= AVRC_CMD_GEN_INQ) {
        av_cback(BTA_AV_VENDOR_CMD_EVT, &av);
      } else if (m.msg.hdr.ctype >= AVRC_RSP_ACCEPT) {
        av_cback(BTA_AV_VENDOR_RSP_EVT, &av);
      }
    } else if (m.msg.hdr.ctype <= AVRC_CMD_GEN_INQ) {
      // Without the vendor feature, commands are still answered, so the peer is not left waiting;
      // responses are ignored.
      m.msg.hdr.ctype = AVRC_RSP_NOT_IMPL;
      AVRC_VendorRsp(m.handle, m.label, &m.msg.vendor);
    }
  }
}

// Sends a pass-through command for the application. layer_specific carries the RCB handle and is
// checked against the table size before use. The request is silently dropped if the controller
// role is off or the channel is not connected.
void bta_av_rc_remote_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const uint16_t h = p_data->hdr.layer_specific;
  if (h >= BTA_AV_NUM_RCB) return;
  if ((p_cb->features & BTA_AV_FEAT_RCCT) && (p_cb->rcb[h].status & BTA_AV_RC_CONN_MASK))
    AVRC_PassCmd(static_cast<uint8_t>(h), p_data->api_remote_cmd.label, &p_data->api_remote_cmd.msg);
}

// Both bits must be present, hence the comparison with the full mask: a plain nonzero test would
// pass with just one of them.
void bta_av_rc_vendor_cmd(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const uint16_t h = p_data->hdr.layer_specific;
  if (h >= BTA_AV_NUM_RCB) return;
  if ((p_cb->features & (BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR)) == (BTA_AV_FEAT_RCCT | BTA_AV_FEAT_VENDOR))
    AVRC_VendorCmd(static_cast<uint8_t>(h), p_data->api_vendor.label, &p_data->api_vendor.msg);
}

// Mirror of the command case: replying needs the target role in addition to the vendor feature.
void bta_av_rc_vendor_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const uint16_t h = p_data->hdr.layer_specific;
  if (h >= BTA_AV_NUM_RCB) return;
  if ((p_cb->features & (BTA_AV_FEAT_RCTG | BTA_AV_FEAT_VENDOR)) == (BTA_AV_FEAT_RCTG | BTA_AV_FEAT_VENDOR))
    AVRC_VendorRsp(static_cast<uint8_t>(h), p_data->api_vendor.label, &p_data->api_vendor.msg);
}

// Sends a metadata packet or disposes of it. Ownership of p_pkt ends here on every path: it goes
// either to AVRC_MsgReq or back to the pool.
void bta_av_rc_meta_rsp(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  tBTA_AV_API_META_RSP& m = p_data->api_meta_rsp;
  const uint16_t h = m.hdr.layer_specific;
  // Responses are sent by a target and commands by a controller, so the role needed depends on the
  // direction.
  const uint16_t need = m.is_rsp ? BTA_AV_FEAT_RCTG : BTA_AV_FEAT_RCCT;
  if (h < BTA_AV_NUM_RCB && (p_cb->features & BTA_AV_FEAT_METADATA) && (p_cb->features & need) && m.p_pkt != nullptr) {
    AVRC_MsgReq(static_cast<uint8_t>(h), m.label, m.rsp_code, m.p_pkt);
  } else if (m.p_pkt != nullptr) {
    GKI_freebuf(m.p_pkt);
  }
  // Cleared so that a later pass over this message cannot free the packet twice.
  m.p_pkt = nullptr;
}

// Used when a metadata packet is not going to be sent: it frees the packet and clears the pointer.
void bta_av_rc_free_rsp(tBTA_AV_CB*, tBTA_AV_DATA* p_data) {
  if (p_data->api_meta_rsp.p_pkt != nullptr) GKI_freebuf(p_data->api_meta_rsp.p_pkt);
  p_data->api_meta_rsp.p_pkt = nullptr;
}

// Nothing to release: bta_av_rc_msg_cback places the payload in the same buffer as the message.
void bta_av_rc_free_msg(tBTA_AV_CB*, tBTA_AV_DATA*) {}

// Only asks AVRC to close. The RCB keeps its state, and the cleanup follows in bta_av_rc_closed
// when the close is reported.
void bta_av_rc_close(tBTA_AV_CB* p_cb, tBTA_AV_DATA* p_data) {
  const uint16_t h = p_data->hdr.layer_specific;
  if (h >= BTA_AV_NUM_RCB) return;
  tBTA_AV_RCB* p_rcb = &p_cb->rcb[h];
  APPL_TRACE_DEBUG("bta_av_rc_close handle: %d, status=0x%x", p_rcb->handle, p_rcb->status);
  if (p_rcb->handle == BTA_AV_RC_HANDLE_NONE) return;
  if (p_rcb->shdl != 0 && p_rcb->shdl <= BTA_AV_NUM_STRS && p_cb->p_scb[p_rcb->shdl - 1] != nullptr)
    bta_sys_stop_timer(&p_cb->p_scb[p_rcb->shdl - 1]->timer);
  AVRC_Close(p_rcb->handle);
}

uint8_t bta_av_proc_meta_cmd(uint8_t* p_rsp, uint8_t*, BT_HDR*) {
  APPL_TRACE_ERROR("AVRCP 1.3 Metadata not supporteed. Reject command.");
  if (p_rsp != nullptr) p_rsp[1] = 0;
  return 0;
}

// Cleans up after a closed channel and reports it. The matching RCB is detached from its stream or
// from the extra link entry, the listening channel is reopened if it was lost, and the state
// machine is told when no other channel remains connected.
void bta_av_rc_closed(tBTA_AV_DATA* p_data) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  const uint8_t handle = p_data->rc_conn_chg.handle;
  APPL_TRACE_DEBUG("bta_av_rc_closed rc_handle:%d", handle);
  BOOLEAN conn = FALSE;
  for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
    tBTA_AV_RCB* p_rcb = &p_cb->rcb[i];
    APPL_TRACE_DEBUG("bta_av_rc_closed rcb[%d] rc_handle:%d, status=0x%x", i, p_rcb->handle, p_rcb->status);
    if (p_rcb->handle == handle && handle != BTA_AV_RC_HANDLE_NONE) {
      p_rcb->peer_features = 0;
      // Cleared before bta_av_del_rc is called below, so that this time an acceptor's slot is
      // freed.
      p_rcb->status &= static_cast<uint8_t>(~BTA_AV_RC_CONN_MASK);
      APPL_TRACE_DEBUG("       shdl:%d, lidx:%d", p_rcb->shdl, p_rcb->lidx);
      if (p_rcb->shdl != 0 && p_rcb->shdl <= BTA_AV_NUM_STRS && p_cb->p_scb[p_rcb->shdl - 1] != nullptr) {
        tBTA_AV_SCB* p_scb = p_cb->p_scb[p_rcb->shdl - 1];
        APPL_TRACE_DEBUG("shdl:%d, srch:%d", p_rcb->shdl, p_scb->rc_handle);
        p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
        p_rcb->shdl = 0;
      } else if (p_rcb->lidx == BTA_AV_NUM_LINKS + 1) {
        // The channel had no stream and used the extra link entry. Setting lidx to 0 makes the
        // entry available to the next such peer.
        tBTA_AV_LCB* p_lcb = &p_cb->lcb[BTA_AV_NUM_LINKS];
        APPL_TRACE_DEBUG("rc_only closed bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", p_lcb->addr[0], p_lcb->addr[1],
                         p_lcb->addr[2], p_lcb->addr[3], p_lcb->addr[4], p_lcb->addr[5]);
        p_lcb->conn_msk = 0;
        p_lcb->lidx = 0;
      }
      p_rcb->lidx = 0;
      if (p_rcb->status & BTA_AV_RC_ROLE_ACP) {
        bta_av_del_rc(p_rcb);
        // Reopens the listener only if none is left and the local side is a target. If another RCB
        // still listens, nothing is created.
        if (p_cb->rc_acp_handle == BTA_AV_RC_HANDLE_NONE && (p_cb->features & BTA_AV_FEAT_RCTG))
          bta_av_rc_create(p_cb, AVCT_ACP, 0, BTA_AV_NUM_LINKS + 1);
      } else {
        p_rcb->handle = BTA_AV_RC_HANDLE_NONE;
        p_rcb->status = 0;
      }
    } else if (p_rcb->handle != BTA_AV_RC_HANDLE_NONE && (p_rcb->status & BTA_AV_RC_CONN_MASK)) {
      conn = TRUE;
    }
  }
  // conn counts only the other RCBs; the one that just closed never sets it.
  if (!conn) bta_av_sm_execute(p_cb, BTA_AV_AVRC_NONE_EVT, nullptr);
  tBTA_AV av{};
  av.rc_close.rc_handle = handle;
  bdcpy(av.rc_close.peer_addr, p_data->rc_conn_chg.peer_addr);
  av_cback(BTA_AV_RC_CLOSE_EVT, &av);
}

// Tracks the AVDT signalling channels. A connect claims a link entry for a new peer and, for
// incoming ones, prepares the stream of the same index; a disconnect releases the entry and
// notifies the streams that were using it.
void bta_av_sig_chg(tBTA_AV_DATA* p_data) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  const uint16_t event = p_data->str_msg.hdr.layer_specific;
  APPL_TRACE_DEBUG("bta_av_sig_chg event: %d", event);
  const uint8_t* addr = p_data->str_msg.bd_addr;
  if (event == AVDT_CONNECT_IND_EVT) {
    // A peer that already has a link entry needs no second one.
    if (bta_av_find_lcb(addr, 1) == nullptr) {
      for (uint8_t xx = 0; xx < BTA_AV_NUM_LINKS; ++xx) {
        const uint8_t mask = static_cast<uint8_t>(1u << xx);
        APPL_TRACE_DEBUG("conn_lcb: 0x%x", p_cb->conn_lcb);
        if (p_cb->conn_lcb & mask) continue;
        tBTA_AV_SCB* p_scb = p_cb->p_scb[xx];
        // Link xx is paired with SCB xx. If that one is not registered, the peer is disconnected
        // and the link stays unclaimed.
        if (p_scb == nullptr) {
          APPL_TRACE_ERROR("av scb not available for avdt connection");
          AVDT_DisconnectReq(addr, nullptr);
          return;
        }
        tBTA_AV_LCB* p_lcb = &p_cb->lcb[xx];
        bdcpy(p_lcb->addr, addr);
        p_lcb->conn_msk = 0;
        p_lcb->lidx = static_cast<uint8_t>(xx + 1);
        // With shdl 0 this opens a channel only if no unattached one exists yet.
        if (p_cb->features & BTA_AV_FEAT_RCTG) bta_av_rc_create(p_cb, AVCT_ACP, 0, p_lcb->lidx);
        // Must be set before bta_av_sig_timer is called below, since that function reports only
        // links marked in use.
        p_cb->conn_lcb |= mask;
        APPL_TRACE_DEBUG("start sig timer %d", p_data->hdr.offset);
        if (p_data->hdr.offset == 1) {
          APPL_TRACE_DEBUG("Incoming L2CAP acquired, set state as incoming");
          bdcpy(p_scb->peer_addr, addr);
          p_scb->use_rc = TRUE;
          bta_av_ssm_execute(p_scb, BTA_AV_ACP_CONNECT_EVT, p_data);
          // Called directly so that the application gets its pending event at once, not after a
          // timeout; this also starts the repeating timer.
          bta_av_sig_timer(nullptr);
          // Plain assignment also wipes flags left over from an earlier collision. While this bit
          // is set, the peer is given time to start signalling itself.
          p_scb->coll_mask = BTA_AV_COLL_INC_TMR;
          // The timer carries the stream's index, which bta_av_acp_sig_timer_cback uses to find
          // the SCB again.
          p_cb->acp_sig_tmr.param = xx;
          p_cb->acp_sig_tmr.p_cback = bta_av_acp_sig_timer_fire;
          bta_sys_start_timer(&p_cb->acp_sig_tmr, 0, BTA_AV_ACP_SIG_TIME_VAL);
        }
        break;
      }
    }
  } else if (event == BTA_AR_AVDT_CONN_EVT) {
    bta_sys_stop_timer(&p_cb->sig_tmr);
  } else if (event == AVDT_DISCONNECT_IND_EVT) {
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(addr, 0);
    if (p_lcb != nullptr && p_lcb->conn_msk != 0) {
      APPL_TRACE_DEBUG("conn_msk: 0x%x", p_lcb->conn_msk);
      // Copied first, because handling the disconnect for one stream may change the link's mask
      // before the second test.
      const uint8_t msk = p_lcb->conn_msk;
      // Bit hdi + 1 stands for a stream, as set in bta_av_conn_chg: 0x02 for index 0 and 0x04 for
      // index 1.
      if ((msk & 0x02) && p_cb->p_scb[0] != nullptr) bta_av_ssm_execute(p_cb->p_scb[0], BTA_AV_AVDT_DISCONNECT_EVT, nullptr);
      if ((msk & 0x04) && p_cb->p_scb[1] != nullptr) bta_av_ssm_execute(p_cb->p_scb[1], BTA_AV_AVDT_DISCONNECT_EVT, nullptr);
    }
  }
  APPL_TRACE_DEBUG("conn_lcb: 0x%x", p_cb->conn_lcb);
}

// Reports each link that has signalling but no open stream yet as pending. The timer is restarted
// for such links, so the report repeats until a stream opens or the timer is stopped.
void bta_av_sig_timer(tBTA_AV_DATA*) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  APPL_TRACE_DEBUG("bta_av_sig_timer");
  for (uint8_t xx = 0; xx < BTA_AV_NUM_LINKS; ++xx) {
    if (!(p_cb->conn_lcb & (1u << xx)) || p_cb->lcb[xx].conn_msk != 0) continue;
    p_cb->sig_tmr.p_cback = nullptr;
    bta_sys_start_timer(&p_cb->sig_tmr, BTA_AV_SIG_TIMER_EVT, BTA_AV_SIG_TIME_VAL);
    tBTA_AV av{};
    bdcpy(av.pend.bd_addr, p_cb->lcb[xx].addr);
    av_cback(BTA_AV_PENDING_EVT, &av);
  }
}

// Runs when the wait after an incoming connection ends, and resolves a collision between that
// connection and a local open request.
void bta_av_acp_sig_timer_cback(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const uintptr_t inx = p_tle->param;
  if (inx >= BTA_AV_NUM_STRS) return;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[inx];
  if (p_scb == nullptr) return;
  APPL_TRACE_DEBUG("bta_av_acp_sig_timer_cback, coll_mask = 0x%02X", p_scb->coll_mask);
  // If the flag is already gone, the collision was settled elsewhere and the expiry is stale.
  if (!(p_scb->coll_mask & BTA_AV_COLL_INC_TMR)) return;
  p_scb->coll_mask &= static_cast<uint8_t>(~BTA_AV_COLL_INC_TMR);
  if (bta_av_is_scb_opening(p_scb)) {
    // The local open was in progress and had been held back, so discovery goes ahead now.
    bta_av_discover_req(p_scb, nullptr);
  } else if (bta_av_is_scb_incoming(p_scb) && (p_scb->coll_mask & BTA_AV_COLL_API_CALLED)) {
    // The application asked to open while the peer was connecting. The saved request is sent again
    // as a fresh message, and the flag is cleared so this happens once.
    p_scb->coll_mask &= static_cast<uint8_t>(~BTA_AV_COLL_API_CALLED);
    auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
    if (p != nullptr) {
      *p = p_scb->open_api;
      bta_sys_sendmsg(p);
    }
  }
}

void bta_av_api_disconnect(tBTA_AV_DATA* p_data) {
  AVDT_DisconnectReq(p_data->api_discnt.bd_addr, bta_av_conn_cback);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
}

// Updates the connection masks, link entries and remote-control bindings when a stream goes up or
// down, then adjusts link policy and flush timeouts for the audio streams that remain.
void bta_av_conn_chg(tBTA_AV_DATA* p_data) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p_data->conn_chg.hdr.layer_specific);
  if (p_scb == nullptr) return;
  const uint8_t mask = static_cast<uint8_t>(1u << p_scb->hdi);
  // Stream bits in a link's conn_msk are shifted up by one compared with the hdi-based masks: hdi
  // 0 uses 0x01 in conn_audio but 0x02 here.
  const uint8_t conn_msk = static_cast<uint8_t>(1u << (p_scb->hdi + 1));
  BOOLEAN chk_restore = FALSE;
  if (p_data->conn_chg.is_up) {
    tBTA_AV_LCB* p_lcb = bta_av_find_lcb(p_data->conn_chg.peer_addr, 1);
    if (p_lcb != nullptr) {
      p_lcb->conn_msk |= conn_msk;
      for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
        tBTA_AV_RCB* p_rcb = &p_cb->rcb[i];
        // An RCB opened for this link now learns which stream it serves. Only the first match is
        // bound.
        if (p_rcb->lidx == p_lcb->lidx && p_rcb->handle != BTA_AV_RC_HANDLE_NONE) {
          p_rcb->shdl = static_cast<uint8_t>(p_scb->hdi + 1);
          APPL_TRACE_DEBUG("conn_chg up[%d]: %d, status=0x%x, shdl:%d, lidx:%d", i, p_rcb->handle, p_rcb->status,
                           p_rcb->shdl, p_rcb->lidx);
          break;
        }
      }
    }
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      // The check keeps a repeated up event from counting the same stream twice.
      if (!(p_cb->conn_audio & mask)) {
        p_cb->conn_audio |= mask;
        ++p_cb->audio_open_cnt;
      }
    } else {
      p_cb->conn_video |= mask;
    }
    APPL_TRACE_DEBUG("rc_acp_handle:%d rc_acp_idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
    tBTA_AV_LCB* p_lcb_rc = &p_cb->lcb[BTA_AV_NUM_LINKS];
    // This peer connected remote control before its stream, so its channel sits on the extra link
    // entry. The channel is moved to the stream, the entry is freed, and another RCB of the
    // stream, if there is one, takes over as listener.
    if (p_lcb != nullptr && p_cb->rc_acp_handle != BTA_AV_RC_HANDLE_NONE && p_lcb_rc->conn_msk != 0 &&
        bdcmp(p_lcb_rc->addr, p_data->conn_chg.peer_addr) == 0 && p_cb->rc_acp_idx != 0 &&
        p_cb->rc_acp_idx <= BTA_AV_NUM_RCB) {
      APPL_TRACE_DEBUG("rc_acp is connected && conn_chg on same addr p_lcb_rc->conn_msk:x%x", p_lcb_rc->conn_msk);
      p_lcb_rc->conn_msk = 0;
      p_lcb_rc->lidx = 0;
      // rc_acp_idx is one-based. The index is saved because the loop below may replace it.
      const uint8_t old = static_cast<uint8_t>(p_cb->rc_acp_idx - 1);
      p_scb->rc_handle = p_cb->rc_acp_handle;
      p_cb->rcb[old].shdl = static_cast<uint8_t>(p_scb->hdi + 1);
      APPL_TRACE_DEBUG("update rc_acp shdl:%d/%d srch:%d", old + 1, p_cb->rcb[old].shdl, p_scb->rc_handle);
      for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
        tBTA_AV_RCB* p_rcb2 = &p_cb->rcb[i];
        // This would be the RCB bound to the stream further up, which is no longer needed for it;
        // giving it the extra lidx makes it the general listener.
        if (i != old && p_rcb2->shdl == p_scb->hdi + 1 && p_rcb2->handle != BTA_AV_RC_HANDLE_NONE) {
          p_cb->rc_acp_handle = p_rcb2->handle;
          p_cb->rc_acp_idx = static_cast<uint8_t>(i + 1);
          p_rcb2->lidx = BTA_AV_NUM_LINKS + 1;
          APPL_TRACE_DEBUG("new rc_acp_handle:%d, idx:%d", p_cb->rc_acp_handle, p_cb->rc_acp_idx);
          APPL_TRACE_DEBUG("rc2 handle:%d lidx:%d/%d", p_rcb2->handle, p_rcb2->lidx, p_cb->lcb[p_rcb2->lidx - 1].lidx);
          break;
        }
      }
      p_cb->rcb[old].lidx = p_lcb->lidx;
      APPL_TRACE_DEBUG("rc handle:%d lidx:%d/%d", p_cb->rcb[old].handle, p_cb->rcb[old].lidx, p_lcb->lidx);
    }
  } else {
    // The counter drops only if the stream was counted, so a second down event leaves it alone.
    if ((p_cb->conn_audio & mask) && p_cb->audio_open_cnt > 0) --p_cb->audio_open_cnt;
    p_cb->conn_audio &= static_cast<uint8_t>(~mask);
    p_cb->conn_video &= static_cast<uint8_t>(~mask);
    // From here on the peer's address must be taken from the message, as the link lookup below
    // does.
    std::memset(p_scb->peer_addr, 0, BD_ADDR_LEN);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      tBTA_AV_LCB* p_lcb = bta_av_find_lcb(p_data->conn_chg.peer_addr, 1);
      if (p_lcb != nullptr) p_lcb->conn_msk &= static_cast<uint8_t>(~conn_msk);
      bta_sys_stop_timer(&p_scb->timer);
      chk_restore = TRUE;
    }
    APPL_TRACE_DEBUG("bta_av_conn_chg shdl:%d", p_scb->hdi + 1);
    for (uint8_t i = 0; i < BTA_AV_NUM_RCB; ++i) {
      tBTA_AV_RCB* p_rcb = &p_cb->rcb[i];
      if (p_rcb->shdl == p_scb->hdi + 1 && p_rcb->handle != BTA_AV_RC_HANDLE_NONE) {
        APPL_TRACE_DEBUG("conn_chg dn[%d]: %d, status=0x%x, shdl:%d, lidx:%d", i, p_rcb->handle, p_rcb->status,
                         p_rcb->shdl, p_rcb->lidx);
        bta_av_del_rc(p_rcb);
        break;
      }
    }
    // With no stream left, channels still bound to one are closed. Unattached ones, such as the
    // listener, stay open unless the module is being disabled.
    if (p_cb->conn_audio == 0 && p_cb->conn_video == 0) {
      for (tBTA_AV_RCB& rcb : p_cb->rcb) {
        if (rcb.handle != BTA_AV_RC_HANDLE_NONE && (p_cb->disabling || rcb.shdl != 0)) bta_av_del_rc(&rcb);
      }
    }
    // bta_av_del_rc may have just closed the listener. It is replaced here, except during disable,
    // where a new channel would undo the shutdown.
    if (p_cb->rc_acp_handle == BTA_AV_RC_HANDLE_NONE && (p_cb->features & BTA_AV_FEAT_RCTG) && !p_cb->disabling)
      bta_av_rc_create(p_cb, AVCT_ACP, 0, BTA_AV_NUM_LINKS + 1);
  }
  APPL_TRACE_DEBUG("bta_av_conn_chg audio:%x video:%x up:%d conn_msk:0x%x chk_restore:%d audio_open_cnt:%d",
                   p_cb->conn_audio, p_cb->conn_video, p_data->conn_chg.is_up, conn_msk, chk_restore,
                   p_cb->audio_open_cnt);
  if (chk_restore) {
    // Going from two audio streams to one removes the reason to restrict role switches, so they
    // are allowed again.
    if (p_cb->audio_open_cnt == 1) {
      bta_sys_set_default_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH);
      bta_av_restore_switch();
    }
    if (p_cb->audio_open_cnt != 0) {
      for (tBTA_AV_SCB* p : p_cb->p_scb) {
        // co_started remembers the stream count a running stream's flush timeout was set for. When
        // it differs from the current count, the timeout is looked up again at count - 1: with one
        // stream left, entry 0.
        if (p != nullptr && p->chnl == BTA_AV_CHNL_AUDIO && p->co_started && p->co_started != p_cb->audio_open_cnt) {
          p->co_started = p_cb->audio_open_cnt;
          L2CA_SetFlushTimeout(p->peer_addr, p_bta_av_cfg->p_audio_flush_to[p->co_started - 1]);
        }
      }
    }
  }
}

// Records that a stream started or stopped and adjusts the priority of its ACL link. Starting
// raises it; stopping lowers it only if the remaining streams do not still need it.
void bta_av_stream_chg(tBTA_AV_SCB* p_scb, BOOLEAN started) {
  const uint8_t mask = static_cast<uint8_t>(1u << p_scb->hdi);
  APPL_TRACE_DEBUG("bta_av_stream_chg started:%d started_msk:x%x chnl:x%x", started, mask, p_scb->chnl);
  uint8_t* p_streams = p_scb->chnl == BTA_AV_CHNL_AUDIO ? &bta_av_cb.audio_streams : &bta_av_cb.video_streams;
  if (started) {
    *p_streams |= mask;
    L2CA_SetAclPriority(p_scb->peer_addr, L2CAP_PRIORITY_HIGH);
    return;
  }
  *p_streams &= static_cast<uint8_t>(~mask);
  BOOLEAN no_streams = FALSE;
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    // After an audio stop, a running video stream to whichever peer keeps the priority high.
    no_streams = bta_av_cb.video_streams == 0;
  } else {
    no_streams = TRUE;
    for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
      // After a video stop, only audio streams to the same peer address matter.
      if (p != nullptr && (bta_av_cb.audio_streams & (1u << p->hdi)) && bdcmp(p->peer_addr, p_scb->peer_addr) == 0)
        no_streams = FALSE;
    }
  }
  APPL_TRACE_DEBUG("no_streams:%d i:%d, audio_streams:x%x, video_streams:x%x", no_streams, p_scb->hdi,
                   bta_av_cb.audio_streams, bta_av_cb.video_streams);
  if (no_streams) L2CA_SetAclPriority(p_scb->peer_addr, L2CAP_PRIORITY_NORMAL);
}

// Starts deregistration by closing the stream; the deregistring flag marks that the close is meant
// to end in removal. Without an SCB there is nothing to close, so the completion step runs
// directly and can still perform the final teardown.
void bta_av_api_deregister(tBTA_AV_DATA* p_data) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p_data->hdr.layer_specific);
  if (p_scb == nullptr) {
    bta_av_dereg_comp(p_data);
    return;
  }
  p_scb->deregistring = TRUE;
  bta_av_ssm_execute(p_scb, BTA_AV_API_CLOSE_EVT, p_data);
}

// Removes a stream's registration. Once neither audio nor video is registered, the shared AVDT,
// AVRC and AVCT registrations go too. That last part also runs when the handle had no SCB.
void bta_av_dereg_comp(tBTA_AV_DATA* p_data) {
  tBTA_AV_CB* p_cb = &bta_av_cb;
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p_data->hdr.layer_specific);
  if (p_scb != nullptr) {
    APPL_TRACE_DEBUG("deregistered %d(h%d)", p_scb->chnl, p_scb->hndl);
    // Worked out before the SCB is cleared, as hdi is lost with it.
    const uint8_t mask = static_cast<uint8_t>(1u << p_scb->hdi);
    if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
      p_cb->reg_audio &= static_cast<uint8_t>(~mask);
      // A stream removed while still connected must leave the open count too, or later policy and
      // timeout decisions would use the wrong number.
      if ((p_cb->conn_audio & mask) && p_cb->audio_open_cnt > 0) --p_cb->audio_open_cnt;
      p_cb->conn_audio &= static_cast<uint8_t>(~mask);
      // The queue is drained only when the tag says it holds stream data; its buffers would
      // otherwise be lost when the SCB is wiped.
      if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) {
        while (!GKI_queue_is_empty(&p_scb->a2d_q)) GKI_freebuf(GKI_dequeue(&p_scb->a2d_q));
      }
      if (p_cb->reg_audio == 0) {
        bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AV);
        if (p_cb->sdp_a2d_handle != 0) SDP_DeleteRecord(p_cb->sdp_a2d_handle);
        p_cb->sdp_a2d_handle = 0;
        bta_sys_remove_uuid(UUID_SERVCLASS_AUDIO_SOURCE);
      }
    } else {
      p_cb->reg_video &= static_cast<uint8_t>(~mask);
      p_cb->conn_video &= static_cast<uint8_t>(~mask);
      if (p_cb->sdp_vdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_vdp_handle);
      p_cb->sdp_vdp_handle = 0;
      bta_sys_remove_uuid(0x1303);
    }
    bta_sys_stop_timer(&p_scb->timer);
    // The table entry must be cleared before the memset, which sets hdi to 0 and would direct this
    // write to the wrong slot.
    p_cb->p_scb[p_scb->hdi] = nullptr;
    std::memset(p_scb, 0, sizeof(*p_scb));
  }
  APPL_TRACE_DEBUG("audio 0x%x, video: 0x%x, disable:%d", p_cb->reg_audio, p_cb->reg_video, p_cb->disabling);
  if (p_cb->reg_audio == 0 && p_cb->reg_video == 0) {
    bta_ar_dereg_avdt(BTA_ID_AV);
    bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV);
    bta_ar_dereg_avct(BTA_ID_AV);
    bta_sys_stop_timer(&p_cb->sig_tmr);
    bta_sys_stop_timer(&p_cb->acp_sig_tmr);
    // Disable is complete only at this point. Zeroing features also keeps later close events from
    // reopening a listener.
    if (p_cb->disabling) {
      p_cb->disabling = FALSE;
      p_cb->features = 0;
    }
    tUTL_COD cod{};
    cod.service = BTM_COD_SERVICE_CAPTURING;
    utl_set_device_class(&cod, UTL_CLR_COD_SERVICE_CLASS);
  }
}

// Shuts the module down: remote-control channels first, then each stream through the normal
// deregistration path. Streams may finish closing later, and the final steps are left to
// bta_av_dereg_comp.
void bta_av_disable(tBTA_AV_CB* p_cb, tBTA_AV_DATA*) {
  // Set first, because bta_av_conn_chg and bta_av_dereg_comp act differently while disabling.
  p_cb->disabling = TRUE;
  for (tBTA_AV_RCB& rcb : p_cb->rcb) {
    rcb.status = 0;  // removed for good, acceptors too
    bta_av_del_rc(&rcb);
  }
  utl_freebuf(reinterpret_cast<void**>(&p_cb->p_disc_db));
  BT_HDR hdr{};
  hdr.event = BTA_AV_API_DEREGISTER_EVT;
  for (uint8_t xx = 0; xx < BTA_AV_NUM_STRS; ++xx) {
    // Stream handles count from 1. Slots with no stream go straight to the completion step.
    hdr.layer_specific = static_cast<uint16_t>(xx + 1);
    bta_av_api_deregister(reinterpret_cast<tBTA_AV_DATA*>(&hdr));
  }
}

// Returns how many buffers wait on the stream's L2CAP channel, or -1 if there is no such stream.
// Asking to flush 0 buffers discards nothing and just yields the count.
int bta_av_get_queue_sz(uint8_t hdi) {
  if (hdi >= BTA_AV_NUM_STRS || bta_av_cb.p_scb[hdi] == nullptr) return -1;
  return L2CA_FlushChannel(bta_av_cb.p_scb[hdi]->l2c_cid, 0);
}
