// The HID host module's API: each call builds one message and posts it.
#include <cstring>

#include "profiles/hh/bta_hh_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

// Pairs the handler for posted messages with the disable function; BTA_HhEnable registers it
// before the first message is posted.
const tBTA_SYS_REG bta_hh_reg = {bta_hh_hdl_event, BTA_HhDisable};

// Takes a buffer of sizeof(T) + extra bytes but clears the T part only: fields a caller leaves
// alone are zero or null, while the extra bytes must be written before posting. Returns null when
// GKI has no buffer.
template <typename T>
T* msg(uint16_t event, uint16_t layer_specific, size_t extra = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(sizeof(T) + extra)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  p->hdr.layer_specific = layer_specific;
  return p;
}

// Takes over p_data: it is freed here if no message can be made and otherwise travels with the
// message, so callers must not use it again. Outside BTA_HH_CONN_ST the state table ignores the
// request and free_carried frees the buffer, with no callback.
void write_dev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t rpt_id, BT_HDR* p_data) {
  auto* p = msg<tBTA_HH_CMD_DATA>(BTA_HH_API_WRITE_DEV_EVT, dev_handle);
  if (p == nullptr) {
    if (p_data != nullptr) GKI_freebuf(p_data);
    return;
  }
  p->t_type = t_type;
  p->param = param;
  p->rpt_id = rpt_id;
  p->data = data;
  p->p_data = p_data;
  bta_sys_sendmsg(p);
}

}  // namespace

void BTA_HhEnable(uint8_t sec_mask, tBTA_HH_CBACK p_cback) {
  // Registration is done directly, under the scheduler lock, because the enable message below
  // needs bta_hh_hdl_event in place.
  GKI_sched_lock();
  bta_sys_register(BTA_ID_HH, &bta_hh_reg);
  GKI_sched_unlock();
  auto* p = msg<tBTA_HH_API_ENABLE>(BTA_HH_API_ENABLE_EVT, 0);
  if (p == nullptr) return;
  p->sec_mask = sec_mask;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_HhDisable() {
  bta_sys_deregister(BTA_ID_HH);
  if (auto* p = msg<tBTA_HH_SDP_CMPL>(BTA_HH_API_DISABLE_EVT, 0)) bta_sys_sendmsg(p);
}

void BTA_HhOpen(const BD_ADDR dev_bda, uint8_t mode, uint8_t sec_mask) {
  // There is no handle yet, so bta_hh_hdl_event picks the block by bd_addr.
  auto* p = msg<tBTA_HH_API_CONN>(BTA_HH_API_OPEN_EVT, BTA_HH_INVALID_HANDLE);
  if (p == nullptr) {
    if (appl_trace_level >= BT_TRACE_LEVEL_ERROR) LogMsg(kErr, "No resource to send HID host Connect request.");
    return;
  }
  std::memcpy(p->bd_addr, dev_bda, BD_ADDR_LEN);
  p->mode = mode;
  p->sec_mask = sec_mask;
  bta_sys_sendmsg(p);
}

void BTA_HhClose(uint8_t dev_handle) {
  if (auto* p = msg<tBTA_HH_CBACK_DATA>(BTA_HH_API_CLOSE_EVT, dev_handle)) bta_sys_sendmsg(p);
}

void BTA_HhSendCtrl(uint8_t dev_handle, uint8_t c_type) { write_dev(dev_handle, HID_TRANS_CONTROL, c_type, 0, 0, nullptr); }
void BTA_HhSendData(uint8_t dev_handle, BT_HDR* p_buf) { write_dev(dev_handle, HID_TRANS_DATA, 2, 0, 0, p_buf); }
void BTA_HhSetReport(uint8_t dev_handle, uint8_t r_type, BT_HDR* p_data) {
  write_dev(dev_handle, HID_TRANS_SET_REPORT, r_type, 0, 0, p_data);
}
void BTA_HhGetReport(uint8_t dev_handle, uint8_t r_type, uint8_t rpt_id, uint16_t buf_size) {
  // A buf_size of 64 sets the flag in param and travels as data 64; with 0, param is r_type alone.
  const uint8_t param = buf_size != 0 ? static_cast<uint8_t>(r_type | HID_PAR_GET_REP_BUFSIZE_FOLLOWS) : r_type;
  write_dev(dev_handle, HID_TRANS_GET_REPORT, param, buf_size, rpt_id, nullptr);
}
void BTA_HhGetIdle(uint8_t dev_handle) { write_dev(dev_handle, HID_TRANS_GET_IDLE, 0, 0, 0, nullptr); }
void BTA_HhSetIdle(uint8_t dev_handle, uint16_t idle_rate) {
  write_dev(dev_handle, HID_TRANS_SET_IDLE, 0, idle_rate, 0, nullptr);
}
void BTA_HhGetProtoMode(uint8_t dev_handle) { write_dev(dev_handle, HID_TRANS_GET_PROTOCOL, 0, 0, 0, nullptr); }
void BTA_HhSetProtoMode(uint8_t dev_handle, uint8_t mode) {
  write_dev(dev_handle, HID_TRANS_SET_PROTOCOL, mode, 0, 0, nullptr);
}

void BTA_HhGetDscpInfo(uint8_t dev_handle) {
  if (auto* p = msg<tBTA_HH_CBACK_DATA>(BTA_HH_API_GET_DSCP_EVT, dev_handle)) bta_sys_sendmsg(p);
}

void BTA_HhAddDev(const BD_ADDR bda, uint16_t attr_mask, uint8_t sub_class, uint8_t app_id,
                  tBTA_HH_DEV_DSCP_INFO dscp_info) {
  // The caller's bytes last for the call only, so they are copied behind the message: 60 bytes
  // need sizeof(tBTA_HH_MAINT_DEV) + 60. An empty or null descriptor is sent as length 0 with a
  // null pointer.
  const bool copy = dscp_info.descriptor_len != 0 && dscp_info.descriptor != nullptr;
  const size_t extra = copy ? dscp_info.descriptor_len : 0;
  auto* p = msg<tBTA_HH_MAINT_DEV>(BTA_HH_API_MAINT_DEV_EVT, BTA_HH_INVALID_HANDLE, extra);
  if (p == nullptr) return;
  std::memcpy(p->bda, bda, BD_ADDR_LEN);
  p->attr_mask = attr_mask;
  p->sub_event = BTA_HH_ADD_DEV;
  p->sub_class = sub_class;
  p->app_id = app_id;
  p->dscp_info.descriptor_len = copy ? dscp_info.descriptor_len : 0;
  if (copy) {
    auto* bytes = reinterpret_cast<uint8_t*>(p + 1);
    std::memcpy(bytes, dscp_info.descriptor, extra);
    // Points into the message itself and is valid only as long as that; bta_hh_add_device_to_list
    // makes a lasting copy.
    p->dscp_info.descriptor = bytes;
  }
  bta_sys_sendmsg(p);
}

void BTA_HhRemoveDev(uint8_t dev_handle) {
  auto* p = msg<tBTA_HH_MAINT_DEV>(BTA_HH_API_MAINT_DEV_EVT, dev_handle);
  if (p == nullptr) return;
  p->sub_event = BTA_HH_REMOVE_DEV;
  bta_sys_sendmsg(p);
}
