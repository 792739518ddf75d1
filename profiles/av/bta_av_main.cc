// The A/V module's event handler, main state machine, enable and register,
// role-switch and SCO handling, and the checks both streams share.
#include <cstring>

#include "codec/sbc/a2d_api.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "devmgr/utl_cod.h"
#include "l2cap/l2c_api.h"
#include "profiles/av/a2d_sdp.h"
#include "profiles/av/bta_av_int.h"
#include "profiles/sys/bta_ar.h"
#include "sdp/sdp_api.h"

// Routes each A/V message by event range to one of three places: the table of module-wide
// handlers, the two-state main machine for disable and remote control, or the state machine of the
// stream named by the handle. Enable wipes the shared control block, registration then fills a
// stream slot, and the first registration also sets up signalling, role-change and remote-control
// services. Role and connection callbacks queue messages, while SCO changes stop or restart
// streams directly. The checks that weigh one stream against the other read the connected-audio
// bits and the open count in the same control block.
tBTA_AV_CB bta_av_cb;
// The stream blocks live in a fixed table, not in the buffer pools that peers'
// traffic draws on.
tBTA_AV_SCB bta_av_scb_tbl[BTA_AV_NUM_STRS];

namespace {

// Indexed by the number of open audio streams minus one, so two open streams use entry 1.
// bta_av_chk_start reads it through the configuration.
constexpr uint16_t bta_av_audio_flush_to[5] = {0, 0, 0, 0, 0};
constexpr uint32_t bta_av_meta_caps_co_ids[2] = {0x001958, 0x000000};
constexpr uint8_t bta_av_meta_caps_evt_ids[3] = {1, 2, 8};
// select, up, down, left, right, root menu; channel up/down; play, stop,
// pause, rewind, fast forward, forward, backward.
constexpr uint16_t bta_av_rc_id[8] = {0x021F, 0x0000, 0x0000, 0x0003, 0x1B70, 0x0000, 0x0000, 0x0000};
constexpr uint16_t bta_av_rc_id_ac[8] = {};

// Initialised by position, so the values must stay in the order in which tBTA_AV_CFG declares its
// fields.
const tBTA_AV_CFG bta_av_cfg = {
    0x000000, 48, 1008, 0x0002, 0x0001, 672, 668, bta_av_audio_flush_to, 6, 1008, 600, 1, 2, 3, 8,
    bta_av_meta_caps_co_ids, bta_av_meta_caps_evt_ids, nullptr, nullptr,
};

// Each value is an index into bta_av_action, so the two lists must keep the same order.
// BTA_AV_IGNORE lies one past the last action and must be tested for before indexing.
enum : uint8_t {
  BTA_AV_DISABLE,
  BTA_AV_RC_OPENED,
  BTA_AV_RC_REMOTE_CMD,
  BTA_AV_RC_VENDOR_CMD,
  BTA_AV_RC_VENDOR_RSP,
  BTA_AV_RC_FREE_RSP,
  BTA_AV_RC_FREE_MSG,
  BTA_AV_RC_META_RSP,
  BTA_AV_RC_MSG,
  BTA_AV_RC_CLOSE,
  BTA_AV_IGNORE,
};
using tBTA_AV_NSM_ACT = void (*)(tBTA_AV_CB*, tBTA_AV_DATA*);
constexpr tBTA_AV_NSM_ACT bta_av_action[] = {
    bta_av_disable,       bta_av_rc_opened,  bta_av_rc_remote_cmd, bta_av_rc_vendor_cmd, bta_av_rc_vendor_rsp,
    bta_av_rc_free_rsp,   bta_av_rc_free_msg, bta_av_rc_meta_rsp,  bta_av_rc_msg,        bta_av_rc_close,
};
// {action, next state} for events 0x1200..0x1208.
constexpr uint8_t bta_av_st_init[9][2] = {
    {BTA_AV_DISABLE, BTA_AV_INIT_ST},     {BTA_AV_IGNORE, BTA_AV_INIT_ST},   {BTA_AV_IGNORE, BTA_AV_INIT_ST},
    {BTA_AV_IGNORE, BTA_AV_INIT_ST},      {BTA_AV_RC_FREE_RSP, BTA_AV_INIT_ST}, {BTA_AV_IGNORE, BTA_AV_INIT_ST},
    {BTA_AV_RC_OPENED, BTA_AV_OPEN_ST},   {BTA_AV_RC_FREE_MSG, BTA_AV_INIT_ST}, {BTA_AV_IGNORE, BTA_AV_INIT_ST},
};
// The remote-control events that INIT ignores get real actions here. Only disable and the last
// event lead back to INIT, and the last one does so without running an action.
constexpr uint8_t bta_av_st_open[9][2] = {
    {BTA_AV_DISABLE, BTA_AV_INIT_ST},        {BTA_AV_RC_REMOTE_CMD, BTA_AV_OPEN_ST}, {BTA_AV_RC_VENDOR_CMD, BTA_AV_OPEN_ST},
    {BTA_AV_RC_VENDOR_RSP, BTA_AV_OPEN_ST},  {BTA_AV_RC_META_RSP, BTA_AV_OPEN_ST},   {BTA_AV_RC_CLOSE, BTA_AV_OPEN_ST},
    {BTA_AV_RC_OPENED, BTA_AV_OPEN_ST},      {BTA_AV_RC_MSG, BTA_AV_OPEN_ST},        {BTA_AV_IGNORE, BTA_AV_INIT_ST},
};
// Indexed by the main machine's state, so the INIT table must come first.
constexpr const uint8_t (*bta_av_st_tbl[2])[2] = {bta_av_st_init, bta_av_st_open};

// Finds the timer's owner by comparing entry addresses, since the callback receives only the timer
// entry. The stored event is then posted with that stream's handle. A timer that belongs to no
// registered stream is dropped.
void bta_av_timer_cback(void* p) {
  auto* p_tle = static_cast<tGKI_TIMER_LIST_ENTRY*>(p);
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb != nullptr && &p_scb->timer == p_tle) {
      bta_av_post_hdr(p_tle->event, p_scb->hndl);
      return;
    }
  }
}

