// The audio stream's actions: discovery, connection and configuration as
// initiator and acceptor, open, start and suspend, the media path,
// reconfiguration and close.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/av/a2d_sdp.h"
#include "profiles/av/bta_av_int.h"
#include "profiles/sys/bta_ar.h"

namespace {

void av_cback(tBTA_AV_EVT event, tBTA_AV* p) {
  // With no application callback registered the event is dropped.
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(event, p);
}

// Runs the state machine at once, inside the calling action, so p_scb may be in another state on
// return. The event record lives on this stack frame and ends with the call.
void ssm_hdr(tBTA_AV_SCB* p_scb, uint16_t event) {
  tBTA_AV_DATA d{};
  d.hdr.event = event;
  d.hdr.layer_specific = p_scb->hndl;
  bta_av_ssm_execute(p_scb, event, &d);
}

tAVDT_CTRL_CBACK dt_cback(tBTA_AV_SCB* p_scb) { return bta_av_dt_cback(p_scb->hdi); }

// recfg_sup and suspend_sup start as TRUE for a new peer and turn FALSE when that peer refuses a
// reconfigure or a suspend. Opening to the same address again keeps what was learned.
void bta_av_save_addr(tBTA_AV_SCB* p_scb, const BD_ADDR b) {
  APPL_TRACE_DEBUG("bta_av_save_addr r:%d, s:%d", p_scb->recfg_sup, p_scb->suspend_sup);
  if (bdcmp(p_scb->peer_addr, b) != 0) {
    APPL_TRACE_DEBUG("reset flags");
    p_scb->recfg_sup = TRUE;
    p_scb->suspend_sup = TRUE;
  }
  bdcpy(p_scb->peer_addr, b);
}

// Picks the first local end point registered for the stream's codec; av_handle 0 marks a free
// slot. With no match sep_idx keeps its old value, and avdt_handle follows it.
void bta_av_adjust_seps_idx(tBTA_AV_SCB* p_scb) {
  APPL_TRACE_DEBUG("bta_av_adjust_seps_idx codec_type: %d", p_scb->codec_type);
  for (uint8_t i = 0; i < BTA_AV_MAX_SEPS; ++i) {
    APPL_TRACE_DEBUG("av_handle: %d codec_type: %d", p_scb->seps[i].av_handle, p_scb->seps[i].codec_type);
    if (p_scb->seps[i].av_handle != 0 && p_scb->seps[i].codec_type == p_scb->codec_type) {
      p_scb->sep_idx = i;
      break;
    }
  }
  p_scb->avdt_handle = p_scb->seps[p_scb->sep_idx].av_handle;
}

// A buffer already there is reused with its contents; only a new one is zeroed. It belongs to the
// stream until p_cap is freed.
BOOLEAN get_cap_buf(tBTA_AV_SCB* p_scb) {
  if (p_scb->p_cap == nullptr) {
    p_scb->p_cap = static_cast<tAVDT_SEP_CONFIG*>(GKI_getbuf(sizeof(tAVDT_SEP_CONFIG)));
    if (p_scb->p_cap != nullptr) std::memset(p_scb->p_cap, 0, sizeof(tAVDT_SEP_CONFIG));
  }
  return p_scb->p_cap != nullptr;
}

// Asks the next sink end point of our media type from index i for its capabilities.
void bta_av_next_getcap(tBTA_AV_SCB* p_scb, uint8_t i) {
  // The scan starts at i, so a caller passing the last index plus one walks forward through the
  // list. With usable sinks at 1 and 3, i = 2 selects 3.
  for (; i < p_scb->num_seps && i < BTA_AV_NUM_SEPS; ++i) {
    const tAVDT_SEP_INFO& s = p_scb->sep_info[i];
    if (!s.in_use && s.tsep == AVDT_TSEP_SNK && s.media_type == p_scb->media_type) break;
  }
  if (i >= p_scb->num_seps || i >= BTA_AV_NUM_SEPS) {
    ssm_hdr(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
    return;
  }
  // Stored before the request goes out, because bta_av_getcap_results and bta_av_save_caps use it
  // to tell which end point the answer belongs to.
  p_scb->sep_info_idx = i;
  if (!get_cap_buf(p_scb)) {
    ssm_hdr(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
    return;
  }
  const uint8_t seid = p_scb->sep_info[i].seid;
  // Get All Capabilities came with AVDTP 1.3, so it is used from 0x0103 up. An unknown version is
  // held as 0 and falls back to the older request.
  const uint16_t rc = p_scb->avdt_version >= 0x0103
                          ? AVDT_GetAllCapReq(p_scb->peer_addr, seid, p_scb->p_cap, dt_cback(p_scb))
                          : AVDT_GetCapReq(p_scb->peer_addr, seid, p_scb->p_cap, dt_cback(p_scb));
  if (rc != AVDT_SUCCESS) ssm_hdr(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
}

// The search callback carries no stream, so the stream is found through the handle that
// bta_av_do_disc_a2d left in bta_av_cb.handle. One such field is enough because A2D_FindService
// allows one search at a time.
void bta_av_a2d_sdp_cback(BOOLEAN found, tA2D_SERVICE* p_service) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(bta_av_cb.handle);
  if (p_scb == nullptr) {
    APPL_TRACE_ERROR("bta_av_a2d_sdp_cback: no scb found for handle(0x%x)", bta_av_cb.handle);
    return;
  }
  p_scb->avdt_version = found && p_service != nullptr ? p_service->avdt_version : 0;
  bta_av_post_hdr(found ? BTA_AV_SDP_DISC_OK_EVT : BTA_AV_SDP_DISC_FAIL_EVT, bta_av_cb.handle);
}

// Gives the link its sniff mode back once media stops. Role switching comes back with it, except
// under BTA_AV_FEAT_MASTER with an audio count other than 1: with 2 streams open only sniff is
// set.
void set_policy_after_stop(tBTA_AV_SCB* p_scb) {
  uint16_t policy = HCI_ENABLE_SNIFF_MODE | HCI_ENABLE_MASTER_SLAVE_SWITCH;
  if ((bta_av_cb.features & BTA_AV_FEAT_MASTER) && bta_av_cb.audio_open_cnt != 1) policy = HCI_ENABLE_SNIFF_MODE;
  bta_sys_set_policy(BTA_ID_AV, policy, p_scb->peer_addr);
}

void flush_queue(tBTA_AV_SCB* p_scb) {
  while (!GKI_queue_is_empty(&p_scb->a2d_q)) GKI_freebuf(GKI_dequeue(&p_scb->a2d_q));
}

}  // namespace

// ---- opening as initiator ----

void bta_av_do_disc_a2d(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  BOOLEAN ok_continue = FALSE;
  APPL_TRACE_DEBUG("bta_av_do_disc_a2d use_rc: %d rs:%d, oc:%d", p_data->api_open.use_rc, p_data->api_open.switch_res,
                   bta_av_cb.audio_open_cnt);
  p_scb->open_api = p_data->api_open;
  // switch_res tells how far role switching has come. NONE is a first call: if a switch is needed,
  // the whole request is parked in q_open and bta_av_switch_role replays it with DONE or FAIL. OK
  // tests the role once more, and DONE skips the test.
  switch (p_data->api_open.switch_res) {
    case BTA_AV_RS_NONE:
      if (bta_av_switch_if_needed(p_scb) || !bta_av_link_role_ok(p_scb, 2)) {
        p_scb->q_open = p_data->api_open;
        p_scb->q_tag = BTA_AV_Q_TAG_OPEN;
        p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
        APPL_TRACE_DEBUG("ok_continue: %d wait:x%x, q_tag: %d", ok_continue, p_scb->wait, p_scb->q_tag);
        return;
      }
      ok_continue = TRUE;
      break;
    case BTA_AV_RS_OK:
      if (bta_av_link_role_ok(p_scb, 2)) {
        ok_continue = TRUE;
      } else {
        p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
      }
      break;
    case BTA_AV_RS_FAIL:
      // Set before the event so that bta_av_sdp_failed keeps this reason instead of putting
      // BTA_AV_FAIL_SDP in its place.
      p_scb->open_status = BTA_AV_FAIL_ROLE;
      ssm_hdr(p_scb, BTA_AV_SDP_DISC_FAIL_EVT);
      return;
    case BTA_AV_RS_DONE:
    default:
      ok_continue = TRUE;
      break;
  }
  APPL_TRACE_DEBUG("ok_continue: %d wait:x%x, q_tag: %d", ok_continue, p_scb->wait, p_scb->q_tag);
  if (!ok_continue) return;
  p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
  // bta_av_st_rc_timer and bta_av_open_rc leave this mark when they want the timer during a role
  // switch. The switch is over here, so the timer starts now.
  if (p_scb->wait & BTA_AV_WAIT_CHECK_RC) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_CHECK_RC);
    bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
  }
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER) {
    L2CA_SetDesireRole(L2CAP_ROLE_DISALLOW_SWITCH);
    if (bta_av_cb.audio_open_cnt == 1) bta_sys_clear_default_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH);
  }
  // The search and the calls below use the stream's own peer_addr, so the address has to be saved
  // first.
  bta_av_save_addr(p_scb, p_data->api_open.bd_addr);
  p_scb->sec_mask = p_data->api_open.sec_mask;
  p_scb->use_rc = p_data->api_open.use_rc;
  bta_sys_app_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  // A buffer left from an earlier search is reused. The stream owns it until bta_av_connect_req,
  // bta_av_sdp_failed, bta_av_free_sdb or bta_av_cleanup frees it.
  if (p_scb->p_disc_db == nullptr) p_scb->p_disc_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BTA_AV_DISC_BUF_SIZE));
  tA2D_STATUS rc = A2D_FAIL;
  if (p_scb->p_disc_db != nullptr) {
    // The protocol list supplies the AVDTP version, the one value bta_av_a2d_sdp_cback takes from
    // the record. Names and features are not asked for.
    static const uint16_t attrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                     ATTR_ID_BT_PROFILE_DESC_LIST};
    tA2D_SDP_DB_PARAMS db{};
    db.db_len = BTA_AV_DISC_BUF_SIZE;
    db.num_attr = 3;
    db.p_db = p_scb->p_disc_db;
    db.p_attrs = attrs;
    rc = A2D_FindService(UUID_SERVCLASS_AUDIO_SINK, p_scb->peer_addr, &db, bta_av_a2d_sdp_cback);
  }
  if (rc == A2D_SUCCESS) {
    bta_av_cb.handle = p_scb->hndl;
  } else {
    // A search that could not start, be it for want of a buffer or because another is running,
    // ends like one that found nothing: version 0 and the failure event.
    p_scb->avdt_version = 0;
    bta_av_post_hdr(BTA_AV_SDP_DISC_FAIL_EVT, p_scb->hndl);
  }
}

