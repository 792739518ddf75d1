// The HID host module's actions and the protocol layer's callbacks.
#include <cstring>

#include "profiles/hh/bta_hh_co.h"
#include "profiles/hh/bta_hh_int.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

// Carries out the HID host's work on its devices: opening, closing, data, commands and upkeep of
// the known devices. bta_hh_cback posts protocol events as messages, and the actions work on one
// device block, some feeding a further event into the state machine through run. An open of an
// unknown device first needs an SDP search, which holds the shared p_disc_db and p_cur until
// sdp_done. A GET or SET leaves its type in w4_evt, by which the later control data or handshake
// chooses what to report.
constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

void report(uint8_t event, tBTA_HH* data) {
  if (bta_hh_cb.p_cback != nullptr) bta_hh_cb.p_cback(event, data);
}

void report_conn(uint8_t event, const tBTA_HH_DEV_CB* p_cb, uint8_t status) {
  tBTA_HH d{};
  std::memcpy(d.conn.bda, p_cb->addr, BD_ADDR_LEN);
  d.conn.status = status;
  d.conn.handle = p_cb->hid_handle;
  report(event, &d);
}

void report_status(uint8_t event, uint8_t status, uint8_t handle) {
  tBTA_HH d{};
  d.dev_status = {status, handle};
  report(event, &d);
}

// The event is handled before run returns, so the block may have changed by the time the caller
// goes on.
void run(tBTA_HH_DEV_CB* p_cb, uint16_t event, uint8_t status = 0) {
  tBTA_HH_DATA m{};
  m.hdr.event = event;
  m.hdr.layer_specific = p_cb->hid_handle;
  m.sdp.status = status;
  bta_hh_sm_execute(p_cb, event, &m);
}

// A device that keeps its link after a virtual cable unplug is let go by
// the host after this bound; the close then reports the unplug.
constexpr int32_t BTA_HH_VP_TOUT_MS = 3000;
tGKI_TIMER_LIST_ENTRY vp_tle[BTA_HH_MAX_KNOWN];  // by block index

void vp_timeout(void* p) {
  auto* p_tle = static_cast<tGKI_TIMER_LIST_ENTRY*>(p);
  // The timer array runs parallel to kdev, so the entry's position gives the block: vp_tle[2]
  // belongs to kdev[2].
  tBTA_HH_DEV_CB* p_cb = &bta_hh_cb.kdev[p_tle - vp_tle];
  // Nothing is forced unless the link is still open and an unplug is still pending on it.
  if (p_cb->state != BTA_HH_CONN_ST || !p_cb->vp) return;
  if (appl_trace_level >= BT_TRACE_LEVEL_ERROR)
    LogMsg(kErr, "bta_hh: device kept its link %d ms after the unplug, closing it", BTA_HH_VP_TOUT_MS);
  if (HID_HostCloseDev(p_cb->hid_handle) != HID_SUCCESS) report_status(BTA_HH_VC_UNPLUG_EVT, BTA_HH_ERR, p_cb->hid_handle);
}

void sdp_done(uint8_t status) {
  if (bta_hh_cb.p_disc_db != nullptr) GKI_freebuf(bta_hh_cb.p_disc_db);
  bta_hh_cb.p_disc_db = nullptr;
  tBTA_HH_DEV_CB* p_cb = bta_hh_cb.p_cur;
  // Both shared fields are cleared before the result is fed in, so an action that it triggers
  // finds the search free and can begin another.
  bta_hh_cb.p_cur = nullptr;
  if (p_cb != nullptr) run(p_cb, BTA_HH_SDP_CMPL_EVT, status);
}

