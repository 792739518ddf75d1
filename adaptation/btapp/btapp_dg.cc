// The serial port and dial-up networking adaptation.
#include "adaptation/btapp/btapp_dg.h"

#include <cstdio>
#include <cstring>

#include "adaptation/btapp/bta_dg_co_app.h"
#include "adaptation/btapp/btport.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/utl_cod.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// State of the serial and dial-up applications, indexed by application id, with a second table for
// the dial-up ports. Code that touches it holds gkibuf_mutex.
tBTAPP_DG_CB btui_dg_cb;
// Recursive, so that a stack call made with the lock held may come back into a callback here on
// the same thread without a deadlock.
std::recursive_mutex gkibuf_mutex;

namespace {

constexpr const char* kTag = "BTAPP_DG:";
using Lock = std::lock_guard<std::recursive_mutex>;

// The arguments are not evaluated when the trace level is too low, so they must have no side
// effects the code relies on.
#define DG_TRC(kind, ...)                                                                    \
  do {                                                                                       \
    if (appl_trace_level.load(std::memory_order_relaxed) > (kind))                           \
      LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, (kind)), __VA_ARGS__);         \
  } while (0)
#define DG_DEBUG(...) DG_TRC(TRACE_TYPE_DEBUG, __VA_ARGS__)
#define DG_EVENT(...) DG_TRC(TRACE_TYPE_EVENT, __VA_ARGS__)

// Message ids shared with the other end of the control channel. Those up to 4431 are received by
// the two control callbacks below; those from 4566 on are sent through send_ctrl.
enum : uint16_t {
  kDataChanInd = 4110,
  kDataChDiscInd = 4111,
  kDiscRxBufPending = 4115,
  kDgEnable = 4426,
  kDgDisable = 4427,
  kDgListen = 4428,
  kDgOpen = 4429,
  kDgClose = 4430,
  kDgShutdown = 4431,
  kDgEnableEvt = 4566,
  kDgDisableEvt = 4567,
  kDgListenEvt = 4568,
  kDgOpeningEvt = 4569,
  kDgOpenEvt = 4570,
  kDgCloseEvt = 4571,
};
// A framework server asks for both unless its request names a mask.
constexpr uint8_t kDefaultSppSecMask = 0x06;  // incoming authentication and encryption

// Idle slots hold -1, so a lookup of a negative handle is refused at once; otherwise it would
// match the first idle application.
int app_by_dhdl(int dhdl, int first, int last) {
  if (dhdl < 0) return -1;
  for (int i = first; i <= last; ++i)
    if (btui_dg_cb.app[i].data_handle == dhdl) return i;
  return -1;
}
// Leaves the dial-up buffer counts alone; dun_init_port corrects those itself.
void free_q(tGKI_QUEUE* q) {
  while (void* b = GKI_dequeue(q)) GKI_freebuf(b);
}

// Takes the lent buffer back: once the bridge forgets it, it can be freed.
void take_back_rx_buf(tBTUI_DG_APP_CB* a) {
  if (a->p_rx_buf == nullptr) return;
  // Once data_handle is -1 there is no channel left to tell and the buffer is simply freed.
  // Clearing the handle first therefore skips this recall.
  if (a->data_handle != -1) HVP_IF_SetupRxBuf(a->data_handle, nullptr, 0);
  GKI_freebuf(a->p_rx_buf);
  a->p_rx_buf = nullptr;
}

// The pending buffer is the one btapp_dg_forward kept when the data channel was full.
void drop_pending(tBTUI_DG_APP_CB* a) {
  if (a->p_tx_pend != nullptr) GKI_freebuf(a->p_tx_pend);
  a->p_tx_pend = nullptr;
}

// Lends one pool-3 buffer to the bridge for the next read of the data channel.
int setup_rx(tBTUI_DG_APP_CB* a, const char* fn, int mtu) {
  // Returns 1 when a buffer is on loan afterwards, including one lent earlier, and 0 when there is
  // none. At most one buffer is out for each application, which is what lets take_read recognise
  // it by its address.
  if (a->data_handle == -1) return 0;
  if (a->p_rx_buf != nullptr) return 1;
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Out of buffers", fn);
    return 0;
  }
  b->event = 0;
  b->len = 0;
  b->offset = BTAPP_DG_RX_OFFSET;
  b->layer_specific = 0;
  // The bridge may write up to mtu bytes behind the offset, so the size must be positive and
  // within what the buffer holds. The buffer has been taken from the pool by now and has to go
  // back on this path too.
  if (mtu <= 0 || mtu > BTAPP_DG_MAX_RX_MTU) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s", a->service == 1 ? "error : gki buffer smaller than peer mtu"
                                                             : "warning : gki buffer too small !");
    GKI_freebuf(b);
    return 0;
  }
  if (HVP_IF_SetupRxBuf(a->data_handle, bt_hdr_data(b), mtu) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: setup rx buffer failed", fn);
    GKI_freebuf(b);
    return 0;
  }
  // Recorded only after the bridge accepted it: a non-null p_rx_buf means its address is known
  // over there and it must be recalled before it is freed.
  a->p_rx_buf = b;
  return 1;
}

int spp_setup_rx_buffer(int id) {
  tBTUI_DG_APP_CB* a = &btui_dg_cb.app[id];
  hvp_log_print(HVP_LOG_DEBUG, kTag, "spp_setup_rx_buffer : max %d, offset %d, len %d, mtu %d", 4112,
                BTAPP_DG_RX_OFFSET, 0, a->peer_mtu);
  return setup_rx(a, "spp_setup_rx_buffer", a->peer_mtu);
}