// Takes the stream back to idle after a close or a failed open. What was learned about the peer
// (peer_addr, recfg_sup, suspend_sup) is kept for the next open.
void bta_av_cleanup(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_cleanup");
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  // Buffers are freed one by one before the queue head is reset; the reset alone would only forget
  // them.
  if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) flush_queue(p_scb);
  p_scb->a2d_q = tGKI_QUEUE{};
  p_scb->q_tag = BTA_AV_Q_TAG_NONE;
  p_scb->cur_psc_mask = 0;
  p_scb->avdt_version = 0;
  p_scb->open_status = BTA_AV_SUCCESS;
  p_scb->started = FALSE;
  p_scb->cong = FALSE;
  p_scb->role = 0;
  p_scb->wait = 0;
  p_scb->num_disc_snks = 0;
  bta_sys_stop_timer(&p_scb->timer);
  // A stream being deregistered ends here: its local end points are removed and bta_av_dereg_comp
  // gets its handle. p_scb is not touched after that call, and callers must not use it either.
  if (p_scb->deregistring) {
    for (tBTA_AV_SEP& sep : p_scb->seps) {
      if (sep.av_handle != 0) AVDT_RemoveStream(sep.av_handle);
      sep = tBTA_AV_SEP{};
    }
    tBTA_AV_DATA d{};
    d.hdr.layer_specific = p_scb->hndl;
    bta_av_dereg_comp(&d);
    return;
  }
  tBTA_AV_DATA d{};
  d.conn_chg.hdr.layer_specific = p_scb->hndl;
  bdcpy(d.conn_chg.peer_addr, p_scb->peer_addr);
  d.conn_chg.is_up = FALSE;
  bta_av_conn_chg(&d);
}

void bta_av_free_sdb(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) { utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db)); }

void bta_av_connect_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  // No connect request goes out while BTA_AV_COLL_INC_TMR is set; bta_av_open_at_inc holds an open
  // back on the same flag.
  if (p_scb->coll_mask & BTA_AV_COLL_INC_TMR) {
    APPL_TRACE_DEBUG("bta_av_connect_req: coll_mask = 0x%2X", p_scb->coll_mask);
    return;
  }
  AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
}

void bta_av_discover_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // sep_info is the result buffer. The discovery result actions read the end points from it and
  // take only their number from the message.
  AVDT_DiscoverReq(p_scb->peer_addr, p_scb->sep_info, BTA_AV_NUM_SEPS, dt_cback(p_scb));
}

void bta_av_disc_results(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->num_seps = p_data->str_msg.msg.discover_cfm.num_seps;
  // Clipped to the size of sep_info, which the loops index with it.
  if (p_scb->num_seps > BTA_AV_NUM_SEPS) p_scb->num_seps = BTA_AV_NUM_SEPS;
  uint8_t cnt = 0;
  for (uint8_t i = 0; i < p_scb->num_seps; ++i) {
    const tAVDT_SEP_INFO& s = p_scb->sep_info[i];
    if (!s.in_use && s.tsep == AVDT_TSEP_SNK && s.media_type == p_scb->media_type) ++cnt;
  }
  p_scb->num_disc_snks = cnt;
  // The codec side gets both counts: of 5 end points with 2 free sinks of our media type it is
  // told 5 and 2.
  p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, cnt, p_scb->peer_addr);
  if (p_scb->num_seps == 0) {
    ssm_hdr(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  p_scb->sep_info_idx = 0;
  // A peer that has end points but no usable sink also gets this far; the scan then finds nothing
  // and raises BTA_AV_STR_GETCAP_FAIL_EVT.
  bta_av_next_getcap(p_scb, 0);
}

void bta_av_disc_res_as_acp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->num_seps = p_data->str_msg.msg.discover_cfm.num_seps;
  if (p_scb->num_seps > BTA_AV_NUM_SEPS) p_scb->num_seps = BTA_AV_NUM_SEPS;
  uint8_t cnt = 0;
  for (uint8_t i = 0; i < p_scb->num_seps; ++i) {
    tAVDT_SEP_INFO& s = p_scb->sep_info[i];
    if (s.tsep == AVDT_TSEP_SNK && s.media_type == p_scb->media_type) {
      // bta_av_next_getcap passes over end points in use. As acceptor we want the capabilities of
      // each matching sink, so the flag the peer reported is cleared first.
      s.in_use = FALSE;
      ++cnt;
    }
  }
  p_scb->p_cos->disc_res(p_scb->hndl, p_scb->num_seps, cnt, p_scb->peer_addr);
  p_scb->num_disc_snks = cnt;
  if (p_scb->num_seps == 0) {
    ssm_hdr(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  p_scb->sep_info_idx = 0;
  bta_av_next_getcap(p_scb, 0);
}

void bta_av_getcap_results(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->p_cap == nullptr) {
    ssm_hdr(p_scb, BTA_AV_STR_GETCAP_FAIL_EVT);
    return;
  }
  // The choice is worked out on a copy, so an end point that is turned down leaves the stream's
  // cfg as it was.
  tAVDT_SEP_CONFIG cfg = p_scb->cfg;
  cfg.num_codec = 1;
  cfg.num_protect = p_scb->p_cap->num_protect;
  std::memcpy(cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
  std::memcpy(cfg.protect_info, p_scb->p_cap->protect_info, AVDT_PROTECT_SIZE);
  // The media type is the high half of byte 1: 0x10 gives 1. Byte 2 holds the codec type.
  const uint8_t media_type = static_cast<uint8_t>(p_scb->p_cap->codec_info[1] >> 4);
  APPL_TRACE_DEBUG("num_codec %d", p_scb->p_cap->num_codec);
  APPL_TRACE_DEBUG("media type x%x, x%x", media_type, p_scb->media_type);
  APPL_TRACE_DEBUG("mux x%x, x%x", cfg.mux_mask, p_scb->p_cap->mux_mask);
  const uint8_t seid = p_scb->sep_info[p_scb->sep_info_idx].seid;
  // getcfg receives the peer's codec capabilities in cfg.codec_info and returns 0 when it accepts
  // the end point. It also gets the address of sep_info_idx and so may change it, which is why the
  // index is range-checked again before AVDT_OpenReq.
  if (p_scb->p_cap->num_codec != 0 && media_type == p_scb->media_type &&
      p_scb->p_cos->getcfg(p_scb->hndl, p_scb->p_cap->codec_info[2], cfg.codec_info, &p_scb->sep_info_idx, seid,
                           &cfg.num_protect, cfg.protect_info) == 0) {
    // Leaves only what both sides offer: 0x06 & 0x02 gives 0x02.
    cfg.mux_mask &= p_scb->p_cap->mux_mask;
    APPL_TRACE_DEBUG("mux_mask used x%x", cfg.mux_mask);
    p_scb->codec_type = cfg.codec_info[2];
    p_scb->cfg = cfg;
    // Has to follow the codec_type assignment: the local end point, and with it the avdt_handle
    // used by AVDT_OpenReq, is looked up by codec type.
    bta_av_adjust_seps_idx(p_scb);
    p_scb->cur_psc_mask = static_cast<uint16_t>(p_scb->cfg.psc_mask & p_scb->p_cap->psc_mask);
    if (p_scb->sep_info_idx >= BTA_AV_NUM_SEPS) p_scb->sep_info_idx = 0;
    AVDT_OpenReq(p_scb->avdt_handle, p_scb->peer_addr, p_scb->sep_info[p_scb->sep_info_idx].seid, &p_scb->cfg);
    // During a reconfiguration p_cap is kept, since bta_av_rcfg_open may open again from it;
    // bta_av_rcfg_str_ok then frees it.
    if (!bta_av_is_rcfg_sst(p_scb)) utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
    return;
  }
  // A refused end point is not the end: after index 2 the scan goes on at 3, and the attempt fails
  // only when the list runs out.
  bta_av_next_getcap(p_scb, static_cast<uint8_t>(p_scb->sep_info_idx + 1));
}

void bta_av_open_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // Kept for bta_av_str_closed, which then reports a failed open instead of a close.
  p_scb->open_status = BTA_AV_FAIL_STREAM;
  bta_av_cco_close(p_scb, p_data);
  AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
}

void bta_av_sdp_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // An earlier and more exact reason, such as BTA_AV_FAIL_ROLE from bta_av_do_disc_a2d, is not
  // overwritten.
  if (p_scb->open_status == BTA_AV_SUCCESS) p_scb->open_status = BTA_AV_FAIL_SDP;
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_disc_db));
  bta_av_str_closed(p_scb, p_data);
}