// Pauses streams while any SCO link exists and resumes them when the count reaches zero. The
// sco_suspend flag remembers which streams were paused here. With two streams and only the first
// started, SCO going up marks the first, and SCO going down restarts just that one.
void bta_av_sco_chg_cback(tBTA_SYS_CONN_STATUS, uint8_t num_sco_links, uint8_t, const uint8_t*) {
  // Lives on the stack because it is handed straight to the stream machine and never queued.
  tBTA_AV_API_STOP stop{};
  stop.hdr.event = BTA_AV_AP_STOP_EVT;
  stop.suspend = TRUE;
  stop.flush = FALSE;
  if (num_sco_links != 0) {
    bta_av_cb.sco_occupied = TRUE;
    for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
      // The flag test keeps a second SCO link from stopping a stream that is already paused.
      if (p_scb != nullptr && p_scb->co_started && !p_scb->sco_suspend) {
        APPL_TRACE_DEBUG("suspending scb:%d", p_scb->hdi);
        // Set before the stop runs, so the stop action can already see that SCO is the cause.
        p_scb->sco_suspend = TRUE;
        bta_av_ssm_execute(p_scb, BTA_AV_AP_STOP_EVT, reinterpret_cast<tBTA_AV_DATA*>(&stop));
      }
    }
  } else {
    // Cleared before the restarts, so the start actions no longer find SCO occupied.
    bta_av_cb.sco_occupied = FALSE;
    for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
      if (p_scb != nullptr && p_scb->sco_suspend) {
        APPL_TRACE_DEBUG("starting scb:%d", p_scb->hdi);
        bta_av_ssm_execute(p_scb, BTA_AV_AP_START_EVT, nullptr);
      }
    }
  }
}

constexpr uint8_t kHciUnknownConnection = 0x02;

