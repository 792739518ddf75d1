// FM transmitter module: configuration, API, the state machine and its
// driver, and the names its logs use.
#include <array>
#include <cstring>

#include "profiles/fm/bta_fmtx_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"

// The entries pair by index with those of BTA_FMTX_HIGH_BOUND: index 1, for example, spans 7600 to
// 9000. Keep both arrays in the same order and length when one is changed.
const uint16_t BTA_FMTX_LOW_BOUND[3] = {8810, 7600, 8750};
const uint16_t BTA_FMTX_HIGH_BOUND[3] = {10790, 9000, 10800};
const uint16_t BTA_FMTX_BW[3] = {5, 10, 20};

tBTA_FMTX_CFG bta_fmtx_cfg = {2000, 5000, 1000, 0, nullptr, 1, 0};
tBTA_FMTX_CFG* p_bta_fmtx_cfg = &bta_fmtx_cfg;
tBTA_FMTX_CB bta_fmtx_cb;

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

// Action numbers, in the order of bta_fmtx_action; 26 is the busy answer.
enum : uint8_t {
  // The numbers index bta_fmtx_action, so a new action goes in before A_IGNORED and its function
  // at the same position in that table. NUM_ACTIONS equals A_IGNORED, so the table holds slots 0
  // to 25 and the busy answer has none; the driver must test for it before it indexes.
  A_API_ENABLE, A_DISABLE, A_POWER, A_SET_FREQ, A_DO_CFG, A_MUTE, A_GET_INTF, A_SCH_CHNL, A_RDS_INIT, A_RDS_UPD,
  A_RAW, A_ABORT, A_CHIRP, A_ENABLE, A_VSC_CMPL, A_INT_CMPL, A_NEXT_INQ, A_DISABLE_CMPL, A_FLAG_TOUT, A_PROC_INTP,
  A_INTF_NOTIF, A_ENABLE_CONT, A_READ_RSSI, A_Q_EVT, A_SCAN_TIMER, A_AUD_DETECT, A_IGNORED,
  NUM_ACTIONS = A_IGNORED,
};

// The size comes from NUM_ACTIONS, not from the initialisers, so a function left out would still
// compile and leave a null pointer in the last slot.
tBTA_FMTX_ACTION* const bta_fmtx_action[NUM_ACTIONS] = {
    bta_fmtx_api_enable,   bta_fmtx_disable,   bta_fmtx_power,       bta_fmtx_set_freq,  bta_fmtx_do_cfg,
    bta_fmtx_mute_act,     bta_fmtx_get_intf,  bta_fmtx_sch_chnl,    bta_fmtx_rds_init,  bta_fmtx_rds_upd,
    bta_fmtx_raw_data,     bta_fmtx_abort,     bta_fmtx_chirp,       bta_fmtx_enable,    bta_fmtx_vsc_cmpl,
    bta_fmtx_int_cmpl,     bta_fmtx_next_inq,  bta_fmtx_disable_cmpl, bta_fmtx_flag_tout, bta_fmtx_proc_intp,
    bta_fmtx_intf_notif,   bta_fmtx_enable_cont, bta_fmtx_read_rssi, bta_fmtx_q_evt,     bta_fmtx_scan_timer,
    bta_fmtx_aud_detect};

// One outcome of an event: the action to run and the state the machine takes on just before
// running it.
struct Row {
  uint8_t action;
  uint8_t next;
};
constexpr uint8_t NONE = 0xFF;  // the event is dropped
constexpr uint8_t I = BTA_FMTX_IDLE_ST, AC = BTA_FMTX_ACTIVE_ST, TX = BTA_FMTX_TXPG_ST, QU = BTA_FMTX_QUEUE_ST;
// The 0 in next is never used, because build_tables skips every cell whose action is NONE.
constexpr Row DROP{NONE, 0};

