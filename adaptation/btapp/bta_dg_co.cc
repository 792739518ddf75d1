// The data gateway's call-outs: data and modem lines between an RFCOMM port
// of the module and the application entries of the adaptation.
#include <cerrno>
#include <cstring>

#include "adaptation/btapp/bta_dg_co_app.h"
#include "adaptation/btapp/btapp_dg.h"
#include "adaptation/btapp/btport.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/bt_trace.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The level must exceed the kind: with kind 2, level 3 prints and level 2 does not. The arguments
// are evaluated only when the line prints, and the do/while keeps the macro one statement in an
// unbraced if.
#define CO_TRC(kind, ...)                                                                            \
  do {                                                                                               \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                                   \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, (kind)), __VA_ARGS__);                 \
  } while (0)

tBTUI_DG_APP_CB* entry(uint8_t app_id) { return app_id < BTAPP_DG_NUM_APPS ? &btui_dg_cb.app[app_id] : nullptr; }

// Both results are thrown away; the call is made for its clearing of the port's error state after
// PORT_RES_LINE_ERROR.
void clear_line_error(uint16_t port_handle) {
  uint16_t errors = 0;
  tPORT_QUEUE_STATUS qs{};
  PORT_ClearError(port_handle, &errors, &qs);
}

// Asks for pull in both directions, which is why co_rx_path and co_tx_path fetch the buffers
// themselves.
uint8_t co_init(uint16_t port_handle, uint8_t app_id) {
  CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_init port_handle:%d app_id:%d", port_handle, app_id);
  Lock lock(gkibuf_mutex);
  if (tBTUI_DG_APP_CB* a = entry(app_id)) a->port_handle = port_handle;
  return BTA_DG_RX_PULL | BTA_DG_TX_PULL;
}

// Buffers left on tx_q from an earlier connection are freed before rx_enabled lets co_tx_path read
// the port.
void co_open(uint16_t port_handle, uint8_t app_id, uint8_t service, uint16_t mtu) {
  {
    Lock lock(gkibuf_mutex);
    tBTUI_DG_APP_CB* a = entry(app_id);
    CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_open port_handle:%d, app_id:%d, p_cb->port_handle: %d mtu is %d", port_handle,
           app_id, a != nullptr ? a->port_handle : 0, mtu);
    if (a != nullptr && (service == 1 || service == 2)) {
      if (service == 2) CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_open : [DUN] app id %d, port handle %d", app_id, port_handle);
      a->peer_mtu = mtu;
      a->port_handle = port_handle;
      a->service = service;
      while (void* b = GKI_dequeue(&a->tx_q)) GKI_freebuf(b);
      a->rx_enabled = 1;
    }
  }
  // Mask and values are equal, so both lines go up. The lock's scope has ended, so the module is
  // not entered with gkibuf_mutex held.
  bta_dg_ci_control(port_handle, BTA_DG_DTR | BTA_DG_RTS, BTA_DG_DTR | BTA_DG_RTS);
}

void co_close(uint16_t port_handle, uint8_t app_id) {
  CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_close port_handle:%d app_id:%d", port_handle, app_id);
  {
    Lock lock(gkibuf_mutex);
    // Cleared first: from here on co_tx_path returns before it reads the port, even if no
    // descriptor is found below.
    if (tBTUI_DG_APP_CB* a = entry(app_id)) a->rx_enabled = 0;
  }
  const int fd = get_btport_fd_by_app_id(app_id);
  if (fd == 0xFFFF) {
    CO_TRC(TRACE_TYPE_WARNING, "bta_dg_co_close(port_handle: %d, app_id %d) NO handle for this app id", port_handle,
           app_id);
    return;
  }
  CO_TRC(TRACE_TYPE_EVENT, "bta_dg_co_close(): DSR&CTS CLEARED [DTE->DCE]");
  // Both lines are in the mask and the values are 0, so both drop.
  if (btport_set_lines(fd, BTA_DG_DTR | BTA_DG_RTS, 0) != 0)
    CO_TRC(TRACE_TYPE_ERROR, "bta_dg_co_close()::ioctl failed with reason %s (%d)", std::strerror(errno), errno);
}

// Only the kernel serial port takes modem lines; the data sockets have none.
void co_control(uint16_t port_handle, uint8_t app_id, uint8_t signals, uint8_t values) {
  if (!BTPORT_IsEnabled()) return;
  const int fd = get_btport_fd_by_app_id(app_id);
  if (fd == 0xFFFF) {
    CO_TRC(TRACE_TYPE_WARNING, "bta_dg_co_control(port_handle: %d, app_id %d) NO handle for this app id", port_handle,
           app_id);
    return;
  }
  CO_TRC(TRACE_TYPE_DEBUG, "[KERNEL[DCE] <-- USER[DTE]] bta_dg_co_control handle:%d signals:0x%x values:0x%x (fd %d)",
         port_handle, signals, values, fd);
  CO_TRC(TRACE_TYPE_EVENT, (values & 1) ? "[DTE] DTR SET" : "[DTE] DTR     CLR");
  CO_TRC(TRACE_TYPE_EVENT, (values & 2) ? "[DTE] RTS SET" : "[DTE] RTS     CLR");
  if (btport_set_lines(fd, signals, values) == 0) return;
  CO_TRC(TRACE_TYPE_ERROR, "ioctl failed with reason %s (%d)", std::strerror(errno), errno);
  // Setting the lines failed. For an application id that is not reserved, reading from the port
  // stops and the module is told: DTR and RTS are both in the mask but only DTR in the values, so
  // DTR stays up and RTS falls.
  if (!spp_is_reserved_app_id(app_id)) {
    {
      Lock lock(gkibuf_mutex);
      if (tBTUI_DG_APP_CB* a = entry(app_id)) a->rx_enabled = 0;
    }
    bta_dg_ci_control(port_handle, BTA_DG_DTR | BTA_DG_RTS, BTA_DG_DTR);
  }
}