void bta_av_conn_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->open_status = BTA_AV_FAIL_STREAM;
  bta_av_str_closed(p_scb, p_data);
}

void bta_av_switch_role(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  uint8_t switch_res = BTA_AV_RS_NONE;
  APPL_TRACE_DEBUG("bta_av_switch_role wait:x%x", p_scb->wait);
  // Tests the start wait before the next line clears it; the retry bit carries the fact on.
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_RES_START) p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RETRY;
  p_scb->wait &= static_cast<uint8_t>(~(BTA_AV_WAIT_ROLE_SW_RES_OPEN | BTA_AV_WAIT_ROLE_SW_RES_START));
  if (p_scb->q_tag == BTA_AV_Q_TAG_OPEN) {
    // The role is checked afresh. If it is still not right, the request stays parked in q_open and
    // the wait bit goes back on.
    if (bta_av_switch_if_needed(p_scb) || !bta_av_link_role_ok(p_scb, 2)) {
      p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_OPEN;
      return;
    }
    switch_res = BTA_AV_RS_DONE;
  } else {
    switch_res = BTA_AV_RS_FAIL;
  }
  // rs_idx stores hdi + 1, which leaves 0 for "no stream": the stream with hdi 0 is stored as 1.
  // Only this stream's own claim is released.
  if (bta_av_cb.rs_idx == p_scb->hdi + 1) bta_av_cb.rs_idx = 0;
  p_scb->q_tag = BTA_AV_Q_TAG_NONE;
  p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_RETRY);
  tBTA_AV_DATA d{};
  // Replays the parked request from a local copy. DONE passes the role tests by, and FAIL ends the
  // open with BTA_AV_FAIL_ROLE.
  d.api_open = p_scb->q_open;
  d.api_open.switch_res = switch_res;
  bta_av_do_disc_a2d(p_scb, &d);
}

// ---- acceptor ----

void bta_av_open_at_inc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->open_api = p_data->api_open;
  // With this flag set the request is only noted; its contents are already in open_api.
  if (p_scb->coll_mask & BTA_AV_COLL_INC_TMR) {
    p_scb->coll_mask |= BTA_AV_COLL_API_CALLED;
    return;
  }
  p_scb->coll_mask = 0;
  // The stream goes back to the initial state and the same request, header included, is sent
  // again, so it is handled as a fresh open. The message buffer passes to bta_sys_sendmsg.
  bta_av_set_scb_sst_init(p_scb);
  auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
  if (p == nullptr) return;
  *p = p_scb->open_api;
  bta_sys_sendmsg(p);
}

void bta_av_config_ind(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  tBTA_AV_STR_MSG& m = p_data->str_msg;
  tAVDT_SEP_CONFIG* p_evt_cfg = &m.cfg;
  // The label names the peer's transaction. bta_av_setconfig_rsp needs it later, once the codec
  // side has given its verdict.
  p_scb->avdt_label = m.msg.hdr.label;
  std::memcpy(p_scb->cfg.codec_info, p_evt_cfg->codec_info, AVDT_CODEC_SIZE);
  p_scb->codec_type = p_evt_cfg->codec_info[2];
  bta_av_save_addr(p_scb, m.bd_addr);
  p_scb->coll_mask = 0;
  bta_sys_stop_timer(&bta_av_cb.acp_sig_tmr);
  const uint16_t local_mask = p_scb->cfg.psc_mask;
  // The union equals the local mask only if the peer asks for nothing we lack. Local 0x02 with
  // peer 0x02 gives 0x02 and passes; peer 0x0A gives 0x0A and is refused. Only the low eight bits
  // are kept, so the second test also compares against the local mask without its delay-report
  // bit.
  const uint16_t all = (local_mask | p_evt_cfg->psc_mask) & 0xFF;
  if (p_evt_cfg->num_codec != 0 &&
      (all == local_mask || all == (local_mask & static_cast<uint16_t>(~AVDT_PSC_DELAY_RPT)))) {
    // The peer's end point becomes the single entry at index 0. It is marked free because
    // bta_av_next_getcap passes over entries in use.
    p_scb->sep_info[0].in_use = FALSE;
    p_scb->sep_info[0].seid = m.msg.config_ind.int_seid;
    p_scb->sep_info[0].media_type = p_scb->media_type;
    p_scb->sep_info[0].tsep = AVDT_TSEP_SNK;
    p_scb->role |= BTA_AV_ROLE_AD_ACP;
    p_scb->num_seps = 1;
    p_scb->sep_info_idx = 0;
    p_scb->cur_psc_mask = p_evt_cfg->psc_mask;
    APPL_TRACE_DEBUG("bta_av_config_ind: SEID: %d use_rc: %d cur_psc_mask:0x%x", m.msg.config_ind.int_seid,
                     p_scb->use_rc, p_scb->cur_psc_mask);
    // No answer goes to the peer here. The verdict comes back as a tBTA_AV_CI_SETCONFIG, and
    // bta_av_setconfig_rsp sends the reply.
    p_scb->p_cos->setcfg(p_scb->hndl, p_scb->codec_type, p_evt_cfg->codec_info, m.msg.config_ind.hdr.seid,
                         p_scb->peer_addr, p_evt_cfg->num_protect, p_evt_cfg->protect_info);
    return;
  }
  // A configuration we cannot take never reaches setcfg. The state machine is handed a failed
  // verdict built here, in the same form the codec side's own would have.
  tBTA_AV_DATA d{};
  d.ci_setconfig.hdr.event = BTA_AV_CI_SETCONFIG_FAIL_EVT;
  d.ci_setconfig.hdr.layer_specific = p_scb->hndl;
  d.ci_setconfig.err_code = AVDT_ERR_UNSUP_CFG;
  d.ci_setconfig.category = AVDT_CAT_CODEC;
  bta_av_ssm_execute(p_scb, BTA_AV_CI_SETCONFIG_FAIL_EVT, &d);
}