// Does two jobs: tells each stream on this peer about the role change, then resumes an open
// request that bta_av_switch_if_needed had parked. A null address returns early and leaves the
// parked request waiting.
void bta_av_sys_rs_cback(tBTA_SYS_CONN_STATUS, uint8_t id, uint8_t app_id, const uint8_t* peer_addr) {
  // id is the new role, app_id the HCI status.
  if (peer_addr == nullptr) return;
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || bdcmp(peer_addr, p_scb->peer_addr) != 0) continue;
    // One message per matching stream, because both streams may be on the same peer.
    auto* p = static_cast<tBTA_AV_ROLE_RES*>(GKI_getbuf(sizeof(tBTA_AV_ROLE_RES)));
    if (p == nullptr) continue;
    std::memset(p, 0, sizeof(*p));
    p->hdr.event = BTA_AV_ROLE_CHANGE_EVT;
    p->hdr.layer_specific = p_scb->hndl;
    p->new_role = id;
    p->hci_status = app_id;
    bta_sys_sendmsg(p);
  }
  // rs_idx is the stream index plus one, so zero means nobody waits. A value of 2 selects
  // p_scb[1].
  if (bta_av_cb.rs_idx != 0 && bta_av_cb.rs_idx <= BTA_AV_NUM_STRS) {
    tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[bta_av_cb.rs_idx - 1];
    // The tag shows that q_open holds a saved open request. Without it the saved fields must not
    // be replayed.
    if (p_scb != nullptr && p_scb->q_tag == BTA_AV_Q_TAG_OPEN) {
      APPL_TRACE_DEBUG("hndl:x%x q_tag: %d", p_scb->hndl, p_scb->q_tag);
      // The saved request goes back through the message queue as a fresh copy, now carrying the
      // switch result, instead of being continued inside this callback.
      auto* p = static_cast<tBTA_AV_API_OPEN*>(GKI_getbuf(sizeof(tBTA_AV_API_OPEN)));
      if (p != nullptr) {
        *p = p_scb->q_open;
        // Done on success, and on 0x02 (the link is gone: no role to keep);
        // any other status failed it.
        p->switch_res = app_id == HCI_SUCCESS || app_id == kHciUnknownConnection ? BTA_AV_RS_OK : BTA_AV_RS_FAIL;
        if (app_id != HCI_SUCCESS) {
          // If the switch failed and this device is still slave to the peer, role switching is
          // allowed again in the link policy.
          uint8_t role = 0;
          if (BTM_GetRole(p_scb->peer_addr, &role) == BTM_SUCCESS && role == BTM_ROLE_SLAVE)
            bta_sys_set_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
        }
        bta_sys_sendmsg(p);
      }
    }
  }
  // Cleared whatever the outcome, so a later role change cannot replay the same request.
  bta_av_cb.rs_idx = 0;
}

// Resets the module to its starting point. The wipe also empties the table of stream pointers, so
// streams have to register again afterwards.
void bta_av_api_enable(tBTA_AV_DATA* p_data) {
  // The block's own timers leave the framework's list before it is cleared.
  bta_sys_stop_timer(&bta_av_cb.sig_tmr);
  bta_sys_stop_timer(&bta_av_cb.acp_sig_tmr);
  // Only the timers are touched here. Each stream block is cleared later, when registration hands
  // it out.
  for (tBTA_AV_SCB& scb : bta_av_scb_tbl) bta_sys_stop_timer(&scb.timer);
  std::memset(&bta_av_cb, 0, sizeof(bta_av_cb));
  // The wipe leaves zero in the handles, which is not the value that marks an unused one, so the
  // marker is written explicitly.
  for (tBTA_AV_RCB& rcb : bta_av_cb.rcb) rcb.handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.rc_acp_handle = BTA_AV_RC_HANDLE_NONE;
  bta_av_cb.p_cback = p_data->api_enable.p_cback;
  bta_av_cb.features = p_data->api_enable.features;
  bta_av_cb.sec_mask = p_data->api_enable.sec_mask;
  if (!(bta_av_cb.features & BTA_AV_FEAT_NO_SCO_SSPD)) bta_sys_sco_register(bta_av_sco_chg_cback);
  tBTA_AV enable{};
  enable.enable.features = bta_av_cb.features;
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(BTA_AV_ENABLE_EVT, &enable);
}