void bta_hh_sdp_cback(uint16_t result, uint16_t attr_mask, tHID_DEV_SDP_INFO* sdp_rec) {
  tBTA_HH_DEV_CB* p_cb = bta_hh_cb.p_cur;
  // This value stands for a failed search. A device type that is not supported gets 0xFF instead,
  // which bta_hh_sdp_cmpl reports as an error of its own.
  uint8_t status = HID_ERR_SDP_BUSY;
  if (p_cb == nullptr) {
    sdp_done(status);
    return;
  }
  if (result == 0 && sdp_rec != nullptr) {
    if (p_cb->sec_mask) attr_mask |= HID_SEC_REQUIRED;
    if (!bta_hh_tod_spt(p_cb, sdp_rec->sub_class)) {
      status = 0xFF;
    } else {
      uint8_t hdl = p_cb->hid_handle;
      bool ok = true;
      if (hdl == BTA_HH_INVALID_HANDLE) {
        const uint8_t st = HID_HostAddDev(p_cb->addr, attr_mask, &hdl);
        if (st != HID_SUCCESS) {
          // A zero app_id makes the next open search again, since bta_hh_start_sdp takes a nonzero
          // one to mean that the attributes are known.
          p_cb->app_id = 0;
          status = st;
          ok = false;
        } else {
          bta_hh_cb.cb_index[hdl] = p_cb->index;
        }
      }
      if (ok) {
        bta_hh_add_device_to_list(p_cb, hdl, attr_mask, sdp_rec->dscp_info.dsc_list, sdp_rec->dscp_info.dl_len,
                                  true, sdp_rec->sub_class, p_cb->app_id);
        p_cb->ctry_code = sdp_rec->ctry_code;
        status = 0;
      }
    }
  }
  sdp_done(status);
}

bool is_get(uint8_t t) { return t == HID_TRANS_GET_REPORT || t == HID_TRANS_GET_PROTOCOL || t == HID_TRANS_GET_IDLE; }
bool is_set(uint8_t t) { return t == HID_TRANS_SET_REPORT || t == HID_TRANS_SET_PROTOCOL || t == HID_TRANS_SET_IDLE; }
// Results 0 to 4 pass unchanged and larger ones share one code: 3 stays 3, 14 becomes
// BTA_HH_HS_ERROR.
uint8_t hs_status(uint8_t r) { return r <= 4 ? r : BTA_HH_HS_ERROR; }

}  // namespace

void bta_hh_start_sdp(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  p_cb->sec_mask = p_data->api_conn.sec_mask;
  p_cb->mode = p_data->api_conn.mode;
  // A known device skips the search. Its handle may still be missing and is then obtained first,
  // and the result is fed in as the same event that ends a search.
  if (p_cb->app_id != 0) {
    uint8_t status = 0;
    if (p_cb->hid_handle == BTA_HH_INVALID_HANDLE) {
      uint8_t hdl = 0;
      status = HID_HostAddDev(p_cb->addr, p_cb->attr_mask, &hdl);
      if (status == HID_SUCCESS) {
        p_cb->hid_handle = hdl;
        bta_hh_cb.cb_index[hdl] = p_cb->index;
      }
    }
    run(p_cb, BTA_HH_SDP_CMPL_EVT, status);
    return;
  }
  // The database pointer also marks a search in progress: a second device's open fails as busy and
  // is not queued.
  if (bta_hh_cb.p_disc_db != nullptr) {
    run(p_cb, BTA_HH_SDP_CMPL_EVT, HID_ERR_SDP_BUSY);
    return;
  }
  bta_hh_cb.p_disc_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(p_bta_hh_cfg->sdp_db_size));
  if (bta_hh_cb.p_disc_db != nullptr) {
    // The callback finds its device through p_cur, so this is set before the request. Once the
    // request is accepted, sdp_done frees the buffer; a refused request is undone here.
    bta_hh_cb.p_cur = p_cb;
    if (HID_HostGetSDPRecord(p_cb->addr, bta_hh_cb.p_disc_db, p_bta_hh_cfg->sdp_db_size, bta_hh_sdp_cback) ==
        HID_SUCCESS) {
      return;
    }
    GKI_freebuf(bta_hh_cb.p_disc_db);
    bta_hh_cb.p_disc_db = nullptr;
    bta_hh_cb.p_cur = nullptr;
  }
  run(p_cb, BTA_HH_SDP_CMPL_EVT, BTA_HH_ERR_SDP);
}

