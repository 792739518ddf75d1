// FM receiver module: configuration, API, the byte-table state machine, the
// request queue and the reporting of results.
#include <cstring>

#include "profiles/fm/bta_fm_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"

// Each BTA_Fm call packs its arguments into a message, and the work is done later in the protocol
// task. There bta_fm_hdl_event applies setter messages directly and passes the others to
// bta_fm_sm_execute, which finds an action and a next state in byte tables. The end of an
// operation is marked by bit 0x80 in pending_evt plus a BTA_FM_INT_CMPL_EVT message, on which
// bta_fm_int_cmpl builds the result and calls the user back. A request that arrives meanwhile may
// be held by bta_fm_q_evt, and bta_fm_next_inq posts it once the operation is over. These steps
// share bta_fm_cb.
tBTA_FM_CFG bta_fm_cfg = {
    {{23500, 44000, 0x40, 200}, {23500, 44000, 0x00, 100}, {12000, 26000, 0x00, 100}, {1800, 44000, 0x40, 100},
     {12000, 44000, 0x40, 100}},
    1000, 0, 300, 8, 30};
tBTA_FM_CFG* p_bta_fm_cfg = &bta_fm_cfg;
// Zero-filled at start, so state begins as BTA_FM_IDLE_ST (0), where the tables accept nothing but
// the enable request.
tBTA_FM_CB bta_fm_cb;