// Claims a stream slot, performs the set-up shared by the first stream, creates the audio
// endpoints and reports the result. The application gets BTA_AV_REGISTER_EVT on failure as well as
// on success.
void bta_av_api_register(tBTA_AV_DATA* p_data) {
  tBTA_AV_REGISTER reg{};
  reg.chnl = static_cast<tBTA_AV_CHNL>(p_data->hdr.layer_specific);
  reg.app_id = p_data->api_reg.app_id;
  // Failure is assumed up front, so a break out of the block below reports it without further
  // work.
  reg.status = BTA_AV_FAIL_RESOURCES;
  tBTA_AV_SCB* p_scb = nullptr;
  do {
    if (reg.chnl == BTA_AV_CHNL_VIDEO) {
      if (p_bta_av_cfg->p_act_tbl == nullptr || p_bta_av_cfg->p_reg == nullptr) {
        APPL_TRACE_ERROR("Video streaming not supported");
        break;
      }
      if (bta_av_cb.reg_video) {
        APPL_TRACE_ERROR("Already registered");
        break;
      }
    } else if (reg.chnl != BTA_AV_CHNL_AUDIO) {
      APPL_TRACE_ERROR("bad channel: %d", reg.chnl);
      break;
    }
    // Takes the first slot if free, otherwise the second. If both are taken, registration fails
    // with the preset status.
    uint8_t xx = 0;
    if (bta_av_cb.p_scb[0] != nullptr) xx = 1;
    if (bta_av_cb.p_scb[xx] != nullptr) break;
    p_scb = &bta_av_scb_tbl[xx];
    // The timer must leave the timer list before its memory is zeroed, or the list would run
    // through wiped links.
    bta_sys_stop_timer(&p_scb->timer);
    std::memset(p_scb, 0, sizeof(*p_scb));
    p_scb->rc_handle = BTA_AV_RC_HANDLE_NONE;
    p_scb->chnl = reg.chnl;
    p_scb->hdi = xx;
    // The low part of the handle is the slot number plus one, so zero never names a stream. Slot 1
    // on the audio channel gives the channel value or'ed with 2, and bta_av_hndl_to_scb turns that
    // back into index 1.
    p_scb->hndl = static_cast<tBTA_AV_HNDL>(reg.chnl | (xx + 1));
    p_scb->app_id = reg.app_id;
    p_scb->timer.p_cback = bta_av_timer_cback;
    bta_av_cb.p_scb[xx] = p_scb;
    reg.hndl = p_scb->hndl;
    reg.status = BTA_AV_SUCCESS;
  } while (false);
  if (reg.status != BTA_AV_SUCCESS) {
    APPL_TRACE_ERROR("failed to alloc SCB");
    tBTA_AV av{};
    av.registr = reg;
    if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(BTA_AV_REGISTER_EVT, &av);
    return;
  }
  // Runs for the first stream only, since the services below are shared. The test relies on
  // reg_audio being updated at the end of this function.
  if (bta_av_cb.reg_audio == 0 && bta_av_cb.reg_video == 0) {
    tAVDT_SIG_REG avdt{};
    avdt.ctrl_mtu = p_bta_av_cfg->sig_mtu;
    avdt.ret_tout = 4;
    avdt.sig_tout = 4;
    avdt.idle_tout = 10;
    avdt.sec_mask = bta_av_cb.sec_mask;
    bta_ar_reg_avdt(&avdt, bta_av_conn_cback, BTA_ID_AV);
    bta_sys_role_chg_register(bta_av_sys_rs_cback);
    if (bta_av_cb.features & BTA_AV_FEAT_RCTG) {
      bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu,
                      static_cast<uint8_t>(bta_av_cb.sec_mask & ~BTM_SEC_IN_AUTHORIZE), BTA_ID_AV);
      bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", nullptr,
                      p_bta_av_cfg->avrc_tg_cat, BTA_ID_AV);
    }
    tUTL_COD cod{};
    cod.service = BTM_COD_SERVICE_CAPTURING;
    utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
  }
  // Security is listed as not supported unless content protection was enabled. Reconfigure is
  // listed in both cases.
  const uint16_t nsc = (bta_av_cb.features & BTA_AV_FEAT_PROTECT) ? AVDT_NSC_RECONFIG
                                                                   : (AVDT_NSC_RECONFIG | AVDT_NSC_SECURITY);
  APPL_TRACE_DEBUG("nsc_mask: 0x%x", nsc);
  // An empty name is passed on as null.
  const char* p_name = p_data->api_reg.p_service_name[0] != '\0' ? p_data->api_reg.p_service_name : nullptr;
  p_scb->suspend_sup = TRUE;
  p_scb->recfg_sup = TRUE;
  if (reg.chnl == BTA_AV_CHNL_AUDIO) {
    p_scb->media_type = AVDT_MEDIA_AUDIO;
    p_scb->p_act_tbl = bta_av_a2d_action;
    p_scb->p_cos = &bta_av_a2d_cos;
    tAVDT_CS cs{};
    cs.tsep = AVDT_TSEP_SRC;
    cs.media_type = AVDT_MEDIA_AUDIO;
    cs.cfg.num_codec = 1;
    cs.nsc_mask = nsc;
    cs.cfg.psc_mask = AVDT_PSC_TRANS;
    if (bta_av_cb.features & BTA_AV_FEAT_REPORT) {
      cs.cfg.psc_mask |= AVDT_PSC_REPORT;
      cs.p_report_cback = [](uint8_t, uint8_t, tAVDT_REPORT_DATA*) {};
    }
    if (bta_av_cb.features & BTA_AV_FEAT_DELAY_RPT) cs.cfg.psc_mask |= AVDT_PSC_DELAY_RPT;
    cs.mtu = p_bta_av_cfg->audio_mtu;
    cs.flush_to = L2CAP_DEFAULT_FLUSH_TO;
    // The callback is picked by slot, which is how later events find their way back to this
    // stream.
    cs.p_ctrl_cback = bta_av_dt_cback(p_scb->hdi);
    p_scb->cfg = cs.cfg;
    // Makes one endpoint per codec until init returns false, which ends the list. If creating one
    // fails, the loop stops and the endpoints made before it remain.
    for (uint8_t idx = 0; idx < BTA_AV_MAX_SEPS; ++idx) {
      uint8_t codec_type = 0;
      if (!p_scb->p_cos->init(&codec_type, cs.cfg.codec_info, &cs.cfg.num_protect, cs.cfg.protect_info, idx)) break;
      if (AVDT_CreateStream(&p_scb->seps[idx].av_handle, &cs) != AVDT_SUCCESS) break;
      p_scb->seps[idx].codec_type = codec_type;
      APPL_TRACE_DEBUG("audio[%d] av_handle: %d codec_type: %d", idx, p_scb->seps[idx].av_handle, codec_type);
    }
    // The service record is shared, so only the first audio stream creates it.
    if (bta_av_cb.reg_audio == 0) {
      bta_av_cb.sdp_a2d_handle = SDP_CreateRecord();
      A2D_AddRecord(UUID_SERVCLASS_AUDIO_SOURCE, p_name, nullptr, 0x0001, bta_av_cb.sdp_a2d_handle);
      bta_sys_add_uuid(UUID_SERVCLASS_AUDIO_SOURCE);
      if (bta_av_cb.features & BTA_AV_FEAT_RCTG) bta_av_rc_create(&bta_av_cb, AVCT_ACP, 0, BTA_AV_NUM_LINKS + 1);
      if (bta_av_cb.features & BTA_AV_FEAT_RCCT) {
        // The target role has already registered AVCT above, so the controller role does it only
        // when it is used alone.
        if (!(bta_av_cb.features & BTA_AV_FEAT_RCTG))
          bta_ar_reg_avct(p_bta_av_cfg->avrc_mtu, p_bta_av_cfg->avrc_br_mtu, 0, BTA_ID_AV);
        bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, nullptr, nullptr, p_bta_av_cfg->avrc_ct_cat, BTA_ID_AV);
      }
    }
    // One bit per slot: slot 0 sets 0x1 and slot 1 sets 0x2. A non-zero value stops the shared
    // set-up from running again.
    bta_av_cb.reg_audio |= static_cast<uint8_t>(1u << p_scb->hdi);
    APPL_TRACE_DEBUG("reg_audio: 0x%x", bta_av_cb.reg_audio);
  }
  tBTA_AV av{};
  av.registr = reg;
  if (bta_av_cb.p_cback != nullptr) bta_av_cb.p_cback(BTA_AV_REGISTER_EVT, &av);
}