void bta_hh_sdp_cmpl(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  uint8_t status = p_data->sdp.status;
  if (status == 0) {
    // The peer has already made the link, so the open is completed without asking for another.
    if (p_cb->incoming_conn) {
      run(p_cb, BTA_HH_OPEN_CMPL_EVT);
      return;
    }
    HID_HostSetSecurityLevel("", p_cb->sec_mask);
    if (HID_HostOpenDev(p_cb->hid_handle) == HID_SUCCESS) return;
    HID_HostRemoveDev(p_cb->hid_handle);
    status = BTA_HH_ERR_SDP;
  }
  report_conn(BTA_HH_OPEN_EVT, p_cb, status == 0xFF ? BTA_HH_ERR_TOD_UNSPT : BTA_HH_ERR_SDP);
  run(p_cb, BTA_HH_API_CLOSE_EVT);
  // The block is released only when the device is unknown and did not connect by itself; a known
  // device keeps its block for the next attempt.
  if (p_cb->app_id == 0 && !p_cb->incoming_conn) bta_hh_clean_up_kdev(p_cb);
}

void bta_hh_open_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  if (p_data != nullptr && p_data->hid_cback.p_data != nullptr) {
    GKI_freebuf(p_data->hid_cback.p_data);
    p_data->hid_cback.p_data = nullptr;
  }
  if (p_cb->app_id != 0) {
    run(p_cb, BTA_HH_OPEN_CMPL_EVT);
    return;
  }
  // An unknown device has connected by itself. The search runs on an open request built here, and
  // incoming_conn tells bta_hh_sdp_cmpl that the link exists.
  p_cb->incoming_conn = TRUE;
  tBTA_HH_DATA m{};
  m.hdr.event = BTA_HH_API_OPEN_EVT;
  m.api_conn.sec_mask = 0;
  m.api_conn.mode = BTA_HH_PROTO_RPT_MODE;
  bta_hh_start_sdp(p_cb, &m);
}

void bta_hh_open_cmpl_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA*) {
  bta_hh_cb.cnt_num++;
  bta_hh_co_if()->open(p_cb->hid_handle, p_cb->sub_class, p_cb->attr_mask, p_cb->app_id);
  bta_sys_conn_open(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  // Parameter 0 asks for the boot protocol. The open is then reported by bta_hh_handsk_act, which
  // recognises the answer by BTA_HH_OPEN_EVT in w4_evt; if the request cannot be sent, the error
  // is reported at once.
  if (p_cb->mode == BTA_HH_PROTO_BOOT_MODE) {
    if (HID_HostWriteDev(p_cb->hid_handle, HID_TRANS_SET_PROTOCOL, 0, 0, 0, nullptr) == HID_SUCCESS) {
      p_cb->w4_evt = BTA_HH_OPEN_EVT;
    } else {
      report_conn(BTA_HH_OPEN_EVT, p_cb, BTA_HH_ERR_PROTO);
    }
  } else {
    report_conn(BTA_HH_OPEN_EVT, p_cb, BTA_HH_OK);
  }
  p_cb->incoming_conn = FALSE;
}

void bta_hh_api_disc_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  // Without a message the block's own handle is used. Only a refused request is reported here;
  // bta_hh_close_act reports the close itself.
  const uint8_t handle = p_data != nullptr ? static_cast<uint8_t>(p_data->hdr.layer_specific) : p_cb->hid_handle;
  if (HID_HostCloseDev(handle) != HID_SUCCESS) report_status(BTA_HH_CLOSE_EVT, BTA_HH_ERR, handle);
}