void bta_av_setconfig_rsp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_CI_SETCONFIG& c = p_data->ci_setconfig;
  // Must come before AVDT_ConfigRsp, which needs the avdt_handle of the end point that matches the
  // codec.
  bta_av_adjust_seps_idx(p_scb);
  APPL_TRACE_DEBUG("bta_av_setconfig_rsp: sep_idx: %d cur_psc_mask:0x%x", p_scb->sep_idx, p_scb->cur_psc_mask);
  AVDT_ConfigRsp(p_scb->avdt_handle, p_scb->avdt_label, c.err_code, c.category);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  if (c.err_code != 0) return;
  // A plain assignment, so older wait bits are dropped. Until bta_av_save_caps clears this one,
  // bta_av_start_ok holds media back.
  p_scb->wait = BTA_AV_WAIT_ACP_CAPS_ON;
  if (c.recfg_needed) p_scb->role |= BTA_AV_ROLE_SUSPEND_OPT;
  // Index 0 already holds the configuring end point, so the codec side's list is added after it:
  // num_seid 2 gives num 3, with p_seid[0] and p_seid[1] in entries 1 and 2.
  uint8_t num = static_cast<uint8_t>(c.num_seid + 1);
  if (num > BTA_AV_NUM_SEPS) num = BTA_AV_NUM_SEPS;
  p_scb->num_seps = num;
  APPL_TRACE_DEBUG("bta_av_setconfig_rsp recfg_needed:%d role:x%x num:%d", c.recfg_needed, p_scb->role, num);
  // Delay reporting belongs to AVDTP 1.3, so a peer that configures it can be asked with Get All
  // Capabilities.
  if (p_scb->cur_psc_mask & AVDT_PSC_DELAY_RPT) p_scb->avdt_version = 0x0103;
  // With SBC, or with a list from the codec side, the end points in hand are enough and their
  // capabilities are read next. Otherwise the peer is first asked which end points it has.
  if (p_scb->codec_type == BTA_AV_CODEC_SBC || num > 1) {
    p_scb->p_cos->disc_res(p_scb->hndl, num, num, p_scb->peer_addr);
    for (uint8_t i = 1; i < num; ++i) {
      p_scb->sep_info[i].in_use = FALSE;
      p_scb->sep_info[i].seid = c.p_seid != nullptr ? c.p_seid[i - 1] : 0;
      p_scb->sep_info[i].media_type = p_scb->media_type;
      p_scb->sep_info[i].tsep = AVDT_TSEP_SNK;
      APPL_TRACE_DEBUG("sep_info[%d] SEID: %d", i, p_scb->sep_info[i].seid);
    }
    bta_av_next_getcap(p_scb, p_scb->sep_info_idx);
  } else {
    bta_av_discover_req(p_scb, nullptr);
  }
}

void bta_av_setconfig_rej(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_av_setconfig_rej");
  // Answers with the handle and label from the message, not the stream's saved ones, so a
  // transaction this stream still has open is left intact.
  AVDT_ConfigRsp(p_data->str_msg.handle, p_data->str_msg.msg.hdr.label, AVDT_ERR_BAD_STATE, 0);
  tBTA_AV av{};
  bdcpy(av.reject.bd_addr, p_data->str_msg.bd_addr);
  av.reject.hndl = p_scb->hndl;
  av_cback(BTA_AV_REJECT_EVT, &av);
}

void bta_av_save_caps(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_save_caps num_seps:%d sep_info_idx:%d wait:x%x", p_scb->num_seps, p_scb->sep_info_idx,
                   p_scb->wait);
  if (p_scb->p_cap != nullptr) {
    // getcfg works on copies of the capabilities and the index, and its result is not used. The
    // codec side sees each end point, while the configuration agreed with the peer stays as it is.
    tAVDT_SEP_CONFIG cfg = *p_scb->p_cap;
    uint8_t idx = p_scb->sep_info_idx;
    p_scb->p_cos->getcfg(p_scb->hndl, cfg.codec_info[2], cfg.codec_info, &idx,
                         p_scb->sep_info[p_scb->sep_info_idx].seid, &cfg.num_protect, cfg.protect_info);
  }
  ++p_scb->sep_info_idx;
  if (p_scb->sep_info_idx < p_scb->num_seps) {
    bta_av_next_getcap(p_scb, p_scb->sep_info_idx);
    return;
  }
  // The old bits are kept for the test below. If bta_av_start_ok parked a start while capabilities
  // were being read, it is called again now that the bit that stopped it is gone.
  const uint8_t old_wait = p_scb->wait;
  p_scb->wait &= static_cast<uint8_t>(~(BTA_AV_WAIT_ACP_CAPS_ON | BTA_AV_WAIT_ACP_CAPS_STARTED));
  p_scb->sep_info_idx = 0;
  if (old_wait & BTA_AV_WAIT_ACP_CAPS_STARTED) bta_av_start_ok(p_scb, nullptr);
}

void bta_av_st_rc_timer(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_st_rc_timer rc_handle:%d, use_rc: %d", p_scb->rc_handle, p_scb->use_rc);
  // Applies only while there is no remote-control handle and either the open asked for one or the
  // peer opened the stream. During a role switch just a mark is left, which bta_av_do_disc_a2d
  // turns into the timer.
  if (p_scb->rc_handle == BTA_AV_RC_HANDLE_NONE && (p_scb->use_rc || (p_scb->role & BTA_AV_ROLE_AD_ACP))) {
    if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) {
      p_scb->wait |= BTA_AV_WAIT_CHECK_RC;
    } else {
      bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
    }
  }
}

// ---- open ----

void bta_av_str_opened(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  tBTA_AV_DATA chg{};
  chg.conn_chg.hdr.layer_specific = p_scb->hndl;
  bdcpy(chg.conn_chg.peer_addr, p_scb->peer_addr);
  chg.conn_chg.is_up = TRUE;
  bta_av_conn_chg(&chg);
  p_scb->l2c_cid = AVDT_GetL2CapChannel(p_scb->avdt_handle);
  // Holds bta_av_data_path back until bta_av_start_ok clears it.
  p_scb->cong = TRUE;
  const uint16_t peer_mtu = p_data->str_msg.msg.open_ind.peer_mtu;
  // The media header counts against the peer's MTU. An MTU no larger than the header gives 0
  // instead of wrapping round to a huge value.
  p_scb->stream_mtu = peer_mtu > AVDT_MEDIA_HDR_SIZE ? static_cast<uint16_t>(peer_mtu - AVDT_MEDIA_HDR_SIZE) : 0;
  uint16_t mtu = bta_av_chk_mtu(p_scb, p_scb->stream_mtu);
  // The check may only lower the size. With stream_mtu 600, a result of 0 or 700 gives 600, and
  // 500 stays 500.
  if (mtu == 0 || mtu > p_scb->stream_mtu) mtu = p_scb->stream_mtu;
  APPL_TRACE_DEBUG("bta_av_str_opened l2c_cid: 0x%x stream_mtu: %d mtu: %d", p_scb->l2c_cid, p_scb->stream_mtu, mtu);
  L2CA_SetTxPriority(p_scb->l2c_cid, L2CAP_CHNL_PRIORITY_MEDIUM);
  // The flush timeout that bta_av_start_ok sets acts only on packets that may be flushed.
  L2CA_SetChnlFlushability(p_scb->l2c_cid, TRUE);
  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  p_scb->a2d_q = tGKI_QUEUE{};
  p_scb->q_tag = BTA_AV_Q_TAG_NONE;
  p_scb->l2c_bufs = 0;
  p_scb->p_cos->open(p_scb->hndl, p_scb->codec_type, p_scb->cfg.codec_info, mtu);
  tBTA_AV av{};
  av.open.chnl = p_scb->chnl;
  av.open.hndl = p_scb->hndl;
  bdcpy(av.open.bd_addr, p_scb->peer_addr);
  av.open.status = BTA_AV_SUCCESS;
  av.open.starting = bta_av_chk_start(p_scb);
  const uint8_t* p_feat = BTM_ReadRemoteFeatures(p_scb->peer_addr);
  // Byte 3 of the remote LMP features has bit 1 for 2 Mbit/s EDR and bit 2 for 3 Mbit/s: 0x06
  // makes edr 3, and 0x02 makes it 1.
  if (p_feat != nullptr) {
    if (p_feat[3] & 0x02) av.open.edr |= 1;
    if (p_feat[3] & 0x04) av.open.edr |= 2;
  }
  bta_ar_avdt_conn(BTA_ID_AV, p_scb->peer_addr);
  av_cback(BTA_AV_OPEN_EVT, &av);
  // Raised after the open event, so the application hears of the stream before anything about its
  // start.
  if (av.open.starting) ssm_hdr(p_scb, BTA_AV_AP_START_EVT);
}

void bta_av_open_rc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_open_rc use_rc: %d, wait: x%x role:x%x", p_scb->use_rc, p_scb->wait, p_scb->role);
  // A start still parked on a role switch is settled here. With the role now right it goes on
  // through bta_av_start_ok with BTA_AV_RS_OK; otherwise its wait bits are cleared and the
  // application gets a failed start.
  if ((p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) && p_scb->q_tag == BTA_AV_Q_TAG_START) {
    if (bta_av_link_role_ok(p_scb, 1)) {
      bta_av_cb.rs_idx = 0;
      tBTA_AV_DATA d{};
      d.hdr.offset = BTA_AV_RS_OK;
      bta_av_start_ok(p_scb, &d);
    } else {
      APPL_TRACE_ERROR("failed to start streaming for role management reasons!!");
      bta_sys_stop_timer(&p_scb->timer);
      p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
      bta_av_cb.rs_idx = 0;
      tBTA_AV av{};
      av.start.chnl = p_scb->chnl;
      av.start.hndl = p_scb->hndl;
      av.start.status = BTA_AV_FAIL_ROLE;
      av.start.initiator = TRUE;
      av_cback(BTA_AV_START_EVT, &av);
    }
    return;
  }
  if (p_scb->use_rc || (p_scb->role & BTA_AV_ROLE_AD_ACP)) {
    // A nonzero disc puts this stream's remote-control discovery off: the timer is started or,
    // during a role switch, marked for later.
    if (bta_av_cb.disc == 0) {
      bta_av_rc_disc(static_cast<uint8_t>(p_scb->hdi + 1) | p_scb->chnl);
    } else if (p_scb->rc_handle == BTA_AV_RC_HANDLE_NONE) {
      if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_BITS) {
        p_scb->wait |= BTA_AV_WAIT_CHECK_RC;
      } else {
        bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, BTA_AV_RC_DISC_TIME_VAL);
      }
    }
  } else if (p_scb->rc_handle != BTA_AV_RC_HANDLE_NONE) {
    // The open asked for no remote control and the peer did not open the stream, so a connection
    // that exists anyway is closed.
    AVRC_Close(p_scb->rc_handle);
  }
}