// Here layer_specific carries a channel and not a handle, so every stream on that channel is told
// that data is ready.
void bta_av_ci_data(tBTA_AV_DATA* p_data) {
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb != nullptr && p_scb->chnl == p_data->hdr.layer_specific)
      bta_av_ssm_execute(p_scb, BTA_AV_SRC_DATA_READY_EVT, p_data);
  }
}

void bta_av_rpc_conn(tBTA_AV_DATA* p_data) {
  tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p_data->hdr.layer_specific);
  if (p_scb != nullptr) bta_av_co_video_report_conn(p_data->str_msg.msg.hdr.err_param, p_scb->avdt_handle);
}

// Start and stop requests are not tied to one stream: the event is translated once, then the same
// message is run through each registered stream in turn.
void bta_av_api_to_ssm(tBTA_AV_DATA* p_data) {
  const uint16_t event = p_data->hdr.event == BTA_AV_API_START_EVT ? BTA_AV_AP_START_EVT : BTA_AV_AP_STOP_EVT;
  p_data->hdr.event = event;
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr) {
      APPL_TRACE_DEBUG("AV channel not registered");
      continue;
    }
    bta_av_ssm_execute(p_scb, event, p_data);
  }
}

void nsm_enable(tBTA_AV_DATA* p) { bta_av_api_enable(p); }
using tBTA_AV_NSM = void (*)(tBTA_AV_DATA*);
// Indexed by the distance from BTA_AV_FIRST_NSM_EVT. The assertion below catches a wrong count but
// not a wrong order.
constexpr tBTA_AV_NSM bta_av_nsm_act[] = {
    nsm_enable,          bta_av_api_register, bta_av_api_deregister, bta_av_api_disconnect, bta_av_ci_data,
    bta_av_sig_chg,      bta_av_sig_timer,    bta_av_rc_disc_done,   bta_av_rc_closed,      bta_av_conn_chg,
    bta_av_dereg_comp,   bta_av_rpc_conn,     bta_av_api_to_ssm,     bta_av_api_to_ssm,
};
static_assert(sizeof bta_av_nsm_act / sizeof bta_av_nsm_act[0] == BTA_AV_LAST_EVT - BTA_AV_FIRST_NSM_EVT + 1);

}  // namespace