// The table by event (rows) and state (IDLE, ACTIVE, TXPG, QUEUE).
constexpr Row kCells[BTA_FMTX_NUM_EVT][BTA_FMTX_NUM_ST] = {
    /* 0x00 API_ENABLE */ {{A_API_ENABLE, AC}, DROP, {A_IGNORED, TX}, {A_IGNORED, QU}},
    /* 0x01 API_DISABLE */ {DROP, {A_DISABLE, TX}, {A_Q_EVT, QU}, {A_Q_EVT, QU}},
    /* 0x02 API_PWR */ {DROP, {A_POWER, TX}, {A_IGNORED, TX}, {A_IGNORED, QU}},
    /* 0x03 API_SET_FREQ */ {DROP, {A_SET_FREQ, TX}, {A_Q_EVT, QU}, {A_IGNORED, QU}},
    /* 0x04 API_CFG */ {DROP, {A_DO_CFG, TX}, {A_IGNORED, TX}, {A_IGNORED, QU}},
    /* 0x05 API_MUTE */ {DROP, {A_MUTE, TX}, {A_IGNORED, TX}, {A_IGNORED, QU}},
    /* 0x06 API_INTF */ {DROP, {A_GET_INTF, TX}, {A_Q_EVT, QU}, {A_IGNORED, QU}},
    /* 0x07 API_BCHNL */ {DROP, {A_SCH_CHNL, TX}, {A_Q_EVT, QU}, {A_IGNORED, QU}},
    /* 0x08 API_RDS_INIT */ {DROP, {A_RDS_INIT, TX}, {A_Q_EVT, QU}, {A_IGNORED, QU}},
    /* 0x09 API_RDS_UPD */ {DROP, {A_RDS_UPD, TX}, {A_IGNORED, TX}, {A_IGNORED, QU}},
    /* 0x0A API_RDS_RAW */ {DROP, {A_RAW, TX}, {A_Q_EVT, QU}, DROP},
    /* 0x0B API_ABORT */ {DROP, {A_ABORT, AC}, {A_ABORT, TX}, {A_ABORT, QU}},
    /* 0x0C API_CHIRP */ {DROP, {A_CHIRP, TX}, DROP, DROP},
    /* 0x0D INT_ENABLE */ {DROP, {A_ENABLE, TX}, DROP, DROP},
    /* 0x0E VSC_CMPL */ {DROP, DROP, {A_VSC_CMPL, TX}, {A_VSC_CMPL, QU}},
    /* 0x0F INT_CMPL */ {DROP, DROP, {A_INT_CMPL, AC}, {A_NEXT_INQ, AC}},
    /* 0x10 INT_DISABLE */ {DROP, {A_DISABLE_CMPL, I}, DROP, DROP},
    /* 0x11 FLAG_TOUT */ {DROP, DROP, {A_FLAG_TOUT, TX}, {A_FLAG_TOUT, QU}},
    /* 0x12 INTP */ {DROP, DROP, {A_PROC_INTP, TX}, {A_PROC_INTP, QU}},
    /* 0x13 NOTF_TOUT */ {DROP, {A_INTF_NOTIF, TX}, {A_Q_EVT, QU}, {A_GET_INTF, QU}},
    /* 0x14 ENABLE_TOUT */ {DROP, DROP, {A_ENABLE_CONT, TX}, DROP},
    /* 0x15 SCAN_INTP */ {DROP, DROP, {A_READ_RSSI, TX}, {A_READ_RSSI, QU}},
    /* 0x16 INT_SCAN */ {DROP, {A_SCH_CHNL, TX}, {A_Q_EVT, QU}, {A_SCAN_TIMER, QU}},
    /* 0x17 audio detected */ {DROP, {A_ABORT, AC}, DROP, DROP},
};

// From the cells: each state's own rows, and the row number (from 1) of
// every event in every state, 0 when dropped.
struct Tables {
  // Each state's rows are packed from the front; the unused tail stays zeroed, and no entry of
  // evt_for_st points into it.
  Row rows[BTA_FMTX_NUM_ST][BTA_FMTX_NUM_EVT]{};
  // Flat array indexed by event times BTA_FMTX_EVT_COLS plus state. BTA_FMTX_EVT_COLS must
  // therefore not be smaller than BTA_FMTX_NUM_ST, or the states of one event would overlap the
  // next event's.
  uint8_t evt_for_st[BTA_FMTX_NUM_EVT * BTA_FMTX_EVT_COLS]{};
};
// Goes through the events of each state and gives equal cells one shared row. In ACTIVE,
// API_ENABLE is dropped and events 0x01 to 0x07 take rows 1 to 7; INT_SCAN later repeats the cell
// of API_BCHNL, {A_SCH_CHNL, TX}, so its entry is 7 as well and no row is added.
constexpr Tables build_tables() {
  Tables t{};
  for (uint8_t st = 0; st < BTA_FMTX_NUM_ST; ++st) {
    uint8_t n = 0;
    for (uint8_t ev = 0; ev < BTA_FMTX_NUM_EVT; ++ev) {
      const Row c = kCells[ev][st];
      if (c.action == NONE) continue;
      uint8_t found = 0;
      for (uint8_t k = 0; k < n; ++k)
        if (t.rows[st][k].action == c.action && t.rows[st][k].next == c.next) found = static_cast<uint8_t>(k + 1);
      if (found == 0) {
        t.rows[st][n] = c;
        // The increment comes first, so found is the position from 1 of the row just stored at n.
        found = ++n;
      }
      t.evt_for_st[ev * BTA_FMTX_EVT_COLS + st] = found;
    }
  }
  return t;
}
// Built by the compiler, so changing a cell in kCells is enough to change both tables, and an
// index out of range in build_tables stops the build.
constexpr Tables kTables = build_tables();
constexpr const auto& bta_fmtx_fsm_evt_for_st = kTables.evt_for_st;
constexpr const auto& bta_fmtx_st_tbl = kTables.rows;