void bta_hh_close_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const uint32_t reason = p_data->hid_cback.data;
  // This path returns before the counter and the close calls below, which pair with those in
  // bta_hh_open_cmpl_act.
  if (p_cb->prev_state != BTA_HH_CONN_ST) {
    // A connection that failed before its open completed: an open failure.
    HID_HostCloseDev(p_cb->hid_handle);
    report_conn(BTA_HH_OPEN_EVT, p_cb, reason == HID_ERR_AUTH_FAILED ? BTA_HH_ERR_AUTH_FAILED : BTA_HH_ERR);
    return;
  }
  // Left running, the unplug timer could fire during a later connection of the same block.
  if (p_cb->index < BTA_HH_MAX_KNOWN) bta_sys_stop_timer(&vp_tle[p_cb->index]);
  bta_hh_co_if()->close(p_cb->hid_handle, p_cb->app_id);
  bta_sys_conn_close(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  if (bta_hh_cb.cnt_num > 0) bta_hh_cb.cnt_num--;
  const uint8_t status = reason == 0 ? BTA_HH_OK : BTA_HH_ERR;
  const uint8_t handle = p_cb->hid_handle;
  // After an unplug the device is forgotten: its handle is given up and its block cleaned. An
  // ordinary close keeps both.
  if (p_cb->vp) {
    report_status(BTA_HH_VC_UNPLUG_EVT, status, handle);
    HID_HostRemoveDev(handle);
    bta_hh_clean_up_kdev(p_cb);
  } else {
    report_status(BTA_HH_CLOSE_EVT, status, handle);
  }
  p_cb->w4_evt = 0;
  p_cb->vp = FALSE;
  // A pending disable waits for the last open device, so the close that brings the count to zero
  // completes it.
  if (bta_hh_cb.cnt_num == 0 && bta_hh_cb.w4_disable) bta_hh_disc_cmpl();
}

void bta_hh_data_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  BT_HDR* p = p_data->hid_cback.p_data;
  if (p == nullptr) return;
  // The callee gets a pointer into a buffer that is freed right afterwards, so it must use or copy
  // the bytes before it returns.
  bta_hh_co_if()->data(p_cb->hid_handle, bt_hdr_data(p), p->len, p_cb->mode, p_cb->sub_class, p_cb->ctry_code,
                       p_cb->app_id);
  GKI_freebuf(p);
  p_data->hid_cback.p_data = nullptr;
}

void bta_hh_ctrl_dat_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  BT_HDR* p = p_data->hid_cback.p_data;
  p_data->hid_cback.p_data = nullptr;
  const uint16_t w4 = p_cb->w4_evt;
  if (p != nullptr && is_get(static_cast<uint8_t>(w4))) {
    tBTA_HH d{};
    d.hs_data.status = BTA_HH_OK;
    d.hs_data.handle = p_cb->hid_handle;
    // An empty answer reads as 0, which is reported as boot protocol or an idle rate of 0.
    const uint8_t first = p->len > 0 ? bt_hdr_data(p)[0] : 0;
    if (w4 == HID_TRANS_GET_PROTOCOL) {
      d.hs_data.rsp_data.proto_mode = first == 1 ? BTA_HH_PROTO_RPT_MODE : BTA_HH_PROTO_BOOT_MODE;
    } else if (w4 == HID_TRANS_GET_IDLE) {
      d.hs_data.rsp_data.idle_rate = first;
    } else {
      // The report bytes themselves go with the answer.
      d.hs_data.rsp_data.rpt_data = {p->event, p->len, p->offset, p->layer_specific, bt_hdr_data(p)};
    }
    bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    // The transaction type serves as the event code. Report data points into p, so p is freed only
    // after the callback returns.
    report(static_cast<uint8_t>(w4), &d);
    p_cb->w4_evt = 0;
  }
  if (p != nullptr) GKI_freebuf(p);
}

void bta_hh_handsk_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const uint8_t r = static_cast<uint8_t>(p_data->hid_cback.data);
  const uint16_t w4 = p_cb->w4_evt;
  bool evt = true;
  if (w4 == BTA_HH_OPEN_EVT) {
    report_conn(BTA_HH_OPEN_EVT, p_cb, r != 0 ? BTA_HH_ERR_PROTO : BTA_HH_OK);
  } else if (is_get(static_cast<uint8_t>(w4))) {
    tBTA_HH d{};
    // A GET is answered with data, so a handshake of 0 in its place is reported as an unsupported
    // transaction. For a SET, 0 is plain success.
    d.hs_data.status = r == 0 ? BTA_HH_HS_TRANS_NOT_SPT : hs_status(r);
    d.hs_data.handle = p_cb->hid_handle;
    report(static_cast<uint8_t>(w4), &d);
  } else if (is_set(static_cast<uint8_t>(w4))) {
    report_status(static_cast<uint8_t>(w4), r == 0 ? BTA_HH_OK : hs_status(r), p_cb->hid_handle);
  } else {
    evt = false;
    if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG) LogMsg(kDbg, "unknown transaction type");
  }
  bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  if (evt) p_cb->w4_evt = 0;
}