const tBTA_AV_CFG* p_bta_av_cfg = &bta_av_cfg;
const uint16_t* p_bta_av_rc_id = bta_av_rc_id;
const uint16_t* p_bta_av_rc_id_ac = bta_av_rc_id_ac;
const tBTA_SYS_REG bta_av_reg = {bta_av_hdl_event, BTA_AvDisable};

// Returns null for a handle with a zero index part, for an index beyond the table and for a slot
// nobody has registered, so callers must be ready for null.
tBTA_AV_SCB* bta_av_hndl_to_scb(uint16_t handle) {
  const int idx = (handle & BTA_AV_HNDL_MSK) - 1;
  if (idx < 0 || idx >= BTA_AV_NUM_STRS) return nullptr;
  return bta_av_cb.p_scb[idx];
}

// The event must lie in the range that bta_av_hdl_event checks, because it is used as a table
// index without another test.
void bta_av_sm_execute(tBTA_AV_CB* p_cb, uint16_t event, tBTA_AV_DATA* p_data) {
  APPL_TRACE_EVENT("AV event=0x%x state=%d", event, p_cb->state);
  const uint8_t* row = bta_av_st_tbl[p_cb->state][event - BTA_AV_API_DISABLE_EVT];
  // Stored before the action runs, so the action sees the new state and may still change it.
  p_cb->state = row[1];
  if (row[0] != BTA_AV_IGNORE) bta_av_action[row[0]](p_cb, p_data);
}

// Tests the ranges from the top down. An event that reaches the last branch is checked again by
// bta_av_ssm_execute, which also copes with a null stream.
BOOLEAN bta_av_hdl_event(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  auto* p_data = reinterpret_cast<tBTA_AV_DATA*>(p_msg);
  if (event > BTA_AV_LAST_EVT) return TRUE;
  if (event >= BTA_AV_FIRST_NSM_EVT) {
    bta_av_nsm_act[event - BTA_AV_FIRST_NSM_EVT](p_data);
  } else if (event >= BTA_AV_API_DISABLE_EVT && event <= BTA_AV_AVRC_NONE_EVT) {
    bta_av_sm_execute(&bta_av_cb, event, p_data);
  } else if (event >= BTA_AV_FIRST_SSM_EVT) {
    tBTA_AV_SCB* p_scb = bta_av_hndl_to_scb(p_msg->layer_specific);
    bta_av_ssm_execute(p_scb, event, p_data);
  }
  return TRUE;
}