// Takes a dial-up port number, not an application id, and uses the MTU copied into the port when
// the connection opened.
int setup_rx_buf(int port) {
  hvp_log_print(HVP_LOG_DEBUG, kTag, "setup_rx_buf on dunport %d", port);
  tBTUI_DG_APP_CB* a = &btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP];
  return setup_rx(a, "setup_rx_buf", btui_dg_cb.dport[port].mtu);
}

// The bridge's read of the data channel, in the buffer lent to this application.
BT_HDR* take_read(tBTUI_DG_APP_CB* a, const uint8_t* p_data, int len, int mtu) {
  BT_HDR* b = a->p_rx_buf;
  // Data counts as a read only if it lies in the very buffer that was lent and fits the MTU. On a
  // mismatch the loan stands; on success the buffer passes to the caller, who must free or queue
  // it and lend a new one.
  if (b == nullptr || p_data != bt_hdr_data(b) || len < 0 || len > mtu) return nullptr;
  a->p_rx_buf = nullptr;
  b->event = 0;
  b->len = static_cast<uint16_t>(len);
  b->layer_specific = 0;
  return b;
}

void send_ctrl(int handle, int sub, uint16_t id, const uint8_t* p, int len) { HVP_IF_CtrlSend(handle, sub, id, p, len); }

// Fixed 41-byte layout: the address in bytes 0 to 5, the application id in byte 7, the redirection
// flag in byte 40, zeros in between.
void send_open_evt(int sub, int handle, const BD_ADDR addr, uint8_t app_id, uint8_t redirected) {
  uint8_t p[41] = {};
  std::memcpy(p, addr, BD_ADDR_LEN);
  p[7] = app_id;
  p[40] = redirected;
  send_ctrl(handle, sub, kDgOpenEvt, p, sizeof p);
}

// Returns a port to its idle state and frees what it holds. The server handle dg_handle, the MTU
// and the application's port_handle are kept, since the listening server, and sometimes the
// Bluetooth connection, outlives the data channel.
void dun_init_port(int port) {
  if (port < 0 || port >= BTAPP_DUN_NUM_PORTS) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "dun_init_port : invalid port (%d)", port);
    return;
  }
  tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
  tBTUI_DG_APP_CB& a = btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP];
  // The port's share leaves the total before its own count is zeroed: a total of 7 with 3 here
  // becomes 4.
  btui_dg_cb.dun_buf_total_cnt -= d.buf_in_use;
  if (btui_dg_cb.dun_buf_total_cnt < 0) btui_dg_cb.dun_buf_total_cnt = 0;
  d.buf_in_use = 0;
  d.pppd_pid = -1;
  d.data_port = -1;
  d.port = -1;
  d.listening = false;
  // Must come before data_handle is set to -1 below, because the recall needs the handle.
  take_back_rx_buf(&a);
  drop_pending(&a);
  d.data_handle = -1;
  a.data_handle = -1;
  free_q(&a.tx_q);
}

void dun_close_port(int port) {
  if (port < 0 || port >= BTAPP_DUN_NUM_PORTS) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "dun_close_port : invalid subport (%d)", port);
    return;
  }
  DG_EVENT("#### dun_close_port %d ####", port);
  // dun_init_port overwrites pppd_pid with -1, so the helper is stopped while its pid is still on
  // record.
  stop_pppd(port);
  dun_init_port(port);
}

// Ends the data path in whichever form it has: a redirection, a listener nobody connected to, or
// an open channel. The helper and the port state follow in dun_close_port.
void dun_close_connection(int port) {
  tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
  if (btui_dg_cb.redirection) {
    if (d.data_handle != -1) BTPORT_StopRedirection(BTPORT_KIND_DUN, d.data_handle);
    btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP].data_handle = -1;
    d.data_handle = -1;
  } else if (d.data_handle == -1) {
    HVP_IF_CancelListener(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, port);
  } else {
    HVP_IF_DisconnectDatapath(d.data_handle);
  }
  dun_close_port(port);
}

// Undoes a connection and reports the close to the framework, even if no data channel was ever
// opened. Only application 4 can be redirected. The buffer is recalled first, while data_handle is
// still valid.
void spp_close_connection(tBTUI_DG_APP_CB* a, uint8_t id) {
  const uint8_t redirected = id == 4 && btui_dg_cb.redirection ? 1 : 0;
  take_back_rx_buf(a);
  drop_pending(a);
  if (redirected) {
    if (a->data_handle != -1) BTPORT_StopRedirection(BTPORT_KIND_SPP, a->data_handle);
    a->data_handle = -1;
  } else if (a->data_handle == -1) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "%s CLOSE EVT Cancel Listener on Port %d", "spp_close_connection", id);
    HVP_IF_CancelListener(btui_dg_cb.btapp_spp_ctrl, SUB_SPP, id);
  } else {
    HVP_IF_DisconnectDatapath(a->data_handle);
    a->data_handle = -1;
  }
  free_q(&a->tx_q);
  // dg_handle stays as it is: a server goes on listening after its connection ends and can be
  // connected to again.
  a->port_handle = 0;
  a->client_handle = 0;
  const uint8_t p[2] = {id, redirected};
  send_ctrl(btui_dg_cb.btapp_spp_ctrl, SUB_SPP, kDgCloseEvt, p, 2);
}

// dun_enable_ports zeroes the server handles and each listen event fills one in, so this turns
// true with the last port's event. One port still at 0 is enough for FALSE.
bool dun_ports_have_state() {
  for (int i = 0; i < BTAPP_DUN_NUM_PORTS; ++i) {
    hvp_log_print(HVP_LOG_INFO, kTag, "bta_dg_dun_ports_have_state(enable): port %d hdl = %d", i,
                  btui_dg_cb.dport[i].dg_handle);
    if (btui_dg_cb.dport[i].dg_handle == 0) return false;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "bta_dg_dun_ports_have_state() returning TRUE");
  return true;
}