void bta_av_set_use_rc(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) { p_scb->use_rc = TRUE; }

void bta_av_chk_2nd_start(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // With more than one audio stream open, this one is started along with a stream that already
  // plays. BTA_AV_ROLE_SUSPEND_OPT keeps it out, because such a stream still needs reconfiguring.
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt <= 1 || (p_scb->role & BTA_AV_ROLE_SUSPEND_OPT))
    return;
  BOOLEAN new_started = FALSE;
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p == nullptr || p->chnl != BTA_AV_CHNL_AUDIO || !p->co_started) continue;
    // Several playing streams still raise only one start event for this one.
    if (!new_started) {
      new_started = TRUE;
      ssm_hdr(p_scb, BTA_AV_AP_START_EVT);
    }
    if (p->co_started != bta_av_cb.audio_open_cnt) {
      p->co_started = bta_av_cb.audio_open_cnt;
      L2CA_SetFlushTimeout(p->peer_addr, p_bta_av_cfg->p_audio_flush_to[p->co_started - 1]);
    }
  }
}

// ---- security and delay ----

void bta_av_security_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT)
    AVDT_SecurityReq(p_scb->avdt_handle, p_data->api_protect_req.p_data, p_data->api_protect_req.len);
}

void bta_av_security_rsp(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // The peer gets an answer either way; without content protection it is AVDT_ERR_NSC. The label
  // is the one bta_av_security_ind saved.
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT) {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, p_data->api_protect_rsp.error_code,
                     p_data->api_protect_rsp.p_data, p_data->api_protect_rsp.len);
  } else {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_scb->avdt_label, AVDT_ERR_NSC, nullptr, 0);
  }
}

void bta_av_security_ind(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // Saved because the application answers later, through bta_av_security_rsp. The direct refusal
  // below takes the label straight from the message.
  p_scb->avdt_label = p_data->str_msg.msg.hdr.label;
  if (bta_av_cb.features & BTA_AV_FEAT_PROTECT) {
    tBTA_AV av{};
    av.protect_req.chnl = p_scb->chnl;
    av.protect_req.hndl = p_scb->hndl;
    av.protect_req.p_data = p_data->str_msg.msg.security_ind.p_data;
    av.protect_req.len = p_data->str_msg.msg.security_ind.len;
    av_cback(BTA_AV_PROTECT_REQ_EVT, &av);
  } else {
    AVDT_SecurityRsp(p_scb->avdt_handle, p_data->str_msg.msg.hdr.label, AVDT_ERR_NSC, nullptr, 0);
  }
}

void bta_av_security_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (!(bta_av_cb.features & BTA_AV_FEAT_PROTECT)) return;
  tBTA_AV av{};
  av.protect_rsp.chnl = p_scb->chnl;
  av.protect_rsp.hndl = p_scb->hndl;
  av.protect_rsp.p_data = p_data->str_msg.msg.security_cfm.p_data;
  av.protect_rsp.len = p_data->str_msg.msg.security_cfm.len;
  av.protect_rsp.err_code = p_data->str_msg.msg.hdr.err_code;
  av_cback(BTA_AV_PROTECT_RSP_EVT, &av);
}

void bta_av_security_rej(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  // Uses the message's label and leaves avdt_label alone, so an answer still owed on the saved
  // label is not misdirected.
  AVDT_SecurityRsp(p_scb->avdt_handle, p_data->str_msg.msg.hdr.label, AVDT_ERR_BAD_STATE, nullptr, 0);
}

void bta_av_delay_co(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->p_cos->delay(p_scb->hndl, p_data->str_msg.msg.delay_rpt_ind.delay);
}

void bta_av_cco_close(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb, 0));
}

// ---- start and stop ----

void bta_av_do_start(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  uint8_t role = BTM_ROLE_UNDEFINED;
  BTM_GetRole(p_scb->peer_addr, &role);
  APPL_TRACE_DEBUG("bta_av_do_start sco_occupied:%d, role:x%x, started:%d", bta_av_cb.sco_occupied, p_scb->role,
                   p_scb->started);
  // Tested before the link policy and role bits change, so a start refused for this reason sends
  // nothing to the peer.
  if (bta_av_cb.sco_occupied) {
    bta_av_start_failed(p_scb, nullptr);
    return;
  }
  // Sniff mode is withdrawn for the time media runs. As master we bar role switches too; as slave,
  // or with the role unknown, they stay allowed.
  const uint16_t policy = role == BTM_ROLE_MASTER ? (HCI_ENABLE_SNIFF_MODE | HCI_ENABLE_MASTER_SLAVE_SWITCH)
                                                  : HCI_ENABLE_SNIFF_MODE;
  bta_sys_clear_policy(BTA_ID_AV, policy, p_scb->peer_addr);
  // BTA_AV_ROLE_START_INT marks a request under way, so a second start before the answer sends
  // nothing. A stream already started skips AVDTP and goes straight to bta_av_start_ok.
  if (!p_scb->started && !(p_scb->role & BTA_AV_ROLE_START_INT)) {
    p_scb->role |= BTA_AV_ROLE_START_INT;
    bta_sys_busy(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    AVDT_StartReq(&p_scb->avdt_handle, 1);
  } else if (p_scb->started) {
    bta_av_start_ok(p_scb, nullptr);
  }
  APPL_TRACE_DEBUG("role:x%x", p_scb->role);
}

void bta_av_start_ok(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_av_start_ok wait:x%x, role:x%x", p_scb->wait, p_scb->role);
  p_scb->sco_suspend = FALSE;
  // The offset word of a notice carries the role-switch result.
  uint8_t rs = p_data != nullptr ? static_cast<uint8_t>(p_data->hdr.offset) : 0;
  // A failure noted by bta_av_role_res outranks the result passed in.
  if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_FAILED) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_FAILED);
    rs = BTA_AV_RS_FAIL;
  }
  p_scb->started = TRUE;
  APPL_TRACE_DEBUG("wait:x%x", p_scb->wait);
  // Read now because BTA_AV_ROLE_START_INT is cleared before the start event is filled in.
  const uint8_t initiator = (p_scb->role & BTA_AV_ROLE_START_INT) ? TRUE : FALSE;
  if (rs != BTA_AV_RS_NONE) {
    p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
    if (rs == BTA_AV_RS_FAIL) {
      bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
      tBTA_AV av{};
      av.start.chnl = p_scb->chnl;
      av.start.hndl = p_scb->hndl;
      av.start.status = BTA_AV_FAIL_ROLE;
      av.start.initiator = initiator;
      av_cback(BTA_AV_START_EVT, &av);
      return;
    }
  }
  if (!bta_av_link_role_ok(p_scb, 1)) p_scb->q_tag = BTA_AV_Q_TAG_START;
  if (p_scb->wait & (BTA_AV_WAIT_ROLE_SW_RES_OPEN | BTA_AV_WAIT_ROLE_SW_RES_START)) {
    p_scb->wait |= BTA_AV_WAIT_ROLE_SW_STARTED;
    p_scb->q_tag = BTA_AV_Q_TAG_START;
  }
  // Media is held while the peer's capabilities are still being read. bta_av_save_caps looks for
  // this second bit and calls here again.
  if (p_scb->wait & BTA_AV_WAIT_ACP_CAPS_ON) p_scb->wait |= BTA_AV_WAIT_ACP_CAPS_STARTED;
  // started is already TRUE although no media flows. This function is entered again when the wait
  // ends, and the part below runs only with no wait bit left.
  if (p_scb->wait != 0) {
    APPL_TRACE_DEBUG("wait:x%x q_tag:%d- not started", p_scb->wait, p_scb->q_tag);
    return;
  }
  bta_sys_conn_open(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  bta_sys_busy(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  uint16_t flush_to = p_bta_av_cfg->video_flush_to;
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    p_scb->co_started = bta_av_cb.audio_open_cnt;
    // The flush timeout is chosen by the number of open audio streams, limited to 1 to 5: a count
    // of 0 reads entry 0, 2 reads entry 1 and 7 reads entry 4.
    const uint8_t n = bta_av_cb.audio_open_cnt == 0 ? 1 : (bta_av_cb.audio_open_cnt > 5 ? 5 : bta_av_cb.audio_open_cnt);
    flush_to = p_bta_av_cfg->p_audio_flush_to[n - 1];
  }
  L2CA_SetFlushTimeout(p_scb->peer_addr, flush_to);
  p_scb->cong = FALSE;
  BOOLEAN suspend = FALSE;
  // A start of our own goes on as usual. One made by the peer on a stream marked for
  // reconfiguration is suspended again at once.
  if (p_scb->role & BTA_AV_ROLE_START_INT) {
    p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
  } else if ((p_scb->role & BTA_AV_ROLE_AD_ACP) && (p_scb->role & BTA_AV_ROLE_SUSPEND_OPT)) {
    suspend = TRUE;
  }
  if (!suspend) {
    // Skipped for a start about to be suspended, since it will carry no media.
    p_scb->q_tag = BTA_AV_Q_TAG_STREAM;
    bta_av_stream_chg(p_scb, TRUE);
  }
  // These bits may go only after suspend has been worked out from them.
  p_scb->role &= static_cast<uint8_t>(~(BTA_AV_ROLE_AD_ACP | BTA_AV_ROLE_SUSPEND_OPT));
  p_scb->p_cos->start(p_scb->hndl, p_scb->codec_type);
  p_scb->co_started = TRUE;
  APPL_TRACE_DEBUG("bta_av_start_ok suspending: %d, role:x%x", suspend, p_scb->role);
  tBTA_AV av{};
  av.start.chnl = p_scb->chnl;
  av.start.hndl = p_scb->hndl;
  av.start.status = BTA_AV_SUCCESS;
  av.start.initiator = initiator;
  av.start.suspending = suspend;
  av_cback(BTA_AV_START_EVT, &av);
  if (suspend) {
    // The application already knows from the start event that a suspend follows. cong shuts the
    // data path, BTA_AV_ROLE_SUSPEND tells bta_av_suspend_cfm to open it again, and the stop event
    // carries suspend so that the stream is kept rather than closed.
    p_scb->cong = TRUE;
    p_scb->role |= BTA_AV_ROLE_SUSPEND;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    p_scb->co_started = FALSE;
    tBTA_AV_DATA d{};
    d.api_stop.hdr.event = BTA_AV_AP_STOP_EVT;
    d.api_stop.hdr.layer_specific = p_scb->hndl;
    d.api_stop.suspend = TRUE;
    d.api_stop.flush = FALSE;
    bta_av_ssm_execute(p_scb, BTA_AV_AP_STOP_EVT, &d);
  }
}