const tBTA_SYS_REG bta_fmtx_reg = {bta_fmtx_hdl_event, nullptr};

// Takes a message buffer and zeroes it before the event is set. The zeroing matters for requests
// that carry a pointer: bta_fmtx_hdl_event frees whatever non-null pointer it finds there. T must
// have a BT_HDR named hdr. Null means no buffer was to be had, and the API calls then drop the
// request without a report.
template <typename T>
T* new_msg(uint16_t event) {
  auto* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  return p;
}

void post_u8(uint16_t event, uint8_t value) {
  auto* p = new_msg<tBTA_FMTX_API_U8>(event);
  if (p == nullptr) return;
  p->value = value;
  bta_sys_sendmsg(p);
}

// A copy of the caller's bytes in a kernel buffer, for a request to own.
void* copy_buf(const void* p_src, uint16_t len) {
  // A length of 0 still takes one byte, so a null result means only that the allocation failed and
  // callers need no separate case for empty data.
  void* p = GKI_getbuf(len == 0 ? 1 : len);
  if (p != nullptr && len != 0) std::memcpy(p, p_src, len);
  return p;
}

}  // namespace

// ---- Driver -----------------------------------------------------------------

void** bta_fmtx_msg_owned(tBTA_FMTX_MSG* p_msg) {
  if (p_msg == nullptr) return nullptr;
  switch (p_msg->hdr.event) {
    case BTA_FMTX_API_RDS_INIT_EVT: return &p_msg->rds_init.p_cfg;
    case BTA_FMTX_API_RDS_RAW_EVT: return &p_msg->raw.p_data;
    case BTA_FMTX_API_CHIRP_EVT: return &p_msg->chirp.p_tones;
    default: return nullptr;
  }
}

// Looks the event up by its low byte and the current state, enters the next state and runs the
// action. API_BCHNL in ACTIVE reads entry 7, so it uses rows[ACTIVE][6]: the state becomes TXPG
// and bta_fmtx_sch_chnl runs. An event or state outside the tables, or a dropped cell, changes
// nothing.
void bta_fmtx_sm_execute(tBTA_FMTX_CB* p_cb, uint16_t event, tBTA_FMTX_MSG* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= BTA_FMTX_NUM_EVT || p_cb->state >= BTA_FMTX_NUM_ST) return;
  const uint8_t row = bta_fmtx_fsm_evt_for_st[ev * BTA_FMTX_EVT_COLS + p_cb->state];
  if (row == 0) return;
  const Row& r = bta_fmtx_st_tbl[p_cb->state][row - 1];
  const uint8_t old = p_cb->state;
  if (bta_trc_on(5)) {
    LogMsg(kDbg, "BTA_FM Event Handler: State 0x%02x [%s], Event [%s]", old, bta_fmtx_state_code(old),
           bta_fmtx_evt_code(event));
    LogMsg(kDbg, "BTA FM FSM Debug: In State: %s - Event: %s - Local Event #%d\n", bta_fmtx_state_code(old),
           bta_fmtx_evt_code(event), ev);
  }
  // The state changes before the action runs, so an action that sets the state itself, or feeds
  // another event in, has the last word. The trace below therefore compares against the state
  // after the action.
  p_cb->state = r.next;
  if (r.action == A_IGNORED) {
    bta_fmtx_api_ignored(p_cb, p_data);
  } else {
    bta_fmtx_action[r.action](p_cb, p_data);
  }
  if (bta_trc_on(5) && old != p_cb->state)
    LogMsg(kDbg, "BTA_FM State Change: [%s] -> [%s] after Event [%s]", bta_fmtx_state_code(old),
           bta_fmtx_state_code(p_cb->state), bta_fmtx_evt_code(event));
}