// Sends one buffer per call from the application's tx_q to the port. The lock covers only the
// dequeue; left is the count after it, so 3 queued buffers give 2.
void co_rx_path(uint16_t port_handle, uint8_t app_id, uint16_t mtu) {
  BT_HDR* b;
  uint8_t service;
  int left;
  {
    Lock lock(gkibuf_mutex);
    tBTUI_DG_APP_CB* a = entry(app_id);
    if (a == nullptr) return;
    service = a->service;
    b = static_cast<BT_HDR*>(GKI_dequeue(&a->tx_q));
    left = a->tx_q.count;
  }
  if (b == nullptr) return;
  if (service == 1) {
    CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_rx_path port_handle:%d", port_handle);
    btapp_dg_spp_tx_dequeued(app_id, b, left);
  } else {
    btapp_dg_dun_tx_dequeued(app_id, b);
  }
  // Read before PORT_Write, because the buffer may not be touched once the port layer has it.
  const uint16_t len = b->len;
  const int rc = PORT_Write(port_handle, b);  // the port layer's in every case
  if (rc == PORT_RES_LINE_ERROR) clear_line_error(port_handle);
  if (rc != PORT_SUCCESS) {
    if (service == 2) {
      CO_TRC(TRACE_TYPE_ERROR, "DUN error : PORT_Write status %d\n", rc);
    } else {
      CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_rx_path mtu : %d buf len %d", mtu, len);
    }
  }
}

// Carries the peer's bytes from the port to the application, in this order: the held-back buffer,
// then whatever the port still holds. Nothing is read while rx_enabled is 0.
void co_tx_path(uint16_t port_handle, uint8_t app_id) {
  tBTUI_DG_APP_CB* a = entry(app_id);
  if (a == nullptr) return;
  uint8_t service;
  {
    Lock lock(gkibuf_mutex);
    service = a->service;
    CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_tx_path port_handle: %d, service id %d", port_handle, service);
    if (a->rx_enabled == 0) return;
    // Older than anything still in the port, so it must go first to keep the byte order. The slot
    // is emptied before the buffer is passed on, and a false result ends this pass.
    if (a->p_tx_pend != nullptr) {
      BT_HDR* b = a->p_tx_pend;
      a->p_tx_pend = nullptr;
      if (!btapp_dg_forward(app_id, b)) return;
    }
    // Until the data channel is there, the peer's bytes wait in the port
    // (and RFCOMM holds the peer back); the modem emulator needs none.
    const bool modem = service == 2 && !btui_dg_cb.redirection &&
                       btui_dg_cb.dport[app_id - BTAPP_DUN_FIRST_APP].pppd_pid <= 0;
    // The modem test depends on its && order: dport is indexed only for service 2, as the
    // subtraction of BTAPP_DUN_FIRST_APP makes sense only for those application ids.
    if (a->data_handle == -1 && !modem) return;
  }
  // Everything the port holds, while the data channel takes it.
  for (;;) {
    BT_HDR* b = nullptr;
    const int rc = PORT_Read(port_handle, &b);
    if (rc != PORT_SUCCESS) {
      if (rc == PORT_RES_LINE_ERROR) clear_line_error(port_handle);
      CO_TRC(TRACE_TYPE_WARNING, "PORT_ReadData error status:%d", rc);
      return;
    }
    // Success without a buffer means the port is empty.
    if (b == nullptr) return;
    bool more;
    if (service == 1) {
      more = btapp_dg_spp_tx_data(app_id, b);
    } else if (service == 2) {
      more = btapp_dg_dun_rx_data(app_id, b);
    } else {
      GKI_freebuf(b);
      more = true;
    }
    // The channel takes no more for now; the remaining bytes stay in the port until the next call.
    if (!more) return;
  }
}

void co_rx_flow(uint16_t port_handle, uint8_t, uint8_t enable) {
  CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_rx_flow port_handle:%d enable:%d", port_handle, enable);
}
void co_tx_writebuf(uint16_t port_handle, uint8_t, BT_HDR* p_buf) {
  CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_tx_writebuf port_handle:%d port %d", port_handle, port_handle);
  GKI_freebuf(p_buf);
}
void co_tx_write(uint16_t port_handle, uint8_t, const uint8_t*, uint16_t) {
  CO_TRC(TRACE_TYPE_DEBUG, "bta_dg_co_tx_write port_handle:%d", port_handle);
}

}  // namespace

// The initialisers are positional, so their order has to follow the members of tBTA_DG_CO_IF.
const tBTA_DG_CO_IF bta_dg_co_if_tbl = {co_init,    co_open,        co_close,    co_tx_path, co_rx_path,
                                        co_tx_writebuf, co_tx_write, co_rx_flow, co_control};