void bta_av_start_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // Only a stream that is not running reports a failed start. On a running one just the request
  // bit, the link policy and sco_suspend are put back.
  if (!p_scb->started && !p_scb->co_started) {
    bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    tBTA_AV av{};
    av.start.chnl = p_scb->chnl;
    av.start.hndl = p_scb->hndl;
    av.start.status = BTA_AV_FAIL;
    av.start.initiator = TRUE;
    av_cback(BTA_AV_START_EVT, &av);
  }
  p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
  bta_sys_set_policy(BTA_ID_AV, HCI_ENABLE_SNIFF_MODE | HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
  p_scb->sco_suspend = FALSE;
}

void bta_av_role_res(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_av_role_res q_tag:%d, wait:x%x, role:x%x", p_scb->q_tag, p_scb->wait, p_scb->role);
  if (p_scb->q_tag == BTA_AV_Q_TAG_START) {
    // BTA_AV_WAIT_ROLE_SW_STARTED means that bta_av_start_ok has run and parked the start, so the
    // switch result can finish or fail it now.
    if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_STARTED) {
      const uint8_t initiator = (p_scb->role & BTA_AV_ROLE_START_INT) ? TRUE : FALSE;
      p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_START_INT);
      p_scb->wait &= static_cast<uint8_t>(~BTA_AV_WAIT_ROLE_SW_BITS);
      if (p_data->role_res.hci_status == HCI_SUCCESS) {
        tBTA_AV_DATA d{};
        d.hdr.offset = BTA_AV_RS_OK;
        bta_av_start_ok(p_scb, &d);
      } else {
        bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
        tBTA_AV av{};
        av.start.chnl = p_scb->chnl;
        av.start.hndl = p_scb->hndl;
        av.start.status = BTA_AV_FAIL_ROLE;
        av.start.initiator = initiator;
        av_cback(BTA_AV_START_EVT, &av);
      }
    } else if (p_scb->wait & BTA_AV_WAIT_ROLE_SW_RES_START) {
      // The start is not confirmed yet, so the result is left for bta_av_start_ok, which turns
      // this bit into BTA_AV_RS_FAIL.
      p_scb->wait |= BTA_AV_WAIT_ROLE_SW_FAILED;
    }
  }
  APPL_TRACE_DEBUG("wait:x%x, role:x%x", p_scb->wait, p_scb->role);
}

void bta_av_str_stopped(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_av_str_stopped:audio_open_cnt=%d", bta_av_cb.audio_open_cnt);
  bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  set_policy_after_stop(p_scb);
  // co_started guards these steps, so stopping twice does not stop the codec or count the stream
  // out twice.
  if (p_scb->co_started) {
    bta_av_stream_chg(p_scb, FALSE);
    p_scb->co_started = FALSE;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    L2CA_SetFlushTimeout(p_scb->peer_addr, L2CAP_DEFAULT_FLUSH_TO);
  }
  if (p_scb->chnl == BTA_AV_CHNL_AUDIO) {
    if (p_scb->q_tag == BTA_AV_Q_TAG_STREAM) flush_queue(p_scb);
    // flush_queue drops packets not yet written; this drops those L2CAP already holds, and only if
    // the caller asked for a flush.
    if (p_data != nullptr && p_data->api_stop.flush) L2CA_FlushChannel(p_scb->l2c_cid, L2CAP_FLUSH_CHANS_ALL);
  }
  tBTA_AV av{};
  av.suspend.chnl = p_scb->chnl;
  av.suspend.hndl = p_scb->hndl;
  if (p_data != nullptr && p_data->api_stop.suspend) {
    APPL_TRACE_DEBUG("suspending: %d, sup:%d", p_scb->started, p_scb->suspend_sup);
    // Once a suspend request is sent, the event waits for bta_av_suspend_cfm. started is cleared
    // with it, so a repeated call sends no second request. If there is nothing to suspend or the
    // peer refused before, success is reported at once.
    if (p_scb->started && p_scb->suspend_sup) {
      p_scb->l2c_bufs = 0;
      p_scb->started = FALSE;
      AVDT_SuspendReq(&p_scb->avdt_handle, 1);
      return;
    }
    av.suspend.initiator = TRUE;
    av.suspend.status = BTA_AV_SUCCESS;
    av_cback(BTA_AV_SUSPEND_EVT, &av);
    return;
  }
  // The record is zeroed: the initiator and status the adaptation reads are 0.
  av_cback(BTA_AV_STOP_EVT, &av);
}

void bta_av_suspend_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_av_suspend_cfm:audio_open_cnt=%d", bta_av_cb.audio_open_cnt);
  const uint8_t err = p_data->str_msg.msg.hdr.err_code;
  // A refused suspend leaves started as it is and is remembered for this peer, so bta_av_reconfig
  // will close and reopen the stream instead.
  if (err != 0) {
    p_scb->suspend_sup = FALSE;
  } else {
    p_scb->started = FALSE;
  }
  // Lifts the hold that bta_av_start_ok put on a start it suspended at once.
  if (p_scb->role & BTA_AV_ROLE_SUSPEND) {
    p_scb->role &= static_cast<uint8_t>(~BTA_AV_ROLE_SUSPEND);
    p_scb->cong = FALSE;
  }
  bta_sys_idle(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  set_policy_after_stop(p_scb);
  // Clear already if bta_av_str_stopped sent the request; still set when the peer suspended a
  // playing stream, so the codec is stopped here.
  if (p_scb->co_started) {
    bta_av_stream_chg(p_scb, FALSE);
    p_scb->co_started = FALSE;
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    L2CA_SetFlushTimeout(p_scb->peer_addr, L2CAP_DEFAULT_FLUSH_TO);
  }
  tBTA_AV av{};
  av.suspend.chnl = p_scb->chnl;
  av.suspend.hndl = p_scb->hndl;
  av.suspend.initiator = p_data->str_msg.initiator;
  av.suspend.status = err != 0 ? BTA_AV_FAIL : BTA_AV_SUCCESS;
  av_cback(BTA_AV_SUSPEND_EVT, &av);
}

// ---- data path ----