// An action that wants to keep the carried block must set the message's pointer to null; otherwise
// the block is freed here, also when the event was dropped or answered as busy.
BOOLEAN bta_fmtx_hdl_event(BT_HDR* p_msg) {
  auto* p = reinterpret_cast<tBTA_FMTX_MSG*>(p_msg);
  bta_fmtx_sm_execute(&bta_fmtx_cb, p_msg->event, p);
  // A request that was not kept frees what it carried; a kept one took it.
  if (void** owned = bta_fmtx_msg_owned(p); owned != nullptr && *owned != nullptr) {
    GKI_freebuf(*owned);
    *owned = nullptr;
  }
  return TRUE;
}

// Posts a copy of the caller's message under the given event, or a zeroed one when there is none.
// The copy is shallow: a pointer in the message is then shared with the caller's original, so just
// one of the two may free its block. False means nothing was sent.
bool bta_fmtx_post_msg(uint16_t event, const tBTA_FMTX_MSG* p_msg) {
  auto* p = static_cast<tBTA_FMTX_MSG*>(GKI_getbuf(BTA_FMTX_MSG_SIZE));
  if (p == nullptr) return false;
  if (p_msg != nullptr) {
    std::memcpy(p, p_msg, sizeof(tBTA_FMTX_MSG));
  } else {
    std::memset(p, 0, sizeof(tBTA_FMTX_MSG));
  }
  p->hdr.event = event;
  bta_sys_sendmsg(p);
  return true;
}

// ---- API --------------------------------------------------------------------