void bta_hh_write_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  tBTA_HH_CMD_DATA& c = p_data->api_sndcmd;
  // The application's mode becomes the protocol's value, 1 for report and 0 for boot;
  // bta_hh_ctrl_dat_act translates the other way.
  if (c.t_type == HID_TRANS_SET_PROTOCOL) c.param = c.param == BTA_HH_PROTO_RPT_MODE ? 1 : 0;
  BT_HDR* p = c.p_data;
  // The packet goes with the write call, so the message drops its pointer and nothing below
  // touches the packet.
  c.p_data = nullptr;
  const uint8_t handle = static_cast<uint8_t>(c.hdr.layer_specific);
  if (HID_HostWriteDev(p_cb->hid_handle, c.t_type, c.param, c.data, c.rpt_id, p) != HID_SUCCESS) {
    if (appl_trace_level >= BT_TRACE_LEVEL_ERROR) LogMsg(kErr, "HID_HostWriteDev Error ");
    // A failed GET, SET or unplug is reported to the application; other failed writes are only
    // logged.
    if (is_get(c.t_type) || is_set(c.t_type)) {
      report_status(c.t_type, BTA_HH_ERR, handle);
    } else if (c.t_type == HID_TRANS_CONTROL && c.param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
      report_status(BTA_HH_VC_UNPLUG_EVT, BTA_HH_ERR, handle);
    }
    return;
  }
  if ((c.t_type == HID_TRANS_CONTROL || c.t_type == HID_TRANS_DATA) && c.param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
    // The flag makes bta_hh_close_act report the coming close as an unplug and forget the device.
    p_cb->vp = TRUE;
    if (c.t_type == HID_TRANS_CONTROL && p_cb->index < BTA_HH_MAX_KNOWN) {
      vp_tle[p_cb->index].p_cback = vp_timeout;
      bta_sys_start_timer(&vp_tle[p_cb->index], 0, BTA_HH_VP_TOUT_MS);
    }
  }
  if (is_get(c.t_type) || is_set(c.t_type)) {
    // There is room for one pending type, so a further GET or SET replaces one still waiting for
    // its answer.
    p_cb->w4_evt = c.t_type;
    bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  } else if (c.t_type == HID_TRANS_CONTROL) {
    if (c.param == HID_PAR_CONTROL_SUSPEND) {
      bta_sys_sco_close(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    } else if (c.param == HID_PAR_CONTROL_EXIT_SUSPEND) {
      bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    }
  } else {
    if (c.t_type != HID_TRANS_DATA && appl_trace_level >= BT_TRACE_LEVEL_DEBUG) {
      LogMsg(kDbg, "bta_hh_write_dev_act:: cmd type = %d", c.t_type);
    }
    bta_sys_busy(BTA_ID_HH, p_cb->app_id, p_cb->addr);
    bta_sys_idle(BTA_ID_HH, p_cb->app_id, p_cb->addr);
  }
}

void bta_hh_get_dscp_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA*) {
  tBTA_HH d{};
  // The application gets a pointer to the block's own descriptor, not a copy, so it must not
  // outlive the block's data.
  d.dscp_info = {p_cb->dscp_info.descriptor_len, p_cb->dscp_info.descriptor};
  report(BTA_HH_GET_DSCP_EVT, &d);
}