namespace {

constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
// One past the last action index. The static_assert below ties it to the size of bta_fm_action, so
// a new action needs this number raised too.
constexpr uint8_t BTA_FM_IGNORE = 37;

// Each row is {action index, next state}. Rows are counted from 1 in bta_fm_fsm_evt_for_st,
// because 0 there means the event is ignored.
constexpr tBTA_FM_ST_ROW bta_fm_st_idle[] = {
    {26, 1}};
// Most requests lead to state 2 (busy), a search to 6 and an AF jump to 5. Row 19 is the last step
// of a disable and returns to idle.
constexpr tBTA_FM_ST_ROW bta_fm_st_active[] = {
    {35, 1}, {1, 2}, {5, 2}, {2, 6}, {3, 2}, {9, 2}, {20, 2}, {25, 2}, {8, 2}, {10, 2}, {13, 1}, {15, 2}, {28, 2}, {29, 2}, {30, 2}, {33, 2}, {34, 2}, {0, 2}, {7, 0}, {11, 3}, {5, 3}, {21, 5}, {31, 1}, {32, 1}};
// Row 2 holds a request and moves to the queue state. Row 5 returns to active before
// bta_fm_int_cmpl runs.
constexpr tBTA_FM_ST_ROW bta_fm_st_busy[] = {
    {35, 2}, {16, 4}, {13, 2}, {6, 2}, {14, 1}, {12, 2}, {18, 2}, {27, 2}, {31, 2}, {32, 2}};
constexpr tBTA_FM_ST_ROW bta_fm_st_maint[] = {
    {35, 3}, {16, 4}, {6, 3}, {14, 1}, {12, 3}, {13, 3}, {31, 3}, {32, 3}};
// One request is already held here, so row 1 refuses most others as busy. Disable still takes row
// 2 and can replace the held request. Row 5 ends the operation and posts the held request.
constexpr tBTA_FM_ST_ROW bta_fm_st_queue[] = {
    {35, 4}, {16, 4}, {13, 4}, {6, 4}, {17, 1}, {12, 4}, {36, 4}, {18, 4}, {27, 4}, {31, 4}, {32, 4}};
// Apart from enable, API requests take row 2 here and are held, which also makes bta_fm_q_evt cut
// the jump short.
constexpr tBTA_FM_ST_ROW bta_fm_st_jump[] = {
    {35, 5}, {16, 5}, {6, 5}, {23, 5}, {12, 5}, {18, 5}, {24, 5}, {22, 5}, {21, 5}, {17, 1}, {31, 5}, {32, 5}};
// Disable and mute are held during a search. Most other requests are refused through row 1, and
// row 11 serves the user's abort.
constexpr tBTA_FM_ST_ROW bta_fm_st_search[] = {
    {35, 6}, {16, 6}, {13, 6}, {6, 6}, {14, 6}, {12, 6}, {18, 6}, {2, 6}, {19, 6}, {17, 1}, {4, 6}, {31, 6}, {32, 6}};
constexpr const tBTA_FM_ST_ROW* bta_fm_st_tbl[BTA_FM_NUM_ST] = {
    bta_fm_st_idle, bta_fm_st_active, bta_fm_st_busy, bta_fm_st_maint, bta_fm_st_queue, bta_fm_st_jump, bta_fm_st_search};
// Indexed by event number * 7 + state. A tune request (event 4) in the active state (1) reads
// entry 29, which is 5; the fifth row of bta_fm_st_active is {3, 2}, so bta_fm_tune_freq runs and
// the state becomes busy.
constexpr uint8_t bta_fm_fsm_evt_for_st[BTA_FM_NUM_EVT * BTA_FM_NUM_ST] = {
    1, 1, 1, 1, 1, 1, 1,  // 0x1F00
    0, 2, 2, 2, 2, 2, 2,  // 0x1F01
    0, 3, 2, 2, 1, 2, 1,  // 0x1F02
    0, 4, 2, 2, 1, 2, 1,  // 0x1F03
    0, 5, 2, 2, 1, 2, 1,  // 0x1F04
    0, 6, 2, 2, 1, 2, 1,  // 0x1F05
    0, 7, 2, 2, 1, 2, 2,  // 0x1F06
    0, 8, 2, 2, 1, 2, 1,  // 0x1F07
    0, 9, 2, 2, 1, 2, 1,  // 0x1F08
    0, 10, 2, 2, 1, 2, 1,  // 0x1F09
    0, 11, 3, 2, 3, 2, 3,  // 0x1F0A
    0, 12, 2, 2, 1, 2, 1,  // 0x1F0B
    0, 13, 2, 2, 1, 2, 1,  // 0x1F0C
    0, 14, 2, 2, 1, 2, 1,  // 0x1F0D
    0, 15, 2, 2, 1, 2, 1,  // 0x1F0E
    0, 16, 2, 2, 1, 2, 1,  // 0x1F0F
    0, 17, 2, 2, 1, 2, 1,  // 0x1F10
    0, 4, 2, 2, 1, 2, 1,  // 0x1F11
    0, 18, 0, 0, 0, 0, 0,  // 0x1F12
    0, 0, 4, 3, 4, 3, 4,  // 0x1F13
    0, 19, 0, 0, 0, 0, 0,  // 0x1F14
    0, 0, 5, 4, 5, 4, 5,  // 0x1F15
    0, 0, 6, 5, 6, 5, 6,  // 0x1F16
    0, 20, 3, 6, 3, 0, 0,  // 0x1F17
    0, 21, 2, 2, 7, 0, 0,  // 0x1F18
    0, 0, 7, 0, 8, 6, 7,  // 0x1F19
    0, 0, 0, 0, 0, 0, 8,  // 0x1F1A
    0, 0, 0, 0, 0, 0, 9,  // 0x1F1B
    0, 0, 0, 0, 0, 0, 10,  // 0x1F1C
    0, 0, 0, 0, 0, 7, 11,  // 0x1F1D
    0, 22, 0, 2, 0, 0, 0,  // 0x1F1E
    0, 0, 0, 0, 0, 8, 0,  // 0x1F1F
    0, 0, 0, 0, 0, 9, 0,  // 0x1F20
    0, 0, 0, 0, 0, 10, 0,  // 0x1F21
    0, 0, 8, 0, 9, 6, 0,  // 0x1F22
    0, 23, 9, 7, 10, 11, 12,  // 0x1F23
    0, 24, 10, 8, 11, 12, 13,  // 0x1F24
};

// The position in this array is the action number used in the state rows, so inserting or moving
// an entry changes the meaning of every row that names a later one.
tBTA_FM_ACTION* const bta_fm_action[] = {
    bta_fm_enable,          bta_fm_disable,        bta_fm_scan_freq,      bta_fm_tune_freq,
    bta_fm_abort,           bta_fm_read_rds,       bta_fm_vsc_cmpl,       bta_fm_disable_cmpl,
    bta_fm_set_rds_mode,    bta_fm_set_aud_mode,   bta_fm_set_audio_path, bta_fm_update_aud_data,
    bta_fm_flag_tout,       bta_fm_live_update,    bta_fm_int_cmpl,       bta_fm_set_deemphasis,
    bta_fm_q_evt,           bta_fm_next_inq,       bta_fm_cur_freq,       bta_fm_check_rds,
    bta_fm_mute_aud,        bta_fm_find_af,        bta_fm_af_jump,        bta_fm_jump_cmpl,
    bta_fm_af_abort,        bta_fm_set_step,       bta_fm_api_enable,     bta_fm_init_delay,
    bta_fm_set_region,      bta_fm_do_nfe,         bta_fm_chg_rds_type,   bta_fm_proc_vse,
    bta_fm_proc_vsc,        bta_fm_cfg_blend_mute, bta_volume_ctrl,       bta_fm_notify,
    bta_fm_restart_rds_read_timer};
static_assert(sizeof(bta_fm_action) / sizeof(bta_fm_action[0]) == BTA_FM_IGNORE);

const tBTA_SYS_REG bta_fm_reg = {bta_fm_hdl_event, nullptr};

template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  return p;
}