void bta_av_data_path(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // One packet goes out per call. cong is set after each write, and bta_av_clr_cong has to clear
  // it before the next.
  if (p_scb->cong) return;
  // Called with 0 it flushes nothing and returns how many buffers the channel still holds.
  p_scb->l2c_bufs = static_cast<uint8_t>(L2CA_FlushChannel(p_scb->l2c_cid, 0));
  // Packets held back earlier go first. The codec side is asked for a new one only when the queue
  // is empty, which keeps the stream in order.
  BT_HDR* p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_scb->a2d_q));
  BOOLEAN from_q = p_buf != nullptr;
  uint32_t timestamp = 0;
  if (p_buf != nullptr) {
    std::memcpy(&timestamp, reinterpret_cast<uint8_t*>(p_buf + 1), sizeof(timestamp));
  } else {
    uint32_t data_len = 0;
    p_buf = p_scb->p_cos->data(p_scb->codec_type, &data_len, &timestamp);
    if (p_buf == nullptr) return;
    // The time stamp rides in the 4 bytes after the header, for the copies.
    std::memcpy(reinterpret_cast<uint8_t*>(p_buf + 1), &timestamp, sizeof(timestamp));
    // Only for a packet just fetched; one that was put back in the queue has been through this
    // step already.
    bta_av_dup_audio_buf(p_scb, p_buf);
  }
  // A packet is written while L2CAP holds at most 4. From 5 on it is held back here, where old
  // packets can still be dropped.
  if (p_scb->l2c_bufs < 5) {
    AVDT_WriteReq(p_scb->avdt_handle, p_buf, timestamp, static_cast<uint8_t>(BTA_AV_SBC_PT | p_scb->codec_type));
    p_scb->cong = TRUE;
    return;
  }
  // A packet is fetched only when the queue was empty, so adding it at the tail cannot put it out
  // of order.
  if (!from_q) {
    GKI_enqueue(&p_scb->a2d_q, p_buf);
  } else if (p_scb->a2d_q.count < 3) {
    // Goes back to the head to keep its place. The count is taken after the dequeue: of 3 queued
    // packets 2 remain and this one returns; of 4, 3 remain and it is dropped.
    GKI_enqueue_head(&p_scb->a2d_q, p_buf);
  } else {
    bta_av_co_audio_drop(p_scb->hndl);
    GKI_freebuf(p_buf);
  }
}

void bta_av_clr_cong(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // A late write confirmation after a stop must not reopen the data path, so cong is cleared only
  // while the codec runs.
  if (p_scb->co_started) p_scb->cong = FALSE;
}

// ---- reconfiguration ----

void bta_av_reconfig(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const tBTA_AV_API_RCFG& r = p_data->api_reconfig;
  APPL_TRACE_DEBUG("bta_av_reconfig r:%d, s:%d idx: %d (o:%d)", p_scb->recfg_sup, p_scb->suspend_sup, r.sep_info_idx,
                   p_scb->sep_info_idx);
  // The retry count is shared by the reconfiguration actions below and starts anew with each
  // request.
  p_scb->num_recfg = 0;
  if (!get_cap_buf(p_scb)) {
    tBTA_AV av{};
    av.reconfig.chnl = p_scb->chnl;
    av.reconfig.hndl = p_scb->hndl;
    av.reconfig.status = BTA_AV_FAIL_RESOURCES;
    av_cback(BTA_AV_RECONFIG_EVT, &av);
    ssm_hdr(p_scb, BTA_AV_SDP_DISC_OK_EVT);
    return;
  }
  bta_sys_stop_timer(&p_scb->timer);
  // From here p_cap holds the wanted configuration, not the peer's capabilities: the current cfg
  // with codec and protection data replaced. cfg itself is not changed yet.
  tAVDT_SEP_CONFIG* p_cfg = p_scb->p_cap;
  *p_cfg = p_scb->cfg;
  // Clipped because it is also the length of the copy into protect_info.
  p_cfg->num_protect = r.num_protect > AVDT_PROTECT_SIZE ? AVDT_PROTECT_SIZE : r.num_protect;
  std::memcpy(p_cfg->codec_info, r.codec_info, AVDT_CODEC_SIZE);
  std::memset(p_cfg->protect_info, 0, AVDT_PROTECT_SIZE);
  if (r.p_protect_info != nullptr) std::memcpy(p_cfg->protect_info, r.p_protect_info, p_cfg->num_protect);
  p_cfg->psc_mask = p_scb->cur_psc_mask;
  p_scb->rcfg_idx = r.sep_info_idx < BTA_AV_NUM_SEPS ? r.sep_info_idx : 0;
  // The stream is changed in place only if the end point stays the same, the caller allows a
  // suspend and this peer has refused neither step before. In other cases it is closed and opened
  // again.
  if (r.sep_info_idx == p_scb->sep_info_idx && r.suspend && p_scb->recfg_sup && p_scb->suspend_sup) {
    if (p_scb->started) {
      tBTA_AV_DATA d{};
      d.api_stop.suspend = TRUE;
      d.api_stop.flush = FALSE;
      // A stream that is playing has to be suspended before AVDTP accepts a reconfigure.
      // bta_av_suspend_cont sends that once the peer agrees.
      bta_av_str_stopped(p_scb, &d);
    } else {
      APPL_TRACE_DEBUG("Reconfig");
      AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
    }
    return;
  }
  APPL_TRACE_DEBUG("close/open num_protect: %d", p_cfg->num_protect);
  if (p_scb->started) bta_av_str_stopped(p_scb, nullptr);
  p_scb->started = FALSE;
  L2CA_FlushChannel(p_scb->l2c_cid, L2CAP_FLUSH_CHANS_ALL);
  // The new configuration waits in p_cap and the chosen end point in rcfg_idx, where
  // bta_av_rcfg_open picks them up.
  AVDT_CloseReq(p_scb->avdt_handle);
}

void bta_av_suspend_cont(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  const uint8_t err = p_data->str_msg.msg.hdr.err_code;
  p_scb->started = FALSE;
  p_scb->cong = FALSE;
  if (err == 0) {
    APPL_TRACE_DEBUG("bta_av_suspend_cont calling AVDT_ReconfigReq");
    AVDT_ReconfigReq(p_scb->avdt_handle, p_scb->p_cap);
    return;
  }
  // The connection is gone, so neither a reconfigure nor a close could be sent; the attempt ends
  // here.
  if (err == AVDT_ERR_CONNECT) {
    tBTA_AV av{};
    av.reconfig.status = BTA_AV_FAIL;
    av_cback(BTA_AV_RECONFIG_EVT, &av);
    ssm_hdr(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
    return;
  }
  APPL_TRACE_ERROR("suspend rejected, try close");
  // Remembered for this peer, so the next reconfiguration does not try a suspend. The present one
  // carries on by closing the stream, with p_cap kept for the reopening.
  p_scb->suspend_sup = FALSE;
  L2CA_FlushChannel(p_scb->l2c_cid, L2CAP_FLUSH_CHANS_ALL);
  AVDT_CloseReq(p_scb->avdt_handle);
}

void bta_av_rcfg_cfm(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  if (p_data->str_msg.msg.hdr.err_code == 0) {
    // The new configuration is the stream's from now on.
    if (p_scb->p_cap != nullptr) std::memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
    tBTA_AV_DATA d{};
    d.hdr.event = BTA_AV_STR_OPEN_OK_EVT;
    d.hdr.layer_specific = p_scb->hndl;
    bta_av_ssm_execute(p_scb, BTA_AV_STR_OPEN_OK_EVT, &d);
    return;
  }
  APPL_TRACE_ERROR("reconfig rejected, try close");
  // The next reconfiguration with this peer goes straight to close and reopen.
  p_scb->recfg_sup = FALSE;
  L2CA_FlushChannel(p_scb->l2c_cid, L2CAP_FLUSH_CHANS_ALL);
  AVDT_CloseReq(p_scb->avdt_handle);
}

void bta_av_rcfg_str_ok(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // A stream that was closed and opened again has a new L2CAP channel, and the write and flush
  // calls rely on this saved id.
  p_scb->l2c_cid = AVDT_GetL2CapChannel(p_scb->avdt_handle);
  APPL_TRACE_DEBUG("bta_av_rcfg_str_ok: l2c_cid: %d", p_scb->l2c_cid);
  bta_av_st_rc_timer(p_scb, nullptr);
  // The wanted configuration had to last through all retries; the reconfiguration has succeeded,
  // so it is released.
  utl_freebuf(reinterpret_cast<void**>(&p_scb->p_cap));
  p_scb->role &= static_cast<uint8_t>(~(BTA_AV_ROLE_AD_ACP | BTA_AV_ROLE_SUSPEND_OPT));
  tBTA_AV av{};
  av.reconfig.chnl = p_scb->chnl;
  av.reconfig.hndl = p_scb->hndl;
  av.reconfig.status = BTA_AV_SUCCESS;
  av_cback(BTA_AV_RECONFIG_EVT, &av);
}

void bta_av_rcfg_failed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_rcfg_failed num_recfg: %d, conn_lcb:0x%x", p_scb->num_recfg, bta_av_cb.conn_lcb);
  if (p_scb->num_recfg < BTA_AV_RECONFIG_RETRY) {
    ++p_scb->num_recfg;
    // Each retry starts from a fresh connection. With a link up it is taken down first; with none,
    // connecting can begin at once.
    if (bta_av_cb.conn_lcb != 0) {
      AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
    } else {
      bta_av_connect_req(p_scb, nullptr);
    }
    return;
  }
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb, 0));
  tBTA_AV av{};
  av.reconfig.chnl = p_scb->chnl;
  av.reconfig.hndl = p_scb->hndl;
  av.reconfig.status = BTA_AV_FAIL_STREAM;
  av_cback(BTA_AV_RECONFIG_EVT, &av);
  // With the tries used up, the stream is closed as if the application had asked for it. The
  // failure event goes out first.
  ssm_hdr(p_scb, BTA_AV_API_CLOSE_EVT);
}