// Frees the receive buffer the bridge gives back, found by the channel it was lent to.
void rx_buf_pending(const uint8_t* p, uint16_t len, const char* fn) {
  hvp::ByteReader r(p, len);
  // The payload is a 32-bit descriptor followed by a pointer in native byte order, 12 bytes where
  // pointers have 8. A shorter message is dropped by the ok() check.
  const int fd = static_cast<int32_t>(r.u32le());
  uintptr_t addr = 0;
  uint8_t raw[sizeof addr];
  r.bytes(raw, sizeof raw);
  if (!r.ok()) return;
  std::memcpy(&addr, raw, sizeof addr);
  std::printf("%s: free rx buf (0x%lx)\n", fn, static_cast<unsigned long>(addr));
  std::fflush(stdout);
  for (tBTUI_DG_APP_CB& a : btui_dg_cb.app) {
    // Only the buffer this side lent; the address is compared, never used.
    if (a.p_rx_buf != nullptr && (a.data_handle == fd || a.data_handle == -1) &&
        reinterpret_cast<uintptr_t>(bt_hdr_data(a.p_rx_buf)) == addr) {
      // A slot whose data_handle is already -1 also qualifies, as the channel may have been closed
      // here before this message arrived. The address alone then decides.
      GKI_freebuf(a.p_rx_buf);
      a.p_rx_buf = nullptr;
      return;
    }
  }
}

// Runs when a full data channel can take data again, for either service. The port handle is copied
// under the lock and the stack is called after its release; 0 means no connection is left to
// resume.
void drain_cb(int data_fd) {
  uint16_t port = 0;
  {
    Lock lock(gkibuf_mutex);
    const int id = app_by_dhdl(data_fd, 0, BTAPP_DG_NUM_APPS - 1);
    if (id >= 0) port = btui_dg_cb.app[id].port_handle;
  }
  if (port != 0) bta_dg_ci_tx_ready(port);
}

}  // namespace

// TRUE means the framework may not use the id. Ids 0 to 3 are free for it; 4 is free only without
// redirection, which claims that application for its own serial port.
BOOLEAN spp_is_reserved_app_id(uint8_t app_id) {
  if (app_id > 4 || (app_id == 4 && btui_dg_cb.redirection)) {
    hvp_log_print(HVP_LOG_INFO, kTag, "reserved or invalid application id (%d)", app_id);
    return TRUE;
  }
  return FALSE;
}