// Decides whether a stream may go on in the present link role. As slave it may if bits covers the
// number of connected audio streams and the master feature is off. With bits 1, conn_audio 0x1
// passes, but 0x3 counts two streams and asks for a switch. FALSE means the caller must wait for
// the role change.
BOOLEAN bta_av_link_role_ok(tBTA_AV_SCB* p_scb, uint8_t bits) {
  uint8_t role = 0;
  // If the role cannot be read, nothing is switched and the stream is let through.
  if (BTM_GetRole(p_scb->peer_addr, &role) != BTM_SUCCESS) return TRUE;
  APPL_TRACE_DEBUG("bta_av_link_role_ok hndl:x%x role:%d, conn_audio:x%x, bits:%d, features:x%x", p_scb->hndl, role,
                   bta_av_cb.conn_audio, bits, bta_av_cb.features);
  if (role == BTM_ROLE_MASTER) return TRUE;
  if (bits >= A2D_BitsSet(bta_av_cb.conn_audio) && !(bta_av_cb.features & BTA_AV_FEAT_MASTER)) return TRUE;
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER)
    bta_sys_clear_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
  BTM_SwitchRole(p_scb->peer_addr, BTM_ROLE_MASTER, nullptr);
  // Records that the start is held until the role-change result arrives.
  p_scb->wait |= BTA_AV_WAIT_ROLE_SW_RES_START;
  return FALSE;
}

// Before this stream opens, makes sure the other connected stream's link is not in the slave role.
// TRUE means a switch is pending and the open must wait; bta_av_sys_rs_cback resumes it.
BOOLEAN bta_av_switch_if_needed(tBTA_AV_SCB* p_scb) {
  // Flips 0 to 1 and 1 to 0, which works only with two streams.
  const uint8_t other = static_cast<uint8_t>(p_scb->hdi ^ 1);
  tBTA_AV_SCB* p_o = bta_av_cb.p_scb[other];
  if (p_o == nullptr) return FALSE;
  const uint8_t mask = static_cast<uint8_t>(1u << other);
  if (!((bta_av_cb.conn_audio & mask) || (bta_av_cb.conn_video & mask))) return FALSE;
  uint8_t role = 0;
  if (BTM_GetRole(p_o->peer_addr, &role) != BTM_SUCCESS || role != BTM_ROLE_SLAVE) return FALSE;
  if (bta_av_cb.features & BTA_AV_FEAT_MASTER)
    bta_sys_clear_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_o->peer_addr);
  // If the switch could not be started, no role change may ever come, so a guard timer takes its
  // place. In the opening state its event runs SWITCH_ROLE.
  if (BTM_SwitchRole(p_o->peer_addr, BTM_ROLE_MASTER, nullptr) != BTM_CMD_STARTED)
    bta_sys_start_timer(&p_scb->timer, BTA_AV_AVRC_TIMER_EVT, BTA_AV_ROLE_SW_GUARD_MS);
  // The waiting stream is recorded, not the one whose link is being switched.
  bta_av_cb.rs_idx = static_cast<uint8_t>(p_scb->hdi + 1);
  return TRUE;
}

// Allows role switching again when exactly one audio stream is connected. The values 1 and 2 are
// the single-bit cases; 0 and 3 change nothing.
void bta_av_restore_switch() {
  const uint8_t bits = bta_av_cb.conn_audio;
  if (bits != 1 && bits != 2) return;
  tBTA_AV_SCB* p_scb = bta_av_cb.p_scb[bits == 1 ? 0 : 1];
  if (p_scb != nullptr) bta_sys_set_policy(BTA_ID_AV, HCI_ENABLE_MASTER_SLAVE_SWITCH, p_scb->peer_addr);
}

// Gives the largest packet usable by this stream. With two audio streams open,
// bta_av_dup_audio_buf sends the same packet to both, so the smaller MTU wins: a configured 900
// and another connected stream at 672 give 672.
uint16_t bta_av_chk_mtu(tBTA_AV_SCB* p_scb, uint16_t) {
  uint16_t ret = p_bta_av_cfg->audio_mtu;
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO) return ret;
  if (bta_av_cb.audio_open_cnt >= 2) {
    for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
      if (p == nullptr || p == p_scb || p->chnl != BTA_AV_CHNL_AUDIO) continue;
      const uint8_t mask = static_cast<uint8_t>(1u << p->hdi);
      APPL_TRACE_DEBUG("[%d] mtu: %d, mask:0x%x", p->hdi, p->stream_mtu, mask);
      if ((bta_av_cb.conn_audio & mask) && p->stream_mtu < ret) ret = p->stream_mtu;
    }
  }
  APPL_TRACE_DEBUG("bta_av_chk_mtu audio count:%d, conn_audio:0x%x, ret:%d", bta_av_cb.audio_open_cnt,
                   bta_av_cb.conn_audio, ret);
  return ret;
}

