// The HID host module's dispatcher and state machine, enable and disable,
// the device-block helpers and the boot-report parser.
#include <cstring>

#include "profiles/hh/bta_hh_co.h"
#include "profiles/hh/bta_hh_int.h"
#include "runtime/gki/bt_trace.h"

// All zero means disabled: p_cback is null and the blocks are in BTA_HH_NULL_ST, so a late message
// finds no usable block and only has its carried buffer freed.
tBTA_HH_CB bta_hh_cb;

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

// Actions, in table order; BTA_HH_IGNORE = none.
enum : uint8_t {
  BTA_HH_API_DISC_ACT, BTA_HH_OPEN_ACT, BTA_HH_CLOSE_ACT, BTA_HH_DATA_ACT, BTA_HH_CTRL_DAT_ACT, BTA_HH_HANDSK_ACT,
  BTA_HH_START_SDP, BTA_HH_SDP_CMPL, BTA_HH_WRITE_DEV_ACT, BTA_HH_GET_DSCP_ACT, BTA_HH_MAINT_DEV_ACT,
  BTA_HH_OPEN_CMPL_ACT, BTA_HH_NUM_ACTIONS, BTA_HH_IGNORE = BTA_HH_NUM_ACTIONS,
};
using tBTA_HH_ACTION = void (*)(tBTA_HH_DEV_CB*, tBTA_HH_DATA*);
constexpr tBTA_HH_ACTION bta_hh_action[BTA_HH_NUM_ACTIONS] = {
    bta_hh_api_disc_act, bta_hh_open_act,    bta_hh_close_act,     bta_hh_data_act,
    bta_hh_ctrl_dat_act, bta_hh_handsk_act,  bta_hh_start_sdp,     bta_hh_sdp_cmpl,
    bta_hh_write_dev_act, bta_hh_get_dscp_act, bta_hh_maint_dev_act, bta_hh_open_cmpl_act,
};

// Rows run from BTA_HH_API_OPEN_EVT (0) to BTA_HH_OPEN_CMPL_EVT (11).
constexpr int BTA_HH_NUM_EVTS = 12;
using tBTA_HH_ST_TBL = uint8_t[BTA_HH_NUM_EVTS][2];  // {action, next state}