// For requests with no argument or one of up to 16 bits, which travels in layer_specific. Without
// a buffer the request is dropped.
void post_ls(uint16_t event, uint16_t value) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(BT_HDR));
  p->event = event;
  p->layer_specific = value;
  bta_sys_sendmsg(p);
}

// The direct setters' writes, in the protocol task.
void run_setter(const tBTA_FM_SETTER_MSG* p) {
  switch (p->hdr.layer_specific) {
    case 1: bta_fm_cb.snr_crit = static_cast<uint8_t>(p->value); break;
    case 2:
      bta_fm_cb.cos_crit = static_cast<uint8_t>(p->value);
      bta_fm_cb.cos_set = 1;
      break;
    case 3: bta_fm_cfg.poll_interval = p->value; break;
    case 4: bta_fm_af_set_margin(p->value, p->value2, p->value3); break;
    default: break;
  }
}

void post_setter(uint16_t kind, int32_t value) {
  auto* p = new_msg<tBTA_FM_SETTER_MSG>(BTA_FM_SETTER_EVT);
  if (p == nullptr) return;
  p->hdr.layer_specific = kind;
  p->value = value;
  bta_sys_sendmsg(p);
}

}  // namespace

void bta_fm_sm_execute(tBTA_FM_CB* p_cb, uint16_t event, tBTA_FM_MSG* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  // Both indexes are checked before the table is read, as an event number of 37 or more would
  // reach past its end.
  if (ev >= BTA_FM_NUM_EVT || p_cb->state >= BTA_FM_NUM_ST) return;
  const uint8_t row = bta_fm_fsm_evt_for_st[ev * BTA_FM_NUM_ST + p_cb->state];
  if (row == 0) return;
  const tBTA_FM_ST_ROW& r = bta_fm_st_tbl[p_cb->state][row - 1];
  if (bta_trc_on(5)) LogMsg(kDbg, "bta_fm_sm_execute: state %d event 0x%04x action %d", p_cb->state, event, r.action);
  // The state changes before the action runs, so an action sees the state being entered, not the
  // one the event arrived in.
  p_cb->state = r.next;
  if (r.action != BTA_FM_IGNORE) bta_fm_action[r.action](p_cb, p_data);
}