// Tells whether audio is already running, so a second stream can join it. Streams that the peer
// opened are left out by the acceptor role bit.
BOOLEAN bta_av_chk_start(tBTA_AV_SCB* p_scb) {
  BOOLEAN start = FALSE;
  if (p_scb->chnl != BTA_AV_CHNL_AUDIO || bta_av_cb.audio_open_cnt < 2 || (p_scb->role & BTA_AV_ROLE_AD_ACP))
    return FALSE;
  for (tBTA_AV_SCB* p : bta_av_cb.p_scb) {
    if (p == nullptr || p->chnl != BTA_AV_CHNL_AUDIO || !p->co_started) continue;
    start = TRUE;
    // co_started keeps the stream count for which the flush timeout was last set. When a second
    // stream opens, 1 differs from 2, so the field becomes 2 and entry 1 of the timeout table is
    // applied.
    if (p->co_started != bta_av_cb.audio_open_cnt) {
      p->co_started = bta_av_cb.audio_open_cnt;
      L2CA_SetFlushTimeout(p->peer_addr, p_bta_av_cfg->p_audio_flush_to[p->co_started - 1]);
    }
  }
  return start;
}

// Copies one encoded packet to the queue of the other started and connected audio stream. The
// source buffer stays with the caller, and if no buffer can be had that stream misses the packet.
void bta_av_dup_audio_buf(tBTA_AV_SCB* p_sscb, BT_HDR* p_buf) {
  if (bta_av_cb.audio_open_cnt < 2) return;
  for (tBTA_AV_SCB* p_scb : bta_av_cb.p_scb) {
    if (p_scb == nullptr || p_scb == p_sscb || p_scb->chnl != BTA_AV_CHNL_AUDIO || !p_scb->co_started) continue;
    if (!(bta_av_cb.conn_audio & (1u << p_scb->hdi))) continue;
    // The whole buffer is copied, header and leading space included, so the offset in the header
    // stays right in the copy.
    const uint16_t size = GKI_get_buf_size(p_buf);
    auto* p_new = static_cast<BT_HDR*>(GKI_getbuf(size));
    if (p_new == nullptr) continue;
    std::memcpy(p_new, p_buf, size);
    GKI_enqueue(&p_scb->a2d_q, p_new);
    // The queue is bounded: once over the limit, the oldest packet goes, so a slow peer cannot
    // build up delay.
    if (p_scb->a2d_q.count > p_bta_av_cfg->audio_mqs) {
      bta_av_co_audio_drop(p_scb->hndl);
      GKI_freebuf(GKI_dequeue(&p_scb->a2d_q));
    }
  }
}

// Queues a signalling change for the module-wide handler. bta_av_proc_stream_evt calls this for
// every stream event, so anything but connection events is filtered out here.
void bta_av_conn_cback(uint8_t, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data) {
  if (event != AVDT_CONNECT_IND_EVT && event != AVDT_DISCONNECT_IND_EVT && event != BTA_AR_AVDT_CONN_EVT) return;
  auto* p = static_cast<tBTA_AV_STR_MSG*>(GKI_getbuf(sizeof(tBTA_AV_STR_MSG)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_AV_SIG_CHG_EVT;
  // The header fields are reused: layer_specific carries the AVDTP event and offset its error
  // parameter.
  p->hdr.layer_specific = event;
  p->hdr.offset = p_data != nullptr ? p_data->hdr.err_param : 0;
  if (bd_addr != nullptr) {
    bdcpy(p->bd_addr, bd_addr);
    APPL_TRACE_DEBUG("conn_cback bd_addr:%02x-%02x-%02x-%02x-%02x-%02x", bd_addr[0], bd_addr[1], bd_addr[2],
                     bd_addr[3], bd_addr[4], bd_addr[5]);
  }
  bta_sys_sendmsg(p);
}