void bta_hh_maint_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data) {
  const tBTA_HH_MAINT_DEV& m = p_data->api_maintdev;
  tBTA_HH d{};
  d.dev_info.status = BTA_HH_ERR;
  d.dev_info.handle = BTA_HH_INVALID_HANDLE;
  if (m.sub_event == BTA_HH_ADD_DEV) {
    std::memcpy(d.dev_info.bda, m.bda, BD_ADDR_LEN);
    if (p_cb->hid_handle == BTA_HH_INVALID_HANDLE) {
      uint8_t hdl = 0;
      // The block is written only after the protocol layer accepts the device, so a refused add
      // leaves it as it was. A device that already has a handle is answered with that handle and
      // its stored data stay unchanged.
      if (HID_HostAddDev(m.bda, m.attr_mask, &hdl) == HID_SUCCESS) {
        d.dev_info.status = BTA_HH_OK;
        d.dev_info.handle = hdl;
        std::memcpy(p_cb->addr, m.bda, BD_ADDR_LEN);
        bta_hh_add_device_to_list(p_cb, hdl, m.attr_mask, m.dscp_info.descriptor, m.dscp_info.descriptor_len, true,
                                  m.sub_class, m.app_id);
        bta_hh_cb.cb_index[hdl] = p_cb->index;
      }
    } else {
      d.dev_info.status = BTA_HH_OK;
      d.dev_info.handle = p_cb->hid_handle;
    }
    report(BTA_HH_ADD_DEV_EVT, &d);
  } else if (m.sub_event == BTA_HH_REMOVE_DEV) {
    d.dev_info.handle = static_cast<uint8_t>(m.hdr.layer_specific);
    std::memcpy(d.dev_info.bda, p_cb->addr, BD_ADDR_LEN);
    // The state is tested first, so for a connected device the protocol layer is not asked and the
    // error set above is reported.
    if (p_cb->state != BTA_HH_CONN_ST && HID_HostRemoveDev(d.dev_info.handle) == HID_SUCCESS) {
      d.dev_info.status = BTA_HH_OK;
      bta_hh_clean_up_kdev(p_cb);
    }
    report(BTA_HH_RMV_DEV_EVT, &d);
  } else {
    if (appl_trace_level >= BT_TRACE_LEVEL_DEBUG) LogMsg(kDbg, "invalid command");
    report(static_cast<uint8_t>(m.sub_event), &d);
  }
}

void bta_hh_cback(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* pdata) {
  uint16_t sm_event = 0;
  switch (event) {
    case HID_HDEV_EVT_OPEN:
      sm_event = BTA_HH_INT_OPEN_EVT;
      break;
    case HID_HDEV_EVT_CLOSE:
      sm_event = BTA_HH_INT_CLOSE_EVT;
      break;
    case HID_HDEV_EVT_INTR_DATA:
      sm_event = BTA_HH_INT_DATA_EVT;
      break;
    case HID_HDEV_EVT_CTRL_DATA:
      sm_event = BTA_HH_INT_CTRL_DATA;
      break;
    case HID_HDEV_EVT_HANDSHAKE:
      sm_event = BTA_HH_INT_HANDSK_EVT;
      break;
    case HID_HDEV_EVT_VC_UNPLUG:
      // The unplug is only noted here, and the close that follows reports it. The handle is
      // checked before it indexes cb_index, and the entry found there before it indexes kdev.
      if (dev_handle < BTA_HH_MAX_KNOWN && bta_hh_cb.cb_index[dev_handle] < BTA_HH_MAX_KNOWN) {
        bta_hh_cb.kdev[bta_hh_cb.cb_index[dev_handle]].vp = TRUE;
      }
      break;
    default:
      // Continuations are not joined; retrying needs nothing here.
      break;
  }
  if (sm_event == 0) {
    if (pdata != nullptr) GKI_freebuf(pdata);
    return;
  }
  auto* p = static_cast<tBTA_HH_CBACK_DATA*>(GKI_getbuf(sizeof(tBTA_HH_CBACK_DATA)));
  // With no message to carry it, the packet is freed and the event is lost.
  if (p == nullptr) {
    if (pdata != nullptr) GKI_freebuf(pdata);
    return;
  }
  std::memset(p, 0, sizeof *p);
  p->hdr.event = sm_event;
  p->hdr.layer_specific = dev_handle;
  p->data = data;
  // The packet now travels with the message, and the action that receives it frees it, as
  // bta_hh_data_act does.
  p->p_data = pdata;
  bta_sys_sendmsg(p);
}