// out needs 13 bytes: twelve hex digits without separators, and the NUL.
void bd2str(const BD_ADDR addr, char* out) {
  std::snprintf(out, 13, "%02x%02x%02x%02x%02x%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
}

void btapp_dg_init() {
  Lock lock(gkibuf_mutex);
  for (tBTUI_DG_APP_CB& a : btui_dg_cb.app) {
    // Whatever an earlier run left behind is freed before the structure is overwritten, since the
    // assignment below would lose the pointers.
    free_q(&a.tx_q);
    if (a.p_rx_buf != nullptr) GKI_freebuf(a.p_rx_buf);
    drop_pending(&a);
  }
  btui_dg_cb = tBTAPP_DG_CB{};
  for (int i = 0; i < BTAPP_DG_NUM_APPS; ++i) {
    // The fresh structure holds zeros, and 0 is a valid descriptor, so each unused handle has to
    // be set to -1.
    btui_dg_cb.app[i].data_handle = -1;
    btui_dg_cb.app[i].service = i < BTAPP_DG_SPP_APPS ? 1 : 2;
  }
  DG_DEBUG("btapp_dg_dun_init");
  BTPORT_Init();
  // Read once, after BTPORT_Init, and kept until the next init. The open and close paths both
  // branch on it and have to agree.
  btui_dg_cb.redirection = BTPORT_IsEnabled() != 0;
  for (int p = 0; p < BTAPP_DUN_NUM_PORTS; ++p) {
    btui_dg_cb.dport[p].data_handle = -1;
    btui_dg_cb.dport[p].pppd_pid = -1;
    btui_dg_cb.dport[p].port = -1;
    btui_dg_cb.dport[p].data_port = -1;
  }
  btui_dg_cb.btapp_dun_ctrl = SUB_DUN;
  btui_dg_cb.btapp_spp_ctrl = SUB_SPP;
  // Installed before the enable, so that the functions are in place when the stack first calls
  // them.
  bta_dg_co_install(&bta_dg_co_if_tbl);
  BTA_DgEnable(bta_dg_cback);
}

void btapp_dg_disable() { BTA_DgDisable(); }

// Handles stack events with the lock held throughout. Application ids below BTAPP_DG_SPP_APPS are
// serial ports, the rest dial-up ports; an id's offset from BTAPP_DUN_FIRST_APP is its port
// number.
void bta_dg_cback(tBTA_DG_EVT event, tBTA_DG* p_data) {
  Lock lock(gkibuf_mutex);
  switch (event) {
    case BTA_DG_ENABLE_EVT: {
      DG_EVENT("DG-DUN [BTA_DG_ENABLE_EVT]");
      // Any registration from an earlier enable is dropped before the sub-systems are registered
      // again.
      HVP_IF_UnregisterSubSystem(SUB_DUN);
      HVP_IF_UnregisterSubSystem(SUB_SPP);
      HVP_IF_RegisterSubSystem(&btui_dg_cb.btapp_dun_ctrl, SUB_DUN, hvpif_dun_ppp_data_cb, hvpif_dun_ctrl_cb);
      HVP_IF_RegisterSubSystem(&btui_dg_cb.btapp_spp_ctrl, SUB_SPP, hvpif_dg_spp_on_rx_data, hvpif_dg_spp_on_rx_ctrl);
      tUTL_COD cod{};
      cod.service = 0x4200;
      utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
      return;
    }
    case BTA_DG_LISTEN_EVT: {
      const uint8_t id = p_data->listen.app_id;
      if (id < BTAPP_DG_SPP_APPS) {
        DG_EVENT("DG-SPP [BTA_DG_LISTEN_EVT] server handle %d on port %d", p_data->listen.handle, id);
        btui_dg_cb.app[id].dg_handle = p_data->listen.handle;
        // The redirected application 4 has its handle stored above but is not announced, because
        // the framework did not ask for it.
        if (!spp_is_reserved_app_id(id)) send_ctrl(btui_dg_cb.btapp_spp_ctrl, SUB_SPP, kDgListenEvt, &id, 1);
      } else if (id < BTAPP_DG_NUM_APPS) {
        const int port = id - BTAPP_DUN_FIRST_APP;
        btui_dg_cb.dport[port].dg_handle = p_data->listen.handle;
        DG_EVENT("DG-DUN [BTA_DG_LISTEN_EVT] dun_port %d, app_id %d, server handle %d", port, id,
                 p_data->listen.handle);
        if (!btui_dg_cb.redirection) send_ctrl(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, kDgListenEvt, &id, 1);
        // The enable event goes out only once each dial-up port has its server, not with the first
        // one.
        if (dun_ports_have_state()) send_ctrl(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, kDgEnableEvt, nullptr, 0);
      }
      return;
    }
    case BTA_DG_OPENING_EVT: {
      const uint8_t id = p_data->opening.app_id;
      DG_EVENT("DG [BTA_DG_OPENING_EVT] service %d, hdl %d, app_id %d", id < BTAPP_DG_NUM_APPS ? btui_dg_cb.app[id].service : 0,
               p_data->opening.handle, id);
      if (id < BTAPP_DG_SPP_APPS) {
        btui_dg_cb.app[id].client_handle = p_data->opening.handle;
        send_ctrl(btui_dg_cb.btapp_spp_ctrl, SUB_SPP, kDgOpeningEvt, &id, 1);
      }
      return;
    }
    case BTA_DG_OPEN_EVT: {
      const uint8_t id = p_data->open.app_id;
      if (id >= BTAPP_DG_NUM_APPS) return;
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
      if (p_data->open.service == 1 && id < BTAPP_DG_SPP_APPS) {
        hvp_log_print(HVP_LOG_DEBUG, kTag, "DG-SPP [BTA_DG_OPEN_EVT] :  port %d, handle %d", id, p_data->open.handle);
        uint8_t redirected = 0;
        if (id == 4 && btui_dg_cb.redirection) {
          redirected = BTPORT_StartRedirection(btui_dg_cb.btapp_spp_ctrl, BTPORT_KIND_SPP, id, a.port_handle, id) == 0;
        } else if (!a.p_rx_buf && a.data_handle == -1) {
          HVP_IF_SetupListener(btui_dg_cb.btapp_spp_ctrl, SUB_SPP, id);
        }
        // Without a server on this id the connection is an outgoing one, so its handle is kept as
        // the client handle that a close request will use.
        if (a.dg_handle == 0) a.client_handle = p_data->open.handle;
        send_open_evt(SUB_SPP, btui_dg_cb.btapp_spp_ctrl, p_data->open.bd_addr, id, redirected);
      } else if (p_data->open.service == 2 && id >= BTAPP_DUN_FIRST_APP) {
        const int port = id - BTAPP_DUN_FIRST_APP;
        ++btui_dg_cb.dun_nbr_open_ports;
        char s[13];
        bd2str(p_data->open.bd_addr, s);
        hvp_log_print(HVP_LOG_INFO, kTag, "DUN client connected [%s] (servers in use %d out of %d)", s,
                      btui_dg_cb.dun_nbr_open_ports, BTAPP_DUN_NUM_PORTS);
        DG_EVENT("DG-DUN [BTA_DG_OPEN_EVT] : remote bd %s, hdl %d, svc %d, app_id %d, port handle %d, nbr open ports %d",
                 s, p_data->open.handle, p_data->open.service, id, a.port_handle, btui_dg_cb.dun_nbr_open_ports);
        tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
        // The port keeps its own copy of the MTU for lending and checking buffers. Setting port
        // marks it open, which the close event looks for.
        d.mtu = a.peer_mtu;
        d.port = port;
        d.data_port = wrp_getport(SUB_DUN, port);
        uint8_t redirected = 0;
        if (btui_dg_cb.redirection) {
          // The DUN port names the data channel, so that each port's is its own.
          redirected = BTPORT_StartRedirection(btui_dg_cb.btapp_dun_ctrl, BTPORT_KIND_DUN, id, a.port_handle, port) == 0;
        } else {
          // A name someone else holds leaves the port without a data path: the call is refused.
          d.listening = HVP_IF_SetupListener(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, port) == 0;
        }
        send_open_evt(SUB_DUN, btui_dg_cb.btapp_dun_ctrl, p_data->open.bd_addr, id, redirected);
      }
      return;
    }
    case BTA_DG_CLOSE_EVT: {
      const uint8_t id = p_data->close.app_id;
      if (id >= BTAPP_DG_NUM_APPS) return;
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
      if (a.service == 2) {
        const int port = id - BTAPP_DUN_FIRST_APP;
        DG_EVENT("DG-DUN [BTA_DG_CLOSE_EVT] : hdl %d, app_id %d, dp %d", p_data->close.handle, id, port);
        // port is -1 when nothing was opened or the port has been closed already, for example by a
        // disable. The count of open ports thus drops at most once for each open.
        if (btui_dg_cb.dport[port].port != -1) {
          dun_close_connection(port);
          if (btui_dg_cb.dun_nbr_open_ports > 0) --btui_dg_cb.dun_nbr_open_ports;
        }
        a.port_handle = 0;
        const uint8_t p[2] = {id, static_cast<uint8_t>(btui_dg_cb.redirection ? 1 : 0)};
        send_ctrl(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, kDgCloseEvt, p, 2);
      } else if (a.service == 1) {
        hvp_log_print(HVP_LOG_DEBUG, kTag, "DG-SPP [BTA_DG_CLOSE_EVT] : app id %d", id);
        if (a.dg_handle == p_data->close.handle && a.port_handle == 0 && a.data_handle == -1) {
          // A server that never connected went (a shutdown): nothing to undo.
          a.dg_handle = 0;
        }
        spp_close_connection(&a, id);
      } else {
        hvp_log_print(HVP_LOG_ERROR, kTag, "Invalid service id %d", a.service);
      }
      return;
    }
    default:
      hvp_log_print(HVP_LOG_ERROR, kTag, "### DG unknown event:%d ###", event);
  }
}

// ---- SPP sub-system ----------------------------------------------------------

void hvpif_dg_spp_on_rx_ctrl(int, uint16_t msg_id, const uint8_t* p, uint16_t len) {
  hvp_log_print(HVP_LOG_INFO, kTag, "hvpif_dg_spp_on_rx_ctrl called with event %s", dump_msg_id(msg_id));
  Lock lock(gkibuf_mutex);
  // A null payload is read as an empty one, so the fields fail the ok() check and the pointer is
  // not followed.
  hvp::ByteReader r(p, p != nullptr ? len : 0);
  switch (msg_id) {
    case kDataChanInd: {
      // The port takes two bytes and the handle four, low byte first: 02 00 1F 00 00 00 is port 2
      // with handle 31.
      const uint16_t sub_port = r.u16le();
      const int dhdl = static_cast<int32_t>(r.u32le());
      if (!r.ok() || sub_port >= BTAPP_DG_SPP_APPS) return;  // sub-ports are application ids
      DG_DEBUG("Received Data Channel Connected on Port %d Handle is %d", sub_port, dhdl);
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[sub_port];
      a.data_handle = dhdl;
      // The buffer is lent before the stack is told to go on, so the channel can already be read
      // when traffic starts.
      spp_setup_rx_buffer(sub_port);
      // Data the peer sent meanwhile waits in the port.
      if (a.port_handle != 0) bta_dg_ci_tx_ready(a.port_handle);
      return;
    }
    case kDataChDiscInd: {
      const uint16_t sub_port = r.u16le();
      const int dhdl = static_cast<int32_t>(r.u32le());
      if (!r.ok() || sub_port >= BTAPP_DG_SPP_APPS) return;
      DG_DEBUG("Received Data Channel Disconnected on Port %d Handle is %d", sub_port, dhdl);
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[sub_port];
      // A late notice about a channel that has since been replaced must not tear down its
      // successor.
      if (a.data_handle != dhdl) return;
      take_back_rx_buf(&a);
      HVP_IF_DisconnectDatapath(dhdl);
      a.data_handle = -1;
      // The framework left: its connection goes too.
      if (a.client_handle != 0) {
        BTA_DgClose(a.client_handle);
      } else if (a.dg_handle != 0 && a.port_handle != 0) {
        BTA_DgClose(a.dg_handle);
      }
      return;
    }
    case kDiscRxBufPending:
      rx_buf_pending(p, len, "hvpif_dg_spp_on_rx_ctrl");
      return;
    case kDgListen: {
      // Byte 0 is the security mask, byte 1 the application id, and the name needs at least one
      // byte after them. The name may lack a terminator, so its length is bounded by the message
      // and the zeroed array supplies the NUL.
      if (len < 3) return;
      const uint8_t mask = p[0];
      const uint8_t id = p[1];
      if (spp_is_reserved_app_id(id)) return;
      char name[BTA_DG_SERVICE_NAME_LEN + 1] = {};
      const size_t n = strnlen(reinterpret_cast<const char*>(p + 2), len - 2U);
      std::memcpy(name, p + 2, n < sizeof name - 1 ? n : sizeof name - 1);
      DG_DEBUG("%s HVPIF_DG_LISTEN %s %d", "hvpif_dg_spp_on_rx_ctrl", name, id);
      BTA_DgListen(1, mask != 0 ? mask : kDefaultSppSecMask, name, id);
      return;
    }
    case kDgOpen: {
      // The address fills bytes 0 to 5 and the application id is byte 7. A service name may follow
      // from byte 8; without one the empty string is passed on.
      if (len < 8) return;
      const uint8_t id = p[7];
      if (spp_is_reserved_app_id(id)) return;
      DG_DEBUG("%s Rx HVPIF_DG_OPEN", "hvpif_dg_spp_on_rx_ctrl");
      char name[BTA_DG_SERVICE_NAME_LEN + 1] = {};
      if (len > 8) {
        const size_t n = strnlen(reinterpret_cast<const char*>(p + 8), len - 8U);
        std::memcpy(name, p + 8, n < sizeof name - 1 ? n : sizeof name - 1);
      }
      BD_ADDR addr;
      std::memcpy(addr, p, BD_ADDR_LEN);
      BTA_DgOpen(addr, 1, p[6], name, id);
      return;
    }
    case kDgClose: {
      if (len < 1) return;
      const uint8_t id = p[0];
      if (spp_is_reserved_app_id(id)) return;
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
      DG_DEBUG("%s Rx HVPIF_DG_CLOSE app_id = %d port_handle = %d", "hvpif_dg_spp_on_rx_ctrl", id, a.port_handle);
      // Asks the stack for the close and changes nothing here; the state is cleared when the close
      // event arrives. The server handle survives, unlike on a shutdown.
      if (a.client_handle != 0) {
        BTA_DgClose(a.client_handle);
      } else if (a.dg_handle != 0) {
        BTA_DgClose(a.dg_handle);
      }
      return;
    }
    case kDgShutdown: {
      if (len < 1) return;
      const uint8_t id = p[0];
      if (spp_is_reserved_app_id(id)) return;
      tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
      DG_DEBUG("%s Rx HVPIF_DG_SHUTDOWN app_id = %d port_handle = %d", "hvpif_dg_spp_on_rx_ctrl", id, a.port_handle);
      if (a.dg_handle != 0) BTA_DgShutdown(a.dg_handle);
      // Forgotten at once, so a second shutdown or a later close request does not use a handle
      // that is going away.
      a.dg_handle = 0;
      return;
    }
    default:
      return;
  }
}

// Takes a read that the bridge has placed in the lent buffer, queues it for the peer and lends the
// next buffer. The buffer itself moves into the queue, so the bytes are not copied.
void hvpif_dg_spp_on_rx_data(int dhdl, const uint8_t* p_data, int len) {
  uint16_t port = 0;
  {
    Lock lock(gkibuf_mutex);
    const int id = app_by_dhdl(dhdl, 0, BTAPP_DG_SPP_APPS - 1);
    if (id < 0) return;
    tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
    DG_DEBUG(" %s %d bytes data received on port %d", "hvpif_dg_spp_on_rx_data", len, id);
    BT_HDR* b = take_read(&a, p_data, len, a.peer_mtu);
    if (b == nullptr) {
      // Not read into the buffer lent for it: nothing of it is taken.
      HVP_IF_SetupRxFlow(dhdl, 0);
      return;
    }
    // An empty read leaves nothing to queue. Its buffer is freed and no new one is lent from here.
    if (len == 0) {
      GKI_freebuf(b);
      return;
    }
    DG_DEBUG("bt <-- spp %d bytes on app id %d [spp] port handle is %d ", len, id, a.port_handle);
    GKI_enqueue(&a.tx_q, b);
    // Reading stops as soon as the queue holds BTAPP_DG_MAX_TX_Q buffers. btapp_dg_spp_tx_dequeued
    // lifts the stop.
    if (a.tx_q.count > BTAPP_DG_MAX_TX_Q - 1) {
      DG_DEBUG("Turn the receiving socket off");
      HVP_IF_SetupRxFlow(dhdl, 0);
    }
    port = a.port_handle;
    spp_setup_rx_buffer(id);
  }
  // Called after the lock is released, with the handle copied inside. At 0 there is no connection
  // yet and the data stays queued.
  if (port != 0) bta_dg_ci_rx_ready(port);
}

void btapp_dg_spp_tx_dequeued(uint8_t id, BT_HDR*, int count) {
  Lock lock(gkibuf_mutex);
  tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
  // The counterpart of the stop in hvpif_dg_spp_on_rx_data: one buffer below the limit is enough
  // to read again. Without a channel there is nothing to switch on.
  if (count <= BTAPP_DG_MAX_TX_Q - 1 && a.data_handle != -1) {
    DG_DEBUG("%s  turn on the receiving socket %d", "btapp_dg_spp_tx_dequeued", a.data_handle);
    HVP_IF_SetupRxFlow(a.data_handle, 1);
  }
}

// Takes ownership of p_buf in each case. True means it is finished with, sent or dropped; false
// means it is held in p_tx_pend, and drain_cb will signal when the channel has room.
bool btapp_dg_forward(uint8_t id, BT_HDR* p_buf) {
  Lock lock(gkibuf_mutex);
  tBTUI_DG_APP_CB& a = btui_dg_cb.app[id];
  // With no data channel the bytes have nowhere to go and are dropped, yet the answer is true so
  // that the stack is not held up.
  if (a.data_handle == -1) {
    GKI_freebuf(p_buf);
    return true;
  }
  if (HVP_IF_SendData(a.data_handle, bt_hdr_data(p_buf), p_buf->len) == 0) {
    GKI_freebuf(p_buf);
    return true;
  }
  // Full: kept, and sent first once the channel drains.
  a.p_tx_pend = p_buf;
  if (HVP_IF_SetupTxDrain(a.data_handle, drain_cb) == 1) {
    drop_pending(&a);  // the channel went
    return true;
  }
  return false;
}

bool btapp_dg_spp_tx_data(uint8_t id, BT_HDR* p_buf) {
  DG_DEBUG(" bt --> spp : len %d, appid %d %d [bt]", p_buf->len, id, id);
  return btapp_dg_forward(id, p_buf);
}

// ---- DUN sub-system ----------------------------------------------------------

namespace {
void dun_enable_ports() {
  // Cleared before the listen requests, so that handles from an earlier enable cannot make
  // dun_ports_have_state true too soon.
  for (tBTAPP_DG_PORT& d : btui_dg_cb.dport) d.dg_handle = 0;
  for (uint8_t id = BTAPP_DUN_FIRST_APP; id < BTAPP_DG_NUM_APPS; ++id) BTA_DgListen(2, 0x37, "Dial-up Networking", id);
  if (btui_dg_cb.redirection) {
    hvp_log_print(HVP_LOG_INFO, kTag, "bta_dg_dun_enable_ports(): starting accompanying spp port %d", 4);
    // Redirection brings its own serial port on application 4, the id that spp_is_reserved_app_id
    // then withholds from the framework.
    BTA_DgListen(1, 0, "Serial Port", 4);
  }
}

void dun_disable_ports() {
  for (int port = 0; port < BTAPP_DUN_NUM_PORTS; ++port) {
    tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
    if (d.data_handle == -1) HVP_IF_CancelListener(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, port);
    // The data path and the helper go first, the server handle after them. This also sets port to
    // -1, so a close event that arrives later no longer touches the open count, which is zeroed at
    // the end.
    dun_close_connection(port);
    if (d.dg_handle != 0) {
      hvp_log_print(HVP_LOG_INFO, kTag, "bta_dg_dun_disable_ports(): shutting down port %d", port);
      BTA_DgShutdown(d.dg_handle);
      d.dg_handle = 0;
    }
  }
  if (btui_dg_cb.redirection && btui_dg_cb.app[4].dg_handle != 0) {
    hvp_log_print(HVP_LOG_INFO, kTag, "bta_dg_dun_disable_ports(): shutting down accompanying spp port %d", 4);
    BTA_DgShutdown(btui_dg_cb.app[4].dg_handle);
    btui_dg_cb.app[4].dg_handle = 0;
  }
  send_ctrl(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, kDgDisableEvt, nullptr, 0);
  btui_dg_cb.dun_nbr_open_ports = 0;
}
}  // namespace

void hvpif_dun_ctrl_cb(int, uint16_t msg_id, const uint8_t* p, uint16_t len) {
  DG_EVENT("hvpif_dun_ctrl_cb : id %s", dump_msg_id(msg_id));
  hvp::ByteReader r(p, p != nullptr ? len : 0);
  // Stays -1 until a disconnect names a port. The other messages return from inside the switch, so
  // only a disconnect reaches the code after the locked block.
  int stop_port = -1;
  {
    Lock lock(gkibuf_mutex);
    switch (msg_id) {
      case kDgEnable:
        dun_enable_ports();
        return;
      case kDgDisable:
        dun_disable_ports();
        return;
      case kDgClose: {
        if (len < 1) return;
        const uint8_t id = p[0];
        if (spp_is_reserved_app_id(id)) return;
        DG_DEBUG("%s Rx HVPIF_DG_CLOSE app_id = %d port_handle = %d", "hvpif_dun_ctrl_cb", id,
                 btui_dg_cb.app[id].port_handle);
        if (btui_dg_cb.app[id].client_handle != 0) BTA_DgClose(btui_dg_cb.app[id].client_handle);
        return;
      }
      case kDataChanInd: {
        const uint16_t sub_port = r.u16le();
        const int dhdl = static_cast<int32_t>(r.u32le());
        if (!r.ok()) return;
        if (sub_port >= BTAPP_DUN_NUM_PORTS) {
          DG_EVENT("btapp_dun_receive_ctrl : HVPIF_DATA_CHAN_IND, invalid subport (%d)", sub_port);
          return;
        }
        tBTAPP_DG_PORT& d = btui_dg_cb.dport[sub_port];
        tBTUI_DG_APP_CB& a = btui_dg_cb.app[sub_port + BTAPP_DUN_FIRST_APP];
        // The handle is stored twice: the port's copy serves flow control and the lookup of
        // incoming data, the application's copy serves lending buffers and forwarding.
        d.data_handle = dhdl;
        d.listening = false;  // the listener became this channel
        a.data_handle = dhdl;
        DG_EVENT("Got data channel fd %d", dhdl);
        setup_rx_buf(sub_port);
        if (a.port_handle != 0) bta_dg_ci_tx_ready(a.port_handle);
        return;
      }
      case kDataChDiscInd: {
        const uint16_t sub_port = r.u16le();
        if (!r.ok()) return;
        if (sub_port >= BTAPP_DUN_NUM_PORTS) {
          DG_EVENT("btapp_dun_receive_ctrl : HVPIF_DATA_CHAN_DISC_IND, invalid subport (%d)", sub_port);
          return;
        }
        stop_port = sub_port;
        break;
      }
      case kDiscRxBufPending:
        rx_buf_pending(p, len, "hvpif_dun_ctrl_cb");
        return;
      default:
        std::printf("%s: signal not handled\n", "hvpif_dun_ctrl_cb");
        std::fflush(stdout);
        return;
    }
  }
  // The helper's socket went: the helper is stopped (a bounded wait, without the lock) and the port goes back to the modem.
  stop_pppd(stop_port);
  Lock lock(gkibuf_mutex);
  // dun_init_port sets both to -1, but the Bluetooth connection is still up. Unless they are put
  // back, the later close event would take the port for closed and leave the open count too high.
  const int keep_port = btui_dg_cb.dport[stop_port].port;
  const int keep_dp = btui_dg_cb.dport[stop_port].data_port;
  dun_init_port(stop_port);
  btui_dg_cb.dport[stop_port].port = keep_port;
  btui_dg_cb.dport[stop_port].data_port = keep_dp;
  // If the connection was closed while the lock was released, port is already -1 and no new
  // listener is set up.
  if (keep_port != -1)
    btui_dg_cb.dport[stop_port].listening = HVP_IF_SetupListener(btui_dg_cb.btapp_dun_ctrl, SUB_DUN, stop_port) == 0;
}

namespace {
// Queues bytes for the peer on a DUN port, counted; caller holds the lock.
void dun_queue(int port, BT_HDR* b) {
  tBTAPP_DG_PORT& d = btui_dg_cb.dport[port];
  tBTUI_DG_APP_CB& a = btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP];
  // Each queued buffer is counted for its port and in the total, and btapp_dg_dun_tx_dequeued
  // takes it off both. The port's own count, not the total, decides when its channel stops being
  // read.
  GKI_enqueue(&a.tx_q, b);
  ++btui_dg_cb.dun_buf_total_cnt;
  ++d.buf_in_use;
  DG_DEBUG("      ++ dun port buf usage %d (%d)", d.buf_in_use, btui_dg_cb.dun_buf_total_cnt);
  if (d.data_handle != -1 && d.buf_in_use > BTAPP_DG_MAX_TX_Q - 1) HVP_IF_SetupRxFlow(d.data_handle, 0);
}
}  // namespace

