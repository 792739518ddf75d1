// The data gateway module's API and call-ins: each builds one message and
// posts it to the protocol task; without a free buffer the request is dropped.
#include <cstring>

#include "profiles/dg/bta_dg_int.h"
#include "runtime/gki/gki.h"

namespace {
// T must start with a BT_HDR called hdr. Null comes back when no buffer is free, so each caller
// tests the result before filling in fields.
template <typename T>
T* dg_msg(uint16_t event, uint16_t layer_specific = 0) {
  T* p = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (p == nullptr) return nullptr;
  // Fields a caller leaves alone read as 0, and a name that is never copied reads as an empty
  // string.
  std::memset(p, 0, sizeof(T));
  p->hdr.event = event;
  p->hdr.layer_specific = layer_specific;
  return p;
}
struct tPLAIN {
  BT_HDR hdr;
};
void post_plain(uint16_t event, uint16_t layer_specific) {
  if (tPLAIN* p = dg_msg<tPLAIN>(event, layer_specific)) bta_sys_sendmsg(p);
}
// A null src leaves dst as it was, which is empty in a message from dg_msg. strncpy adds no
// terminator when src fills the count, so the last byte is set by hand: a 40-character name keeps
// its first 35.
void copy_name(char (&dst)[BTA_DG_SERVICE_NAME_LEN + 1], const char* src) {
  if (src == nullptr) return;
  std::strncpy(dst, src, BTA_DG_SERVICE_NAME_LEN);
  dst[BTA_DG_SERVICE_NAME_LEN] = '\0';
}
}  // namespace

// Registration comes before the post, so the handler is in place when the enable message is
// dispatched.
void BTA_DgEnable(tBTA_DG_CBACK* p_cback) {
  GKI_sched_lock();
  bta_sys_register(BTA_ID_DG, &bta_dg_reg);
  GKI_sched_unlock();
  APPL_TRACE_API("BTA_DgEnable");
  if (auto* p = dg_msg<tBTA_DG_API_ENABLE>(BTA_DG_ENABLE_REQ_EVT)) {
    p->p_cback = p_cback;
    bta_sys_sendmsg(p);
  }
}

void BTA_DgDisable() {
  APPL_TRACE_API("BTA_DgDisable");
  bta_sys_deregister(BTA_ID_DG);
  post_plain(BTA_DG_DISABLE_REQ_EVT, 0);
}

void BTA_DgListen(tBTA_SERVICE_ID service, tBTA_SEC sec_mask, const char* p_service_name, uint8_t app_id) {
  APPL_TRACE_API("BTA_DgListen %d", service);
  if (auto* p = dg_msg<tBTA_DG_API_LISTEN>(BTA_DG_LISTEN_REQ_EVT)) {
    copy_name(p->name, p_service_name);
    p->sec_mask = sec_mask;
    p->service = service;
    p->app_id = app_id;
    bta_sys_sendmsg(p);
  }
}

// The address and the name are copied into the message, so the caller's memory need only last for
// the call.
void BTA_DgOpen(const BD_ADDR bd_addr, tBTA_SERVICE_ID service, tBTA_SEC sec_mask, const char* p_service_name,
                uint8_t app_id) {
  APPL_TRACE_API("BTA_DgOpen");
  if (auto* p = dg_msg<tBTA_DG_API_OPEN>(BTA_DG_OPEN_REQ_EVT)) {
    copy_name(p->name, p_service_name);
    std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
    p->sec_mask = sec_mask;
    p->service = service;
    p->app_id = app_id;
    bta_sys_sendmsg(p);
  }
}

// The handle here is the DG handle, a 1-based block index, and not the port handle that the
// call-ins take.
void BTA_DgClose(uint16_t handle) {
  APPL_TRACE_API("BTA_DgClose");
  post_plain(BTA_DG_CLOSE_REQ_EVT, handle);
}

void BTA_DgShutdown(uint16_t handle) {
  APPL_TRACE_API("BTA_DgShutdown");
  post_plain(BTA_DG_SHUTDOWN_REQ_EVT, handle);
}

void bta_dg_ci_tx_ready(uint16_t port_handle) { post_plain(BTA_DG_TX_READY_EVT, port_handle); }
void bta_dg_ci_rx_ready(uint16_t port_handle) { post_plain(BTA_DG_RX_READY_EVT, port_handle); }

void bta_dg_ci_tx_flow(uint16_t port_handle, uint8_t enable) {
  if (auto* p = dg_msg<tBTA_DG_CI_TX_FLOW>(BTA_DG_TX_FLOW_EVT, port_handle)) {
    p->enable = enable;
    bta_sys_sendmsg(p);
  }
}

// The caller's buffer itself becomes the message: its event and layer_specific are overwritten,
// and nothing is allocated. The handler returns FALSE for this event because the buffer has
// changed hands.
void bta_dg_ci_rx_writebuf(uint16_t port_handle, BT_HDR* p_buf) {
  if (p_buf == nullptr) return;
  p_buf->event = BTA_DG_RX_WRITEBUF_EVT;
  p_buf->layer_specific = port_handle;
  bta_sys_sendmsg(p_buf);
}

// This takes effect in the open and closing states; the state tables ignore the event in the other
// two.
void bta_dg_ci_control(uint16_t port_handle, uint8_t signals, uint8_t values) {
  if (auto* p = dg_msg<tBTA_DG_CI_CONTROL>(BTA_DG_CONTROL_REQ_EVT, port_handle)) {
    p->signals = signals;
    p->values = values;
    bta_sys_sendmsg(p);
  }
}

// Posts nothing and reads none of its arguments, so the bytes stay the caller's.
void bta_dg_ci_rx_write(uint16_t, const uint8_t*, uint16_t) {}