void bta_av_rcfg_connect(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  p_scb->cong = FALSE;
  // Counted before the test: with a limit of 3, counts 1 and 2 connect again and 3 goes to
  // bta_av_rcfg_failed. The count has then reached the limit there too, so no further try is made.
  ++p_scb->num_recfg;
  APPL_TRACE_DEBUG("bta_av_rcfg_connect num_recfg: %d", p_scb->num_recfg);
  if (p_scb->num_recfg < BTA_AV_RECONFIG_RETRY) {
    AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
  } else {
    bta_av_rcfg_failed(p_scb, p_data);
  }
}

void bta_av_rcfg_discntd(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  // The same counter as in bta_av_rcfg_connect, so failed connections and lost ones use up the
  // tries together.
  ++p_scb->num_recfg;
  APPL_TRACE_DEBUG("bta_av_rcfg_discntd num_recfg: %d", p_scb->num_recfg);
  if (p_scb->num_recfg < BTA_AV_RECONFIG_RETRY) {
    AVDT_ConnectReq(p_scb->peer_addr, p_scb->sec_mask, dt_cback(p_scb));
    return;
  }
  tBTA_AV av{};
  av.reconfig.chnl = p_scb->chnl;
  av.reconfig.hndl = p_scb->hndl;
  av.reconfig.status = BTA_AV_FAIL_STREAM;
  av_cback(BTA_AV_RECONFIG_EVT, &av);
  ssm_hdr(p_scb, BTA_AV_STR_DISC_FAIL_EVT);
}

void bta_av_rcfg_open(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_rcfg_open, num_disc_snks = %d", p_scb->num_disc_snks);
  // With no known sink or no stored configuration there is nothing to open from, so the peer's end
  // points are discovered again.
  if (p_scb->num_disc_snks == 0 || p_scb->p_cap == nullptr) {
    p_scb->p_cos->stop(p_scb->hndl, p_scb->codec_type);
    AVDT_DiscoverReq(p_scb->peer_addr, p_scb->sep_info, BTA_AV_NUM_SEPS, dt_cback(p_scb));
    return;
  }
  // codec_type has to change before bta_av_adjust_seps_idx, which looks up the local end point by
  // it. A new codec can so lead to another avdt_handle for the open.
  p_scb->codec_type = p_scb->p_cap->codec_info[2];
  std::memcpy(p_scb->cfg.codec_info, p_scb->p_cap->codec_info, AVDT_CODEC_SIZE);
  bta_av_adjust_seps_idx(p_scb);
  // The end point of the peer that was asked for in bta_av_reconfig.
  p_scb->sep_info_idx = p_scb->rcfg_idx;
  AVDT_OpenReq(p_scb->avdt_handle, p_scb->peer_addr, p_scb->sep_info[p_scb->sep_info_idx].seid, p_scb->p_cap);
}

// ---- close ----

void bta_av_do_close(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  p_scb->started = FALSE;
  L2CA_FlushChannel(p_scb->l2c_cid, L2CAP_FLUSH_CHANS_ALL);
  AVDT_CloseReq(p_scb->avdt_handle);
  // If the peer never confirms the close, the timer raises the close event so that the stream does
  // not hang half closed.
  bta_sys_start_timer(&p_scb->timer, BTA_AV_API_CLOSE_EVT, BTA_AV_CLOSE_REQ_TIME_VAL);
}

void bta_av_disconnect_req(tBTA_AV_SCB* p_scb, tBTA_AV_DATA*) {
  APPL_TRACE_DEBUG("bta_av_disconnect_req conn_lcb: 0x%x", bta_av_cb.conn_lcb);
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  bta_sys_stop_timer(&p_scb->timer);
  if (bta_av_cb.conn_lcb != 0) {
    // Remote control is looked up by hdi + 1, as in bta_av_open_rc, and deleted before the AVDTP
    // connection is taken down.
    tBTA_AV_RCB* p_rcb = bta_av_get_rcb_by_shdl(static_cast<uint8_t>(p_scb->hdi + 1));
    if (p_rcb != nullptr) bta_av_del_rc(p_rcb);
    AVDT_DisconnectReq(p_scb->peer_addr, dt_cback(p_scb));
    return;
  }
  // With no link up no disconnect confirmation will come, so the event is raised here.
  ssm_hdr(p_scb, BTA_AV_AVDT_DISCONNECT_EVT);
}

void bta_av_str_closed(tBTA_AV_SCB* p_scb, tBTA_AV_DATA* p_data) {
  set_policy_after_stop(p_scb);
  if (bta_av_cb.audio_open_cnt <= 1) L2CA_SetDesireRole(L2CAP_ROLE_ALLOW_SWITCH);
  tBTA_AV av{};
  av.open.chnl = p_scb->chnl;
  av.open.hndl = p_scb->hndl;
  // An error still in open_status means the stream never opened: the application gets an open
  // event with that status and no close event.
  if (p_scb->open_status != BTA_AV_SUCCESS) {
    bdcpy(av.open.bd_addr, p_scb->peer_addr);
    av.open.status = p_scb->open_status;
    p_scb->open_status = BTA_AV_SUCCESS;
    bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
    const BOOLEAN dereg = p_scb->deregistring;
    bta_av_cleanup(p_scb, p_data);
    // A deregistered stream's block is gone; its handle and channel are in av.
    (void)dereg;
    av_cback(BTA_AV_OPEN_EVT, &av);
    return;
  }
  // Media stops before the codec is closed, since bta_av_str_stopped still uses the codec side.
  if (p_scb->co_started) bta_av_str_stopped(p_scb, nullptr);
  p_scb->p_cos->close(p_scb->hndl, p_scb->codec_type, bta_av_chk_mtu(p_scb, 0));
  bta_sys_conn_close(BTA_ID_AV, p_scb->app_id, p_scb->peer_addr);
  // Filled in before bta_av_cleanup, which gives the stream up if it is being deregistered.
  tBTA_AV close{};
  close.close.chnl = p_scb->chnl;
  close.close.hndl = p_scb->hndl;
  bta_av_cleanup(p_scb, p_data);
  av_cback(BTA_AV_CLOSE_EVT, &close);
}

// An entry's position is its action number, so the order has to match the numbering of the
// actions. A new action goes in at the same place in both.
const tBTA_AV_ACT bta_av_a2d_action[] = {
    bta_av_do_disc_a2d,   bta_av_cleanup,        bta_av_free_sdb,     bta_av_config_ind,     bta_av_disconnect_req,
    bta_av_security_req,  bta_av_security_rsp,   bta_av_setconfig_rsp, bta_av_st_rc_timer,   bta_av_str_opened,
    bta_av_security_ind,  bta_av_security_cfm,   bta_av_do_close,     bta_av_connect_req,    bta_av_sdp_failed,
    bta_av_disc_results,  bta_av_disc_res_as_acp, bta_av_open_failed, bta_av_getcap_results, bta_av_setconfig_rej,
    bta_av_discover_req,  bta_av_conn_failed,    bta_av_do_start,     bta_av_str_stopped,    bta_av_reconfig,
    bta_av_data_path,     bta_av_start_ok,       bta_av_start_failed, bta_av_str_closed,     bta_av_clr_cong,
    bta_av_suspend_cfm,   bta_av_rcfg_str_ok,    bta_av_rcfg_failed,  bta_av_rcfg_connect,   bta_av_rcfg_discntd,
    bta_av_suspend_cont,  bta_av_rcfg_cfm,       bta_av_rcfg_open,    bta_av_security_rej,   bta_av_open_rc,
    bta_av_chk_2nd_start, bta_av_save_caps,      bta_av_set_use_rc,   bta_av_cco_close,      bta_av_switch_role,
    bta_av_role_res,      bta_av_delay_co,       bta_av_open_at_inc,
};
// Catches a missing or an extra entry, but not two entries that changed places.
static_assert(sizeof bta_av_a2d_action / sizeof bta_av_a2d_action[0] == BTA_AV_ACTION_NONE);