void hvpif_dun_ppp_data_cb(int dhdl, const uint8_t* p_data, int len) {
  uint16_t port_handle = 0;
  {
    Lock lock(gkibuf_mutex);
    int port = -1;
    for (int i = 0; i < BTAPP_DUN_NUM_PORTS; ++i)
      if (btui_dg_cb.dport[i].data_handle == dhdl) port = i;
    if (port < 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "dun_rx_ppp_data : ERROR, no dun port found for this handle (%d)", dhdl);
      return;
    }
    tBTUI_DG_APP_CB& a = btui_dg_cb.app[port + BTAPP_DUN_FIRST_APP];
    // Unlike the serial path, this checks against the port's copy of the MTU, the same value the
    // buffer was lent with.
    BT_HDR* b = take_read(&a, p_data, len, btui_dg_cb.dport[port].mtu);
    if (b == nullptr) {
      HVP_IF_SetupRxFlow(dhdl, 0);
      return;
    }
    // An empty read is not counted, so it must not go through dun_queue.
    if (len == 0) {
      GKI_freebuf(b);
      return;
    }
    DG_DEBUG("bt <-- dun %d bytes on app id %d [ppp]", len, port + BTAPP_DUN_FIRST_APP);
    dun_queue(port, b);
    port_handle = a.port_handle;
    setup_rx_buf(port);
  }
  if (port_handle != 0) bta_dg_ci_rx_ready(port_handle);
}