BOOLEAN bta_fm_hdl_event(BT_HDR* p_msg) {
  // Setters must be caught here: the low byte of 0x1F40 is 64, which the state machine would drop
  // as out of range. They therefore take effect in any state, idle included.
  if (p_msg->event == BTA_FM_SETTER_EVT) {
    run_setter(reinterpret_cast<tBTA_FM_SETTER_MSG*>(p_msg));
    return TRUE;
  }
  // Cleared before the table lookup, so the flag is released even where the event is ignored, as
  // in the idle state.
  if (p_msg->event == BTA_FM_VSE_EVT) bta_fm_vse_posted = false;
  bta_fm_sm_execute(&bta_fm_cb, p_msg->event, reinterpret_cast<tBTA_FM_MSG*>(p_msg));
  return TRUE;
}

// ---- API --------------------------------------------------------------------

void BTA_FmEnable(uint8_t func_mask, tBTA_FM_CBACK* p_cback, uint8_t app_id) {
  GKI_sched_lock();
  // The handler is registered before the enable message is posted, so the message finds it in
  // place.
  bta_sys_register(BTA_ID_FM, &bta_fm_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_FM_API_ENABLE>(BTA_FM_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->app_id = app_id;
  p->p_cback = p_cback;
  p->func_mask = func_mask;
  bta_sys_sendmsg(p);
}

void BTA_FmDisable() {
  bta_sys_deregister(BTA_ID_FM);
  post_ls(BTA_FM_API_DISABLE_EVT, 0);
}

void BTA_FmReadRDS() { post_ls(BTA_FM_API_READ_RDS_EVT, 0); }

void BTA_FmSearchFreq(uint8_t scn_mode, uint8_t rssi_thresh, const tBTA_FM_SCH_RDS_COND* p_rds_cond) {
  auto* p = new_msg<tBTA_FM_API_SCAN>(BTA_FM_API_SFREQ_EVT);
  if (p != nullptr) {
    p->scn_mode = scn_mode;
    p->rssi_thresh = rssi_thresh;
    if (p_rds_cond != nullptr) {
      // The condition is copied into the message and the pointer aimed at that copy, so the
      // caller's record may go away once this call returns.
      p->rds_cond = *p_rds_cond;
      p->p_rds_cond = &p->rds_cond;
    }
    bta_sys_sendmsg(p);
  }
}

void BTA_FmComboSearch(uint16_t start_freq, uint16_t end_freq, uint8_t rssi_thresh, uint8_t direction,
                       uint8_t scn_method, uint8_t multi_ch, const tBTA_FM_SCH_RDS_COND* p_rds_cond) {
  auto* p = new_msg<tBTA_FM_API_COMBO_SCAN>(BTA_FM_API_COMBO_SFREQ_EVT);
  if (p != nullptr) {
    p->start_freq = start_freq;
    p->end_freq = end_freq;
    p->rssi = rssi_thresh;
    p->direction = direction;
    p->scn_method = scn_method;
    p->multi_ch = multi_ch;
    if (p_rds_cond != nullptr) {
      p->rds_cond = *p_rds_cond;
      p->p_rds_cond = &p->rds_cond;
    }
    bta_sys_sendmsg(p);
  }
}

void BTA_FmTuneFreq(uint16_t freq) {
  auto* p = new_msg<tBTA_FM_API_TUNE>(BTA_FM_API_TFREQ_EVT);
  if (p != nullptr) {
    p->freq = freq;
    bta_sys_sendmsg(p);
  }
}

void BTA_FmSearchAbort() { post_ls(BTA_FM_API_ABORT_EVT, 0); }
void BTA_FmSetAudioMode(uint8_t mode) { post_ls(BTA_FM_API_AUD_MODE_EVT, mode); }
void BTA_FmMute(uint8_t on) {
  auto* p = new_msg<tBTA_FM_API_MUTE>(BTA_FM_API_MUTE_EVT);
  if (p == nullptr) return;
  p->on = on;
  bta_sys_sendmsg(p);
}
void BTA_FmSetScanStep(uint8_t step) { post_ls(BTA_FM_API_SCANSTEP_EVT, step); }
void BTA_FmSetRDSMode(uint8_t rds_on, uint8_t af_on, const void* p_af_info) {
  auto* p = new_msg<tBTA_FM_API_RDS_MODE>(BTA_FM_API_RDS_MODE_EVT);
  if (p == nullptr) return;
  p->rds_on = rds_on;
  p->af_on = af_on;
  // Reads 84 bytes, the size of tBTA_FM_AF_INFO, so a non-null record must be at least that long.
  // Without a record the field stays zero.
  if (p_af_info != nullptr) std::memcpy(p->af_info, p_af_info, sizeof(p->af_info));
  bta_sys_sendmsg(p);
}
void BTA_FmConfigAudioPath(uint8_t path) { post_ls(BTA_FM_API_AUD_PATH_EVT, path); }
void BTA_FmReadAudioQuality(uint8_t on) { post_ls(BTA_FM_API_AUD_DATA_EVT, on); }
void BTA_FmConfigDeemphasis(uint8_t tc) { post_ls(BTA_FM_API_DEEMPHA_EVT, tc); }
void BTA_FmSetRegion(uint8_t region) { post_ls(BTA_FM_API_SET_REG_EVT, region); }
void BTA_FmEstNoiseFloor(uint8_t level) { post_ls(BTA_FM_API_NFE_EVT, level); }
void BTA_FmSetRdsRbds(uint8_t type) { post_ls(BTA_FM_API_RDS_TYPE_EVT, type); }
uint8_t BTA_FmConfigBlendSoftMuteParams(const tBTA_FM_BLEND_MUTE* p_record) {
  if (p_record == nullptr) return 0;
  auto* p = new_msg<tBTA_FM_API_BLEND_MUTE>(BTA_FM_API_BLEND_MUTE_EVT);
  if (p == nullptr) return 0;
  p->record = *p_record;
  bta_sys_sendmsg(p);
  return 1;
}
void BTA_FmVolumeControl(uint16_t volume) { post_ls(BTA_FM_API_VOLUME_EVT, volume); }

// Checked here, written in the protocol task: the control block is the
// protocol task's alone.
tBTA_FM_STATUS BTA_FmSetSchCriteria(uint8_t type, const uint8_t* p_value) {
  // The null test comes first, so p_value is not read through a null pointer by the later tests.
  // Type 1 accepts 0 to 31, type 2 any byte.
  if (p_value == nullptr || (type != 1 && type != 2) || (type == 1 && p_value[0] > 31)) {
    LogMsg(kWarn, "Illegal Search Criteria type : 0x%02x snr = %d", type, p_value != nullptr ? p_value[0] : 0);
    return BTA_FM_ERR_PARAM;
  }
  // The criterion type doubles as the setter kind, 1 or 2.
  post_setter(type, p_value[0]);
  return BTA_FM_OK;
}

void BTA_FmsetMargin(int margin_cnt, int fail_1st, int fail_2nd) {
  auto* p = new_msg<tBTA_FM_SETTER_MSG>(BTA_FM_SETTER_EVT);
  if (p == nullptr) return;
  p->hdr.layer_specific = 4;
  p->value = margin_cnt;
  p->value2 = fail_1st;
  p->value3 = fail_2nd;
  bta_sys_sendmsg(p);
}

tBTA_FM_STATUS BTA_FmSetSignalNotifSetting(int32_t interval_ms) {
  if (interval_ms <= 0) return BTA_FM_ERR_PARAM;
  post_setter(3, interval_ms);
  return BTA_FM_OK;
}

// ---- requests while busy, reports -------------------------------------------

void bta_fm_q_evt(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const auto* held = reinterpret_cast<const BT_HDR*>(p_cb->q_evt_buf);
  if ((p_cb->sch_abort == 0 && held->event != BTA_FM_API_DISABLE_EVT) || p_cb->q_evt_pending == 0) {
    // Requests are smaller than the held copy: take what the buffer holds.
    const size_t have = GKI_get_buf_size(p_data);
    const size_t n = have < BTA_FM_MSG_SIZE ? have : BTA_FM_MSG_SIZE;
    // Cleared first so that a shorter message leaves no bytes of an earlier request behind it.
    std::memset(p_cb->q_evt_buf, 0, BTA_FM_MSG_SIZE);
    std::memcpy(p_cb->q_evt_buf, p_data, n);
    p_cb->q_evt_pending = 1;
  } else {
    if (bta_trc_on(2))
      LogMsg(kWarn, "queue event: in progress of aborting -pending_evt:%d, sch_abort:%d", p_cb->pending_evt,
             p_cb->sch_abort);
    return;
  }
  // A disable does not wait for a search to run its course, and an AF jump gives way to whatever
  // request was just held.
  if (p_cb->pending_evt == BTA_FM_SEARCH_EVT && p_data->hdr.event == BTA_FM_API_DISABLE_EVT && p_cb->sch_abort == 0) {
    bta_fm_abort(p_cb, p_data);
  } else if (p_cb->pending_evt == BTA_FM_AF_JMP_EVT) {
    bta_fm_af_abort(p_cb, p_data);
  }
}

void bta_fm_next_inq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (p_cb->q_evt_pending != 1) return;
  // The finished operation is reported before the held request is posted, so results reach the
  // user in order. An AF jump is left out of this step.
  if ((p_cb->pending_evt & 0x7F) != BTA_FM_AF_JMP_EVT) bta_fm_int_cmpl(p_cb, p_data);
  // If the receiver is no longer enabled, the held request is dropped instead of posted.
  if (p_cb->enabled) bta_fm_post_msg(reinterpret_cast<const BT_HDR*>(p_cb->q_evt_buf)->event, p_cb->q_evt_buf);
  p_cb->q_evt_pending = 0;
}

// Refuses a request with status BTA_FM_BUSY under the event number of its result: the low byte of
// the message event, so 0x1F05 is answered with event 5. A refused tune returns the frequency it
// asked for, the others the current one.
void bta_fm_notify(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (p_cb->p_cback == nullptr || p_data == nullptr || p_data->hdr.event > BTA_FM_API_COMBO_SFREQ_EVT) return;
  uint8_t ev = static_cast<uint8_t>(p_data->hdr.event & 0xFF);
  if (p_data->hdr.event == BTA_FM_API_COMBO_SFREQ_EVT) ev = BTA_FM_SEARCH_CMPL_EVT;
  tBTA_FM d{};
  d.chnl_info.status = BTA_FM_BUSY;
  d.chnl_info.freq = p_data->hdr.event == BTA_FM_API_TFREQ_EVT ? p_data->tune.freq : bta_fm_to_10khz(p_cb->cur_freq);
  p_cb->p_cback(ev, &d);
}

void bta_fm_end_now(tBTA_FM_CB* p_cb) {
  p_cb->pending_evt |= 0x80;
  bta_fm_post_msg(BTA_FM_INT_CMPL_EVT, nullptr);
}

void bta_fm_int_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // Below 0x80 the operation is still running, and 0xFF means none is pending. A finished one
  // reads, for example, 0x85, which the next line turns back into event 5.
  if (p_cb->pending_evt < 0x80 || p_cb->pending_evt == 0xFF) return;
  p_cb->pending_evt &= 0x7F;
  const uint8_t ev = p_cb->pending_evt;
  tBTA_FM d{};
  d.status = p_cb->status;
  bool report = true;
  switch (ev) {
    case BTA_FM_DISABLE_EVT:
      // The disable is not finished yet: this message runs bta_fm_disable_cmpl and takes the state
      // to idle. No callback is made from here.
      bta_fm_post_msg(BTA_FM_INT_DISABLE_EVT, nullptr);
      return;
    case BTA_FM_RDS_UPD_EVT:
      // With the RDS interrupt enabled nothing is reported. The read timer starts only if RDS is
      // on and a period is set; the default period is 0.
      if (p_cb->intr_mask & BTA_FM_FLG_RDS_WLINE) {
        report = false;
        if ((p_cb->rds_mode & 1) && bta_fm_cfg.rds_read_period > 0)
          bta_sys_start_timer(&p_cb->rds_tmr, BTA_FM_RDS_READ_TOUT_EVT, bta_fm_cfg.rds_read_period);
      }
      break;
    case BTA_FM_SEARCH_CMPL_EVT:
      if (p_cb->status == BTA_FM_OK) {
        // A new station: AF following's filters start again.
        p_cb->af_cb.filt_ber = BTA_FM_AF_BER_SEED;
        p_cb->af_cb.filt_rssi = p_cb->af_cb.filt_snr = 0;
      }
      // An abort outranks the stored status. sch_mode is read here and reset to 0xFF below, so
      // this order must stay.
      d.chnl_info.status = p_cb->sch_abort ? uint8_t{BTA_FM_SCAN_ABORT} : (p_cb->sch_mode <= 0x80 ? p_cb->status : uint8_t{BTA_FM_OK});
      d.chnl_info.rssi = p_cb->rssi;
      // cur_freq is in register form: 23500 gives (23500 + 64000) / 10 = 8750, that is 87.50 MHz.
      d.chnl_info.freq = bta_fm_to_10khz(p_cb->cur_freq);
      p_cb->dual_scan &= static_cast<uint8_t>(~1);
      p_cb->sch_mode = 0xFF;
      p_cb->sch_rssi = p_cb->rds_sch = p_cb->sch_abort = p_cb->combo_sch = 0;
      p_cb->dual_freq50 = p_cb->dual_freq100 = p_cb->sch_freq = 0;
      // This message takes the machine from the search state to active and releases a held
      // request.
      bta_fm_post_msg(BTA_FM_SCAN_CMPL, nullptr);
      break;
    case BTA_FM_TUNE_EVT:
    case BTA_FM_SEARCH_EVT:
    case BTA_FM_AF_JMP_EVT:
      if (ev == BTA_FM_TUNE_EVT) {
        // A new station: its list and filters start again with its record.
        bta_sys_stop_timer(&p_cb->af_cb.ber_tmr);
        p_cb->af_cb = {};
      }
      report = bta_fm_chnl_cback(p_cb, &d) != 0;
      break;
    case BTA_FM_AUD_MODE_EVT: d.value.value = p_cb->aud_mode; break;
    case BTA_FM_MUTE_AUD_EVT: d.value.value = (p_cb->aud_ctrl >> 1) & 1; break;
    case BTA_FM_SCAN_STEP_EVT: d.value.value = p_cb->scan_step; break;
    case BTA_FM_RDS_MODE_EVT:
      d.rds_mode.rds_on = p_cb->rds_mode & 1;
      d.rds_mode.af_on = (p_cb->rds_mode >> 4) & 1;
      break;
    case BTA_FM_AUD_PATH_EVT: d.value.value = p_cb->aud_path; break;
    case BTA_FM_AUD_DATA_EVT:
      report = false;
      bta_fm_live_update(p_cb, nullptr);
      break;
    case BTA_FM_SET_DEEMPH_EVT: d.value.value = p_cb->aud_ctrl & 0x40; break;
    case BTA_FM_SET_REGION_EVT: d.value.value = p_cb->region; break;
    case BTA_FM_NFL_EVT: d.value.value = p_cb->nfloor; break;
    case BTA_FM_RDS_TYPE_EVT: d.value.value = (p_cb->func_mask & BTA_FM_RBDS_BIT) ? 1 : 0; break;
    case BTA_FM_VOLUME_EVT: d.volume.volume = p_cb->volume; break;
    default: break;
  }
  // A search event reports one step and lets bta_fm_proc_sch_evt decide how to go on, so status
  // and pending_evt are not reset here.
  if (ev == BTA_FM_SEARCH_EVT) {
    if (report && p_cb->p_cback != nullptr) p_cb->p_cback(ev, &d);
    bta_fm_proc_sch_evt(p_cb);
    return;
  }
  // Both are reset before the callback, so the user is called with no operation marked as pending.
  p_cb->status = BTA_FM_OK;
  p_cb->pending_evt = 0xFF;
  if (report && p_cb->p_cback != nullptr) p_cb->p_cback(ev, &d);
}