void BTA_FmtxEnable(tBTA_FMTX_CBACK* p_cback) {
  // The handler is registered under the scheduler lock and before the message is sent, so the
  // enable event has a handler to go to.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_FMTX, &bta_fmtx_reg);
  GKI_sched_unlock();
  auto* p = new_msg<tBTA_FMTX_API_ENABLE>(BTA_FMTX_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_FmtxDisable() {
  auto* p = new_msg<tBTA_FMTX_API_U8>(BTA_FMTX_API_DISABLE_EVT);
  if (p != nullptr) bta_sys_sendmsg(p);
}

void BTA_FmtxPower(uint8_t on) { post_u8(BTA_FMTX_API_PWR_EVT, on); }
void BTA_FmtxMute(uint8_t value) { post_u8(BTA_FMTX_API_MUTE_EVT, value); }
void BTA_FmtxGetIntfNotif(uint8_t mask) { post_u8(BTA_FMTX_API_INTF_EVT, mask); }

void BTA_FmtxSetFreq(uint16_t freq) {
  auto* p = new_msg<tBTA_FMTX_API_FREQ>(BTA_FMTX_API_SET_FREQ_EVT);
  if (p == nullptr) return;
  p->freq = freq;
  bta_sys_sendmsg(p);
}

void BTA_FmtxConfig(uint8_t type, uint8_t value) {
  auto* p = new_msg<tBTA_FMTX_API_CFG>(BTA_FMTX_API_CFG_EVT);
  if (p == nullptr) return;
  p->type = type;
  p->value = value;
  bta_sys_sendmsg(p);
}

void BTA_FmtxBestChnls(uint8_t count, uint8_t optimise) {
  auto* p = new_msg<tBTA_FMTX_API_BCHNL>(BTA_FMTX_API_BCHNL_EVT);
  if (p == nullptr) return;
  p->count = count;
  p->optimise = optimise;
  bta_sys_sendmsg(p);
}

// A null p_cfg travels as null; otherwise the structure is copied, so the caller's may go as soon
// as the call returns. When the copy fails the request is freed unsent.
void BTA_FmtxRdsInit(uint8_t mode, const tBTA_FMTX_RDS_CFG* p_cfg) {
  auto* p = new_msg<tBTA_FMTX_API_RDS_INIT>(BTA_FMTX_API_RDS_INIT_EVT);
  if (p == nullptr) return;
  p->mode = mode;
  if (p_cfg != nullptr && (p->p_cfg = copy_buf(p_cfg, sizeof(*p_cfg))) == nullptr) {
    GKI_freebuf(p);
    return;
  }
  bta_sys_sendmsg(p);
}

void BTA_FmtxRdsAutoUpdate(uint8_t type, const uint8_t* p_data) {
  auto* p = new_msg<tBTA_FMTX_API_RDS_UPD>(BTA_FMTX_API_RDS_UPD_EVT);
  if (p == nullptr) return;
  p->type = type;
  // Reads BTA_FMTX_RDS_UPD_LEN bytes whatever the type is, so the caller's array must be at least
  // that long. Null data goes out as zeros.
  if (p_data != nullptr) std::memcpy(p->data, p_data, BTA_FMTX_RDS_UPD_LEN);
  bta_sys_sendmsg(p);
}

void BTA_FmtxRdsRawData(uint16_t len, const uint8_t* p_data) {
  auto* p = new_msg<tBTA_FMTX_API_RAW>(BTA_FMTX_API_RDS_RAW_EVT);
  if (p == nullptr) return;
  if (p_data == nullptr) len = 0;
  p->len = len;
  // The length is tested first, so an oversized request never reaches the allocator. Null data was
  // turned into length 0 above and still gets a one-byte block.
  if (len > GKI_MAX_BUF_SIZE || (p->p_data = copy_buf(p_data, len)) == nullptr) {
    LogMsg(kErr, "Can not allocate GKI buffer for RDS data len: %d", len);
    GKI_freebuf(p);
    return;
  }
  bta_sys_sendmsg(p);
}

void BTA_FmtxAbortChnlScan() {
  auto* p = new_msg<tBTA_FMTX_API_U8>(BTA_FMTX_API_ABORT_EVT);
  if (p != nullptr) bta_sys_sendmsg(p);
}

void BTA_FmtxAudioChirp(uint8_t mode, const uint8_t* p_tones) {
  auto* p = new_msg<tBTA_FMTX_API_CHIRP>(BTA_FMTX_API_CHIRP_EVT);
  if (p == nullptr) return;
  p->mode = mode;
  // The tone data is a fixed 16 bytes; a shorter array from the caller would be read past its end.
  if (p_tones != nullptr && (p->p_tones = copy_buf(p_tones, 16)) == nullptr) {
    GKI_freebuf(p);
    return;
  }
  bta_sys_sendmsg(p);
}

// Weak no-op defaults: a platform that defines these functions normally replaces them at link
// time, and one that does not still links.
__attribute__((weak)) void bta_fmtx_co_enable(uint8_t) {}
__attribute__((weak)) void bta_fmtx_co_disable() {}
__attribute__((weak)) void bta_fmtx_co_aud_path(uint8_t) {}
__attribute__((weak)) void bta_fmtx_co_rds_init(uint8_t) {}

// ---- Names ------------------------------------------------------------------

const char* bta_fmtx_dbg_reg_code(uint8_t reg) {
  struct Name {
    uint8_t reg;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0x63, "I2C_FMTX_REG_MUTE (0x63)"},        {0x6B, "I2C_FMTX_REG_CHNL_SET (0x6b)"},
      {0x6D, "I2C_FMTX_REG_CHNL_BW_SET (0x6d)"}, {0x70, "I2C_FMTX_REG_REF_SET (0x70)"},
      {0x71, "I2C_FMTX_REG_LOCK_GET (0x71)"},    {0x72, "I2C_FMTX_REG_PA_CTRL (0x72)"},
      {0x74, "I2C_FMTX_REG_DEV_SET (0x74)"},     {0x77, "I2C_FMTX_SCAN_START (0x77)"},
      {0x79, "I2C_FMTX_SCAN_END (0x79)"},        {0x80, "I2C_FMTX_REG_RDS_DATA (0x80)"},
      {0x97, "I2C_FMTX_REG_MPX_LMT (0x97)"},     {0xA3, "I2C_FMTX_REG_CTRL_SET (0xa3)"},
      {0xA4, "I2C_FMTX_REG_PI_SET (0xa4)"},      {0xA6, "I2C_FMTX_REG_RDS_TYPE (0xa6)"},
      {0xA8, "I2C_FMTX_REG_AF (0xa8)"},          {0xA9, "I2C_FMTX_REG_DISP_SIZE (0xa9)"},
      {0xAA, "I2C_FMTX_REG_RDS_MODE (0xaa)"},    {0xAB, "I2C_FM_REG_PAGE_CXT (0xab)"},
      {0xAD, "I2C_FMTX_REG_SCRL_RATE (0xad)"},   {0xAF, "I2C_FMTX_REG_TOGL_AB (0xaf)"},
      {0xB0, "I2C_FMTX_REG_RDS_RPTR (0xb0)"},    {0xB1, "I2C_FMTX_REG_RDS_COMIT (0xb1)"},
      {0xBB, "I2C_FMTX_REG_IRQ_MASK (0xbb)"},    {0xBF, "I2C_FMTX_REG_IRQ_FLAG (0xbf)"},
      {0xC9, "I2C_FMTX_REG_RDS_WLINE (0xc9)"},   {0xFF, "I2C_FM_REG_PRESET_STA"},
  };
  // A linear search, as the register numbers are sparse. An unknown number is logged and gets a
  // fixed text, so the result can be printed without a null test.
  for (const auto& n : kNames)
    if (n.reg == reg) return n.name;
  LOGMSG_LIMITED(kErr, "bta_fmtx_dbg_reg_code : unknown i2c addr %x", reg);
  return "??? Unknown register ???";
}

const char* bta_fmtx_dbg_cfg_code(uint8_t type) {
  static constexpr const char* kNames[] = {"BTA_FMTX_CFG_TP_PWR ", "BTA_FMTX_CFG_TP_AUD_MODE", "BTA_FMTX_CFG_TP_VOL",
                                           "BTA_FMTX_CFG_TP_REG ", "BTA_FMTX_CFG_TP_BW ", "BTA_FMTX_CFG_TP_PREEMP"};
  return type < 6 ? kNames[type] : "Unknow CFG sub code";
}

const char* bta_fmtx_dbg_rds_upd_code(uint8_t type) {
  static constexpr const char* kNames[] = {"BTA_FMTX_RDST_RT ", "BTA_FMTX_RDST_PS", "BTA_FMTX_RDST_AF",
                                           "BTA_FMTX_RDST_PI ", "BTA_FMTX_RDST_RPTOR ", "BTA_FMTX_RDST_PTY"};
  return type < 6 ? kNames[type] : "Unknow RDS Update sub code";
}

const char* bta_fmtx_evt_code(uint16_t event) {
  static constexpr const char* kNames[BTA_FMTX_NUM_EVT] = {
      "BTA_FMTX_API_ENABLE_EVT",   "BTA_FMTX_API_DISABLE_EVT", "BTA_FMTX_API_PWR_EVT",
      "BTA_FMTX_API_SET_FREQ_EVT", "BTA_FMTX_API_CFG_EVT",     "BTA_FMTX_API_MUTE_EVT",
      "BTA_FMTX_API_INTF_EVT",     "BTA_FMTX_API_BCHNL_EVT",   "BTA_FMTX_API_RDS_INIT_EVT",
      "BTA_FMTX_API_RDS_UPD_EVT",  "BTA_FMTX_API_RDS_RAW_EVT", "BTA_FMTX_API_ABORT_EVT",
      nullptr,                     "BTA_FMTX_INT_ENABLE_EVT",  "BTA_FMTX_VSC_CMPL_EVT",
      "BTA_FMTX_INT_CMPL_EVT",     "BTA_FMTX_INT_DISABLE",     "BTA_FMTX_FLAG_TOUT_EVT",
      "BTA_FMTX_INTP_EVT",         "BTA_FMTX_NOTF_TOUT_EVT",   "BTA_FMTX_ENABLE_TOUT_EVT",
      "BTA_FMTX_SCAN_INTP_EVT",    "BTA_FMTX_INT_SCAN_EVT",    nullptr};
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  // The high byte must be the FM transmitter's module id, so another module's event with the same
  // low byte is not given a wrong name. The null entries, 0x0C and 0x17, also end up as unknown.
  if ((event >> 8) != BTA_ID_FMTX || ev >= BTA_FMTX_NUM_EVT || kNames[ev] == nullptr) return "unknown FM event code";
  return kNames[ev];
}

const char* bta_fmtx_state_code(uint8_t state) {
  static constexpr const char* kNames[] = {"BTA_FMTX_IDLE_ST", "BTA_FMTX_ACTIVE_ST", "BTA_FMTX_TXPG_ST",
                                           "BTA_FMTX_QUEUE_ST"};
  return state < BTA_FMTX_NUM_ST ? kNames[state] : "unknown FM state code";
}