void btapp_dg_dun_tx_dequeued(uint8_t id, BT_HDR*) {
  Lock lock(gkibuf_mutex);
  if (id < BTAPP_DUN_FIRST_APP || id >= BTAPP_DG_NUM_APPS) return;
  tBTAPP_DG_PORT& d = btui_dg_cb.dport[id - BTAPP_DUN_FIRST_APP];
  // dun_init_port may have zeroed the counts while a buffer was still on its way out, so neither
  // is allowed to drop below 0.
  if (btui_dg_cb.dun_buf_total_cnt > 0) --btui_dg_cb.dun_buf_total_cnt;
  if (d.buf_in_use > 0) --d.buf_in_use;
  DG_DEBUG("      -- dun port buf usage %d (%d)", d.buf_in_use, btui_dg_cb.dun_buf_total_cnt);
  // Reading resumes at BTAPP_DG_MAX_TX_Q - 1 buffers, one below the level at which dun_queue stops
  // it.
  if (d.data_handle != -1 && d.buf_in_use < BTAPP_DG_MAX_TX_Q) HVP_IF_SetupRxFlow(d.data_handle, 1);
}

// Queues a copy of the bytes for the peer, as if they had come from the data channel. Returns 1
// when queued and 0 when they were dropped; the caller keeps p_data either way.
int tx_data_copy(int port, const uint8_t* p_data, int len) {
  const int id = port + BTAPP_DUN_FIRST_APP;
  if (port < 0 || id > 7) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "tx_data_copy :  invalid app_id (%d)", id);
    return 0;
  }
  // The copy below relies on this bound to stay inside the pool buffer.
  if (len <= 0 || len > BTAPP_DG_MAX_RX_MTU) return 0;
  {
    // A peer that sends commands but takes no answers is answered no further.
    Lock lock(gkibuf_mutex);
    if (btui_dg_cb.dport[port].buf_in_use >= BTAPP_DG_MAX_TX_Q) {
      DG_DEBUG("%s: Out of buffers", "tx_data_copy");
      return 0;
    }
  }
  DG_DEBUG("bt <-- dun %d bytes on app id %d [copy]", len, id);
  // Filled without the lock, since no other thread can see the buffer until dun_queue puts it on
  // the port's queue.
  auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  if (b == nullptr) {
    DG_DEBUG("%s: Out of buffers", "tx_data_copy");
    return 0;
  }
  b->event = 0;
  b->offset = BTAPP_DG_RX_OFFSET;
  b->len = static_cast<uint16_t>(len);
  b->layer_specific = 0;
  std::memcpy(bt_hdr_data(b), p_data, static_cast<size_t>(len));
  uint16_t port_handle;
  {
    Lock lock(gkibuf_mutex);
    dun_queue(port, b);
    port_handle = btui_dg_cb.app[id].port_handle;
  }
  if (port_handle != 0) bta_dg_ci_rx_ready(port_handle);
  return 1;
}

// Bytes from the peer go to one of two places. Without redirection and with no helper running they
// are given to fake_modem; otherwise they are forwarded to the data channel.
bool btapp_dg_dun_rx_data(uint8_t id, BT_HDR* p_buf) {
  DG_DEBUG("bt --> dun : len %d, appid %d [bt]", p_buf->len, id);
  const int port = id - BTAPP_DUN_FIRST_APP;
  bool modem;
  {
    Lock lock(gkibuf_mutex);
    // Decided under the lock but acted on after its release, so the modem and the start of the
    // helper do not run with it held.
    modem = !btui_dg_cb.redirection && btui_dg_cb.dport[port].pppd_pid <= 0;
  }
  if (modem) {
    // A result of 1 from the modem starts the helper. Once pppd_pid is positive, the bytes that
    // follow take the forwarding path below.
    if (fake_modem(port, bt_hdr_data(p_buf), p_buf->len) == 1) start_pppd(port);
    // The modem path uses up the buffer whatever the modem answered, so it reports true and the
    // stack is not held back.
    GKI_freebuf(p_buf);
    return true;
  }
  return btapp_dg_forward(id, p_buf);
}