// A local open starts with SDP, while BTA_HH_INT_OPEN_EVT goes straight to bta_hh_open_act; both
// then wait in BTA_HH_W4_CONN_ST.
constexpr tBTA_HH_ST_TBL bta_hh_st_idle = {
    {BTA_HH_START_SDP, BTA_HH_W4_CONN_ST},     {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
    {BTA_HH_OPEN_ACT, BTA_HH_W4_CONN_ST},      {BTA_HH_CLOSE_ACT, BTA_HH_IDLE_ST},
    {BTA_HH_IGNORE, BTA_HH_IDLE_ST},           {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
    {BTA_HH_IGNORE, BTA_HH_IDLE_ST},           {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
    {BTA_HH_IGNORE, BTA_HH_IDLE_ST},           {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
    {BTA_HH_MAINT_DEV_ACT, BTA_HH_IDLE_ST},    {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
};
// Only BTA_HH_OPEN_CMPL_EVT leads on to BTA_HH_CONN_ST; BTA_HH_INT_OPEN_EVT runs its action and
// keeps waiting.
constexpr tBTA_HH_ST_TBL bta_hh_st_w4_conn = {
    {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},        {BTA_HH_IGNORE, BTA_HH_IDLE_ST},
    {BTA_HH_OPEN_ACT, BTA_HH_W4_CONN_ST},      {BTA_HH_CLOSE_ACT, BTA_HH_IDLE_ST},
    {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},        {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},
    {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},        {BTA_HH_SDP_CMPL, BTA_HH_W4_CONN_ST},
    {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},        {BTA_HH_IGNORE, BTA_HH_W4_CONN_ST},
    {BTA_HH_MAINT_DEV_ACT, BTA_HH_IDLE_ST},    {BTA_HH_OPEN_CMPL_ACT, BTA_HH_CONN_ST},
};
// BTA_HH_API_CLOSE_EVT runs bta_hh_api_disc_act but keeps the state; the block goes idle with
// BTA_HH_INT_CLOSE_EVT. Reports, handshakes and writes have an action in this state alone.
constexpr tBTA_HH_ST_TBL bta_hh_st_connected = {
    {BTA_HH_IGNORE, BTA_HH_CONN_ST},           {BTA_HH_API_DISC_ACT, BTA_HH_CONN_ST},
    {BTA_HH_OPEN_ACT, BTA_HH_CONN_ST},         {BTA_HH_CLOSE_ACT, BTA_HH_IDLE_ST},
    {BTA_HH_DATA_ACT, BTA_HH_CONN_ST},         {BTA_HH_CTRL_DAT_ACT, BTA_HH_CONN_ST},
    {BTA_HH_HANDSK_ACT, BTA_HH_CONN_ST},       {BTA_HH_IGNORE, BTA_HH_CONN_ST},
    {BTA_HH_WRITE_DEV_ACT, BTA_HH_CONN_ST},    {BTA_HH_GET_DSCP_ACT, BTA_HH_CONN_ST},
    {BTA_HH_MAINT_DEV_ACT, BTA_HH_CONN_ST},    {BTA_HH_IGNORE, BTA_HH_CONN_ST},
};
// There is no table for BTA_HH_NULL_ST, so the index is state - 1: BTA_HH_CONN_ST (3) takes entry
// 2.
constexpr const tBTA_HH_ST_TBL* bta_hh_st_tbl[] = {&bta_hh_st_idle, &bta_hh_st_w4_conn, &bta_hh_st_connected};

// The buffer an ignored event's message carries.
void free_carried(uint16_t event, tBTA_HH_DATA* p_data) {
  if (p_data == nullptr) return;
  BT_HDR** pp = nullptr;
  switch (event) {
    case BTA_HH_INT_DATA_EVT:
    case BTA_HH_INT_CTRL_DATA:
    case BTA_HH_INT_OPEN_EVT:
      pp = &p_data->hid_cback.p_data;
      break;
    case BTA_HH_API_WRITE_DEV_EVT:
      pp = &p_data->api_sndcmd.p_data;
      break;
    default:
      return;
  }
  if (*pp != nullptr) {
    GKI_freebuf(*pp);
    *pp = nullptr;
  }
}

// Answers events that have no block, because the table is full (open, add) or the handle is not
// mapped. Without an application callback it can only free the carried buffer.
void no_block(uint16_t event, tBTA_HH_DATA* p_data) {
  tBTA_HH cback_data{};
  const uint8_t handle = static_cast<uint8_t>(p_data->hdr.layer_specific);
  const tBTA_HH_CBACK cb = bta_hh_cb.p_cback;
  if (cb == nullptr) {
    free_carried(event, p_data);
    return;
  }
  switch (event) {
    case BTA_HH_API_OPEN_EVT:
      std::memcpy(cback_data.conn.bda, p_data->api_conn.bd_addr, BD_ADDR_LEN);
      cback_data.conn.status = BTA_HH_ERR_DB_FULL;
      cback_data.conn.handle = BTA_HH_INVALID_HANDLE;
      cb(BTA_HH_OPEN_EVT, &cback_data);
      break;
    case BTA_HH_API_CLOSE_EVT:
      cback_data.dev_status = {BTA_HH_ERR_HDL, handle};
      cb(BTA_HH_CLOSE_EVT, &cback_data);
      break;
    case BTA_HH_API_WRITE_DEV_EVT: {
      const uint8_t t = p_data->api_sndcmd.t_type;
      free_carried(event, p_data);
      // The transaction type doubles as the callback event: GET_REPORT to SET_IDLE are 4 to 9, as
      // are BTA_HH_GET_RPT_EVT to BTA_HH_SET_IDLE_EVT. Control and data transactions lie outside
      // the range and get no answer.
      if (t >= HID_TRANS_GET_REPORT && t <= HID_TRANS_SET_IDLE) {
        cback_data.dev_status = {BTA_HH_ERR_HDL, handle};
        cb(t, &cback_data);
      }
      break;
    }
    case BTA_HH_API_MAINT_DEV_EVT:
      if (p_data->api_maintdev.sub_event == BTA_HH_ADD_DEV) {
        std::memcpy(cback_data.dev_info.bda, p_data->api_maintdev.bda, BD_ADDR_LEN);
        cback_data.dev_info.status = BTA_HH_ERR_DB_FULL;
        cback_data.dev_info.handle = BTA_HH_INVALID_HANDLE;
        cb(BTA_HH_ADD_DEV_EVT, &cback_data);
      } else {
        cback_data.dev_info.status = BTA_HH_ERR_HDL;
        cback_data.dev_info.handle = handle;
        // BTA_HH_REMOVE_DEV is 12, the same value as BTA_HH_RMV_DEV_EVT.
        cb(static_cast<uint8_t>(p_data->api_maintdev.sub_event), &cback_data);
      }
      break;
    default:
      free_carried(event, p_data);
      if (appl_trace_level >= BT_TRACE_LEVEL_ERROR) LogMsg(kErr, "wrong device handle: [%d]", handle);
      break;
  }
}

// The co table in force until the adaptation installs its own.
void co_open_none(uint8_t, uint8_t, uint16_t, uint8_t) {}
void co_data_none(uint8_t, const uint8_t*, uint16_t, uint8_t, uint8_t, uint8_t, uint8_t) {}
void co_close_none(uint8_t, uint8_t) {}
constexpr tBTA_HH_CO_IF kCoNone = {co_open_none, co_data_none, co_close_none};
// Never null: it starts at the default table and bta_hh_co_install turns null back into it, so
// users can call through it without a check.
const tBTA_HH_CO_IF* g_co = &kCoNone;

constexpr uint8_t bta_hh_mod_key_mask[BTA_HH_MOD_MAX_KEY] = {0x11, 0x22, 0x44, 0x88};

}  // namespace

void bta_hh_co_install(const tBTA_HH_CO_IF* p_if) { g_co = p_if != nullptr ? p_if : &kCoNone; }
const tBTA_HH_CO_IF* bta_hh_co_if() { return g_co; }

uint8_t bta_hh_next_state(uint8_t state, uint8_t event_num) {
  // BTA_HH_NULL_ST appears in no table row, so it cannot be mistaken for a real next state.
  if (state < BTA_HH_IDLE_ST || state > BTA_HH_CONN_ST || event_num >= BTA_HH_NUM_EVTS) return BTA_HH_NULL_ST;
  return (*bta_hh_st_tbl[state - 1])[event_num][1];
}

void bta_hh_sm_execute(tBTA_HH_DEV_CB* p_cb, uint16_t event, tBTA_HH_DATA* p_data) {
  // The low byte is the row: 0x1704, BTA_HH_INT_DATA_EVT, gives 4.
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (p_cb == nullptr) {
    no_block(event, p_data);
    return;
  }
  if (p_cb->state < BTA_HH_IDLE_ST || p_cb->state > BTA_HH_CONN_ST || ev >= BTA_HH_NUM_EVTS) {
    free_carried(event, p_data);
    return;
  }
  const uint8_t* row = (*bta_hh_st_tbl[p_cb->state - 1])[ev];
  // The new state is stored before the action runs. The action can thus compare it with
  // prev_state, and a state it sets itself, or one set by an event it raises, is not overwritten
  // afterwards.
  p_cb->prev_state = p_cb->state;
  p_cb->state = row[1];
  if (row[0] != BTA_HH_IGNORE) {
    bta_hh_action[row[0]](p_cb, p_data);
  } else {
    // No action will take the message's buffer, so it would leak if it were not freed here.
    free_carried(event, p_data);
  }
}

// Events for the whole module bypass the state machine. For the others the block is found by
// address (open, add) or by handle through cb_index; a miss goes on as a null block so that
// no_block can answer it.
BOOLEAN bta_hh_hdl_event(BT_HDR* p_msg) {
  auto* p_data = reinterpret_cast<tBTA_HH_DATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_HH_API_ENABLE_EVT:
      bta_hh_api_enable(p_data);
      return TRUE;
    case BTA_HH_API_DISABLE_EVT:
      bta_hh_api_disable();
      return TRUE;
    case BTA_HH_DISC_CMPL_EVT:
      bta_hh_disc_cmpl();
      return TRUE;
    default:
      break;
  }
  uint8_t index = BTA_HH_IDX_INVALID;
  if (p_msg->event == BTA_HH_API_OPEN_EVT) {
    index = bta_hh_find_cb(p_data->api_conn.bd_addr);
  } else if (p_msg->event == BTA_HH_API_MAINT_DEV_EVT && p_data->api_maintdev.sub_event == BTA_HH_ADD_DEV) {
    index = bta_hh_find_cb(p_data->api_maintdev.bda);
  } else if (p_msg->layer_specific < BTA_HH_MAX_KNOWN) {
    index = bta_hh_cb.cb_index[p_msg->layer_specific];
  }
  // Both a full table and an unmapped handle arrive here as BTA_HH_IDX_INVALID and become null.
  tBTA_HH_DEV_CB* p_cb = index < BTA_HH_MAX_KNOWN ? &bta_hh_cb.kdev[index] : nullptr;
  bta_hh_sm_execute(p_cb, p_msg->event, p_data);
  return TRUE;
}

// The application hears the result either way, but its callback is stored only on success, so a
// null bta_hh_cb.p_cback means that the module is not enabled.
void bta_hh_api_enable(tBTA_HH_DATA* p_data) {
  HID_HostInit();
  std::memset(&bta_hh_cb, 0, sizeof bta_hh_cb);
  HID_HostSetSecurityLevel("", p_data->api_enable.sec_mask);
  const uint8_t st = HID_HostRegister(bta_hh_cback);
  tBTA_HH data{};
  data.status = BTA_HH_ERR;
  if (st == HID_SUCCESS) {
    bta_hh_cb.p_cback = p_data->api_enable.p_cback;
    for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
      // The memset left zeros, and 0 is a valid handle and index, so the unused marks have to be
      // written explicitly. BTA_HH_IDLE_ST is what lets the state machine accept events for the
      // block.
      bta_hh_cb.kdev[i].index = i;
      bta_hh_cb.kdev[i].state = BTA_HH_IDLE_ST;
      bta_hh_cb.kdev[i].hid_handle = BTA_HH_INVALID_HANDLE;
      bta_hh_cb.cb_index[i] = BTA_HH_IDX_INVALID;
    }
    data.status = BTA_HH_OK;
  }
  if (p_data->api_enable.p_cback != nullptr) p_data->api_enable.p_cback(BTA_HH_ENABLE_EVT, &data);
}

// Finishes at once when cnt_num is 0. Otherwise it notes the pending disable in w4_disable and
// asks each connected device to close, leaving bta_hh_disc_cmpl for later.
void bta_hh_api_disable() {
  if (bta_hh_cb.p_cback == nullptr) return;
  if (bta_hh_cb.cnt_num == 0) {
    bta_hh_disc_cmpl();
    return;
  }
  bta_hh_cb.w4_disable = TRUE;
  for (tBTA_HH_DEV_CB& d : bta_hh_cb.kdev) {
    if (d.state == BTA_HH_CONN_ST) {
      // The message lives on the stack and is valid for this call only; the close is run directly
      // instead of being posted.
      tBTA_HH_DATA m{};
      m.hdr.event = BTA_HH_API_CLOSE_EVT;
      m.hdr.layer_specific = d.hid_handle;
      bta_hh_sm_execute(&d, BTA_HH_API_CLOSE_EVT, &m);
    }
  }
}

// Descriptors and the discovery database are freed before the final memset drops their pointers.
// The callback also runs before it, since the memset clears p_cback and puts the module back to
// disabled.
void bta_hh_disc_cmpl() {
  tBTA_HH data{};
  data.status = HID_HostDeregister() != HID_SUCCESS ? BTA_HH_ERR : BTA_HH_OK;
  for (tBTA_HH_DEV_CB& d : bta_hh_cb.kdev) {
    if (d.dscp_info.descriptor != nullptr) GKI_freebuf(d.dscp_info.descriptor);
    d.dscp_info = {};
  }
  if (bta_hh_cb.p_disc_db != nullptr) GKI_freebuf(bta_hh_cb.p_disc_db);
  bta_hh_cb.p_disc_db = nullptr;
  const tBTA_HH_CBACK cb = bta_hh_cb.p_cback;
  if (cb != nullptr) cb(BTA_HH_DISABLE_EVT, &data);
  std::memset(&bta_hh_cb, 0, sizeof bta_hh_cb);
}

// Not a pure lookup: if the address is unknown, it claims a free block by writing the address into
// it. Returns BTA_HH_IDX_INVALID when no block is free.
uint8_t bta_hh_find_cb(const BD_ADDR bda) {
  static constexpr BD_ADDR kZero = {};
  for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
    // Unused blocks hold a zero address, so without the second test a zero bda would match the
    // first of them.
    if (std::memcmp(bta_hh_cb.kdev[i].addr, bda, BD_ADDR_LEN) == 0 && std::memcmp(bda, kZero, BD_ADDR_LEN) != 0) {
      return i;
    }
  }
  for (uint8_t i = 0; i < BTA_HH_MAX_KNOWN; ++i) {
    tBTA_HH_DEV_CB& d = bta_hh_cb.kdev[i];
    // A claimed block may still have in_use clear and no handle; the address test keeps it from
    // being given to a second device.
    if (!d.in_use && d.hid_handle == BTA_HH_INVALID_HANDLE && d.state == BTA_HH_IDLE_ST &&
        std::memcmp(d.addr, kZero, BD_ADDR_LEN) == 0) {
      std::memcpy(d.addr, bda, BD_ADDR_LEN);
      return i;
    }
  }
  return BTA_HH_IDX_INVALID;
}

// Makes the block free for bta_hh_find_cb again. The handle mapping and the descriptor must go
// before the memset, which wipes the handle and the pointer needed to release them.
void bta_hh_clean_up_kdev(tBTA_HH_DEV_CB* p_cb) {
  if (p_cb->hid_handle < BTA_HH_MAX_KNOWN) bta_hh_cb.cb_index[p_cb->hid_handle] = BTA_HH_IDX_INVALID;
  if (p_cb->dscp_info.descriptor != nullptr) GKI_freebuf(p_cb->dscp_info.descriptor);
  const uint8_t index = p_cb->index;
  std::memset(p_cb, 0, sizeof *p_cb);
  p_cb->index = index;
  p_cb->hid_handle = BTA_HH_INVALID_HANDLE;
  p_cb->state = BTA_HH_IDLE_ST;
}

// Fills the block but does not touch cb_index. With with_dscp false the stored descriptor stays.
// With it true the old one is freed first, so p_dscp must not point to it, and a zero length, a
// null p_dscp or a failed allocation leaves the device listed without a descriptor.
void bta_hh_add_device_to_list(tBTA_HH_DEV_CB* p_cb, uint8_t handle, uint16_t attr_mask, const uint8_t* p_dscp,
                               uint16_t dscp_len, bool with_dscp, uint8_t sub_class, uint8_t app_id) {
  p_cb->hid_handle = handle;
  p_cb->in_use = TRUE;
  p_cb->attr_mask = attr_mask;
  p_cb->sub_class = sub_class;
  p_cb->app_id = app_id;
  if (!with_dscp) return;
  if (p_cb->dscp_info.descriptor != nullptr) GKI_freebuf(p_cb->dscp_info.descriptor);
  p_cb->dscp_info = {};
  if (dscp_len == 0 || p_dscp == nullptr) return;
  auto* copy = static_cast<uint8_t*>(GKI_getbuf(dscp_len));
  if (copy == nullptr) return;
  std::memcpy(copy, p_dscp, dscp_len);
  p_cb->dscp_info = {dscp_len, copy};
}

// A sub_class of 0x40 shifted right by two is 0x10, which the list holds with app_id 2. A match
// also stores that app_id in the block; a miss leaves the block unchanged.
BOOLEAN bta_hh_tod_spt(tBTA_HH_DEV_CB* p_cb, uint8_t sub_class) {
  for (uint8_t i = 0; i < p_bta_hh_cfg->max_devt_spt; ++i) {
    if (p_bta_hh_cfg->p_devt_list[i].tod == (sub_class >> 2)) {
      p_cb->app_id = p_bta_hh_cfg->p_devt_list[i].app_id;
      return TRUE;
    }
  }
  return FALSE;
}

void BTA_HhParseBootRpt(tBTA_HH_BOOT_RPT* p_data, const uint8_t* p_report, uint16_t report_len) {
  p_data->dev_type = 0;
  if (p_report == nullptr || report_len == 0) return;
  const uint8_t id = p_report[0];
  const uint8_t* p = p_report + 1;
  // Counts the bytes after the report id, so the length checks below leave the id out.
  const uint16_t n = static_cast<uint16_t>(report_len - 1);
  if (id == BTA_HH_BOOT_RPT_ID_KEYBOARD) {
    p_data->dev_type = BTA_HH_BOOT_RPT_ID_KEYBOARD;
    if (n < 2) return;
    tBTA_HH_KEYBD_RPT& k = p_data->data_rpt.keybd_rpt;
    std::memset(&k, 0, sizeof k);
    tBTA_HH_KB_CB& kb = bta_hh_cb.kb_cb;
    for (int i = 0; i < BTA_HH_MOD_MAX_KEY; ++i) {
      // Either bit of the mask is enough: p[0] = 0x20 meets mask 0x22 and sets mod_key[1],
      // BTA_HH_MOD_SHFT_KEY.
      if (p[0] & bta_hh_mod_key_mask[i]) {
        if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG) LogMsg(kDbg, "Mod Key[%02x] pressed", bta_hh_mod_key_mask[i]);
        k.mod_key[i] = kb.mod_key[i] = 1;
      } else {
        k.mod_key[i] = kb.mod_key[i] = 0;
      }
    }
    uint8_t keys[BTA_HH_MAX_RPT_CHARS] = {};
    // The modifier byte is not a key, hence n - 1: a 9-byte report has n = 8 and nk = 7. The cap
    // keeps the copy within keys.
    const uint16_t nk = n - 1 > BTA_HH_MAX_RPT_CHARS ? BTA_HH_MAX_RPT_CHARS : static_cast<uint16_t>(n - 1);
    std::memcpy(keys, p + 1, nk);
    uint8_t out = 0;
    for (uint16_t i = 0; i < nk; ++i) {
      const uint8_t code = keys[i];
      bool held = false;
      for (uint8_t prev : kb.last_report) held = held || (prev == code && code != 0);
      // Only new presses pass: if the last report held 4 and 5, a report with 4, 5 and 6 yields 6
      // alone. For the same reason a lock key toggles once per press, however long it is held.
      if (held || code == 0) continue;
      if (code == 0x39) {
        kb.caps_lock = kb.caps_lock ? 0 : 1;
      } else if (code == 0x53) {
        kb.num_lock = kb.num_lock ? 0 : 1;
      } else if (out < 6) {
        k.this_char[out++] = code;
      }
      k.caps_lock = kb.caps_lock;
    }
    // All 8 bytes are saved, zero-padded, so a key missing from a shorter report counts as
    // released and can be reported again.
    std::memcpy(kb.last_report, keys, sizeof keys);
  } else if (id == BTA_HH_BOOT_RPT_ID_MOUSE) {
    p_data->dev_type = BTA_HH_BOOT_RPT_ID_MOUSE;
    // Needs the button byte and both movement bytes, so n must be at least 3.
    if (n <= 2) return;
    p_data->data_rpt.mice_rpt.mouse_button = p[0] & 0x07;
    // Movement is signed: 0xFF becomes -1.
    p_data->data_rpt.mice_rpt.delta_x = static_cast<int8_t>(p[1]);
    p_data->data_rpt.mice_rpt.delta_y = static_cast<int8_t>(p[2]);
  } else if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG) {
    LogMsg(kDbg, "Unknown boot report: %d", id);
  }
}
