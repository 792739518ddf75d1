// The RFCOMM port API: creation and removal of ports, callbacks, settings and
// status, writing, reading and control. Callable from any task: the queues,
// byte counts and flow flags are changed under the kernel lock.
#include "rfcomm/port_api.h"

#include <algorithm>
#include <cstring>

#include "l2cap/l2c_api.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"

namespace {

// Default modem signals of a new port.
constexpr uint8_t kDefaultSignals = PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON;
// Used for the dial-up networking and fax service classes; it differs from the default only in
// leaving DCD off.
constexpr uint8_t kDefaultSignalsDialup = PORT_DTRDSR_ON | PORT_CTSRTS_ON;
// Event word of the port's own data buffers.
constexpr uint16_t kPortDataEvent = 0x1500;
// A written buffer needs room in front for the UIH header and the layers
// below, and one byte behind for the FCS.
constexpr uint16_t kWriteMinOffset = RFCOMM_DATA_HDR_MAX + L2CAP_MIN_OFFSET;
// PORT_Test's length limit while the port has no MTU yet.
constexpr uint16_t kTestMtuDefault = 127;

// The port of a valid handle, else null.
tPORT* port_of(uint16_t handle) {
  // Handles count from 1, so handle 1 is port[0] and MAX_RFC_PORTS is the last element; 0 never
  // names a port.
  if (handle == 0 || handle > MAX_RFC_PORTS) return nullptr;
  return &rfc_cb.port[handle - 1];
}

// Reads two fields that other tasks change, so callers hold the PortLock around it.
bool port_open(const tPORT* p_port) { return p_port->in_use && p_port->state != PORT_STATE_CLOSED; }

// The common checks: 0, or the result to give.
int check_port(uint16_t handle, tPORT** pp_port, bool clean_line) {
  // *pp_port is written only on success. The lock ends with the return, so the answer describes
  // the port at the moment of the check.
  tPORT* p_port = port_of(handle);
  if (p_port == nullptr) return PORT_RES_BAD_HANDLE;
  PortLock lock;
  if (!port_open(p_port)) return PORT_RES_NOT_OPEN;
  // Callers that pass clean_line, such as PORT_Read and PORT_GetState, are turned away while a
  // line-status bit is set; PORT_ClearError and the setters pass false and still work then.
  if (clean_line && p_port->line_status) return PORT_RES_LINE_ERROR;
  *pp_port = p_port;
  return PORT_SUCCESS;
}

// The flags are the inverse of the peer's signals: with only DTRDSR and CTSRTS on (0x03), DCD is
// missing and flags becomes PORT_FLAG_RLSD_HOLD (0x04). Takes the lock itself, so both callers
// release theirs first.
void fill_queue_status(tPORT* p_port, tPORT_QUEUE_STATUS* p_status) {
  if (p_status == nullptr) return;
  PortLock lock;
  const uint8_t sig = p_port->peer_ctrl.modem_signal;
  p_status->flags = 0;
  if (!(sig & PORT_CTSRTS_ON)) p_status->flags |= PORT_FLAG_CTS_HOLD;
  if (!(sig & PORT_DTRDSR_ON)) p_status->flags |= PORT_FLAG_DSR_HOLD;
  if (!(sig & PORT_DCD_ON)) p_status->flags |= PORT_FLAG_RLSD_HOLD;
  // The sizes are clipped, not cut: 70000 queued bytes are reported as 65535, where a bare cast
  // would give 4464.
  p_status->in_queue_size = static_cast<uint16_t>(std::min<uint32_t>(p_port->rx.queue_size, 0xFFFF));
  p_status->out_queue_size = static_cast<uint16_t>(std::min<uint32_t>(p_port->tx.queue_size, 0xFFFF));
  p_status->mtu_size = p_port->peer_mtu;
}

// Closes a port for its user (both removals).
int remove_port(uint16_t handle, bool is_server_removal) {
  const char* const name = is_server_removal ? "RFCOMM_RemoveServer()" : "RFCOMM_RemoveConnection()";
  RFCOMM_TRACE_API("%s handle:%d", name, handle);
  tPORT* p_port = port_of(handle);
  if (p_port == nullptr) {
    RFCOMM_TRACE_ERROR("%s BAD handle:%d", name, handle);
    return PORT_RES_BAD_HANDLE;
  }
  {
    PortLock lock;
    // Done before the open check, so a removed server port loses its management callback even when
    // it is not open.
    if (is_server_removal) p_port->p_mgmt_callback = nullptr;
    if (!port_open(p_port)) {
      RFCOMM_TRACE_EVENT("%s Not opened:%d", name, handle);
      return PORT_SUCCESS;
    }
    // Undoes what RFCOMM_CreateConnection set for a server. RFCOMM_RemoveConnection on the same
    // port leaves the flag as it is.
    if (is_server_removal) p_port->keep_port_handle = FALSE;
    // Closing already (a user closing again from its close event): nothing more to start.
    if (p_port->state == PORT_STATE_CLOSING) return PORT_SUCCESS;
    // Set under the same lock as the test above, so of two tasks removing the port only one goes
    // on to port_start_close.
    p_port->state = PORT_STATE_CLOSING;
  }
  port_start_close(p_port);
  return PORT_SUCCESS;
}

}  // namespace

// Works out the DLCI, looks for a port already on it, then allocates and fills a new one. A server
// is finished there, while a client either starts its open or waits for an old DLC to end.
// *p_handle is 0 after every failure.
int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, BOOLEAN is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cb) {
  RFCOMM_TRACE_API("RFCOMM_CreateConnection() called SCN: %d is_server:%d mtu:%d", scn, is_server, mtu);
  if (p_handle != nullptr) *p_handle = 0;
  if (scn == 0 || scn > RFCOMM_MAX_SCN) {
    RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - invalid SCN");
    return PORT_RES_BAD_SCN;
  }
  // The SCN fills the upper bits and the lowest bit is the direction: SCN 5 gives DLCI 10, or 11
  // when the peer started the multiplexer.
  uint8_t dlci = static_cast<uint8_t>(scn << 1);
  bool wait_old_dlc = false;
  if (!is_server) {
    // On a multiplexer where the peer is the initiator our channels take the odd DLCI.
    const tRFC_MCB* p_mcb = port_find_mcb(bd_addr);
    if (p_mcb != nullptr && !p_mcb->is_initiator) dlci |= 0x01;
    const tPORT* p_old = nullptr;
    // Only ports their user already closed: the new one waits for their DLC's end.
    bool closing_only = true;
    // Server ports are passed over, so a server on the same SCN does not stop a client connection.
    // The scan goes on after a match, because a single port that is still active must turn
    // closing_only off.
    for (const tPORT& port : rfc_cb.port) {
      if (port.in_use && !port.is_server && port.dlci == dlci && bdcmp(port.bd_addr, bd_addr) == 0) {
        p_old = &port;
        // A port that is itself waiting counts as active, so only one port can queue behind a
        // closing DLC: the first new call waits, and a further one for the same peer and DLCI gets
        // PORT_RES_IN_USE.
        if (port.wait_old_dlc || (port.state != PORT_STATE_CLOSING && port.state != PORT_STATE_CLOSED))
          closing_only = false;
      }
    }
    // The DLCI may also be taken on that multiplexer by a port the peer opened.
    if (p_old == nullptr && p_mcb != nullptr && p_mcb->port_inx[dlci] != 0) {
      // port_inx holds port numbers from 1, with 0 for a free DLCI, hence the minus 1.
      p_old = &rfc_cb.port[p_mcb->port_inx[dlci] - 1];
      closing_only = false;
    }
    wait_old_dlc = p_old != nullptr && closing_only;
    if (p_old != nullptr && !closing_only) {
      RFCOMM_TRACE_ERROR("RFCOMM_CreateConnection - already opened state:%d, RFC state:%d, MCB state:%d",
                         p_old->state, p_old->rfc.state, p_mcb ? p_mcb->state : 0);
      return PORT_RES_IN_USE;
    }
  }

  tPORT* p_port = port_allocate_port(dlci, bd_addr);
  if (p_port == nullptr) {
    RFCOMM_TRACE_WARNING("RFCOMM_CreateConnection - no resources");
    return PORT_RES_NO_PORT;
  }
  {
    PortLock lock;
    const bool dialup = uuid == UUID_SERVCLASS_DIALUP_NETWORKING || uuid == UUID_SERVCLASS_FAX;
    p_port->default_signal_state = dialup ? kDefaultSignalsDialup : kDefaultSignals;
    p_port->state = PORT_STATE_OPENING;
    p_port->uuid = uuid;
    p_port->scn = scn;
    p_port->is_server = is_server ? TRUE : FALSE;
    // 0 and values over the cap both mean the default: 0 and 2000 give 1685, while 600 stays 600.
    p_port->mtu = (mtu == 0 || mtu > RFCOMM_DEFAULT_MTU) ? RFCOMM_DEFAULT_MTU : mtu;
    if (is_server) {
      p_port->keep_port_handle = TRUE;
      p_port->keep_mtu = p_port->mtu;
    }
    p_port->p_mgmt_callback = p_mgmt_cb;
    // With an empty mask no event reaches the user until PORT_SetEventMask selects some.
    p_port->ev_mask = 0;
    p_port->local_ctrl.modem_signal = p_port->default_signal_state;
    p_port->local_ctrl.fc = FALSE;
  }
  // Copied now because p_port may be freed by a failing open. The caller's variable is also filled
  // before port_open_continue runs.
  const uint16_t handle = p_port->inx;
  if (p_handle != nullptr) *p_handle = handle;
  // A server has nothing to start: it stays in PORT_STATE_OPENING until a peer connects.
  if (is_server) return PORT_SUCCESS;
  if (wait_old_dlc) {
    RFCOMM_TRACE_EVENT("RFCOMM_CreateConnection - waits for the old DLC %d", dlci);
    PortLock lock;
    // PORT_SUCCESS means here that the port exists and its handle is valid, not that its open has
    // begun.
    p_port->wait_old_dlc = TRUE;
    return PORT_SUCCESS;
  }

  const int rc = port_open_continue(p_port);
  // The port is freed when the open fails: its handle must not be used.
  if (rc != PORT_SUCCESS && p_handle != nullptr) *p_handle = 0;
  return rc;
}

int RFCOMM_RemoveServer(uint16_t handle) { return remove_port(handle, true); }

int RFCOMM_RemoveConnection(uint16_t handle) { return remove_port(handle, false); }

int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK* p_port_cb) {
  RFCOMM_TRACE_API("PORT_SetEventCallback() handle:%d", port_handle);
  tPORT* p_port = nullptr;
  // A pending line error does not block the setters, so a user can still change callbacks and mask
  // in that state.
  if (const int rc = check_port(port_handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  PortLock lock;
  p_port->p_callback = p_port_cb;
  return PORT_SUCCESS;
}

int PORT_SetEventMask(uint16_t port_handle, uint32_t mask) {
  RFCOMM_TRACE_API("PORT_SetEventMask() handle:%d mask:0x%x", port_handle, mask);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(port_handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  PortLock lock;
  p_port->ev_mask = mask;
  return PORT_SUCCESS;
}

int PORT_SetDataCallback(uint16_t port_handle, tPORT_DATA_CBACK* p_port_cb) {
  RFCOMM_TRACE_API("PORT_SetDataCallback() handle:%d", port_handle);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(port_handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  PortLock lock;
  p_port->p_data_callback = p_port_cb;
  return PORT_SUCCESS;
}

int PORT_GetState(uint16_t handle, tPORT_STATE* p_settings) {
  RFCOMM_TRACE_API("PORT_GetState() handle:%d", handle);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, true); rc != PORT_SUCCESS) return rc;
  if (p_settings != nullptr) *p_settings = p_port->user_port_pars;
  return PORT_SUCCESS;
}

int PORT_SetState(uint16_t handle, const tPORT_STATE* p_settings) {
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, true); rc != PORT_SUCCESS) return rc;
  if (p_settings == nullptr) return PORT_RES_BAD_LENGTH;
  RFCOMM_TRACE_API("PORT_SetState() handle:%d FC_TYPE:0x%x", handle, p_settings->fc_type);
  uint8_t old_baud;
  {
    PortLock lock;
    // The old rate must be saved before the settings are overwritten, or the comparison below
    // would never see a change.
    old_baud = p_port->user_port_pars.baud_rate;
    p_port->user_port_pars = *p_settings;
  }
  // Only a new baud rate starts a negotiation. A change of parity or flow control alone is stored
  // and nothing is sent from here. The call is made with the lock released.
  if (old_baud != p_settings->baud_rate) port_start_par_neg(p_port);
  return PORT_SUCCESS;
}

int PORT_GetQueueStatus(uint16_t handle, tPORT_QUEUE_STATUS* p_status) {
  RFCOMM_TRACE_API("PORT_GetQueueStatus() handle:%d", handle);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  fill_queue_status(p_port, p_status);
  return PORT_SUCCESS;
}

int PORT_ClearError(uint16_t handle, uint16_t* p_errors, tPORT_QUEUE_STATUS* p_status) {
  RFCOMM_TRACE_API("PORT_ClearError() handle:%d", handle);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  {
    PortLock lock;
    // Reading and clearing share one lock, so an error raised by another task is either returned
    // now or kept for the next call, never lost between the two steps.
    if (p_errors != nullptr) *p_errors = p_port->line_status;
    // The closed-connection bit stays: it is no error the user can clear.
    p_port->line_status &= LINE_STATUS_FAILED;
  }
  fill_queue_status(p_port, p_status);
  return PORT_SUCCESS;
}

int PORT_GetModemStatus(uint16_t handle, uint8_t* p_signal) {
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  uint8_t sig;
  {
    PortLock lock;
    sig = p_port->peer_ctrl.modem_signal;
  }
  if (p_signal != nullptr) *p_signal = sig;
  RFCOMM_TRACE_API("PORT_GetModemStatus() handle:%d signal:%x", handle, sig);
  return PORT_SUCCESS;
}

int PORT_GetRxQueueCnt(uint16_t handle, uint16_t* p_rx_queue_count) {
  RFCOMM_TRACE_API("PORT_GetRxQueueCnt() handle:%d", handle);
  tPORT* p_port = nullptr;
  // Unlike PORT_GetQueueStatus, this count is refused while the port has a line error.
  if (const int rc = check_port(handle, &p_port, true); rc != PORT_SUCCESS) return rc;
  PortLock lock;
  if (p_rx_queue_count != nullptr)
    *p_rx_queue_count = static_cast<uint16_t>(std::min<uint32_t>(p_port->rx.queue_size, 0xFFFF));
  return PORT_SUCCESS;
}

int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid) {
  RFCOMM_TRACE_API("PORT_CheckConnection() handle:%d", handle);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  // An open port is not yet a connection: the multiplexer must be ready and this port's own DLC
  // open. A server still listening therefore gets PORT_RES_LINE_ERROR, and the output arguments
  // stay untouched.
  const tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb == nullptr || !p_mcb->peer_ready || p_port->rfc.state != RFC_DLC_STATE_OPENED)
    return PORT_RES_LINE_ERROR;
  if (bd_addr != nullptr) bdcpy(bd_addr, p_mcb->bd_addr);
  if (p_lcid != nullptr) *p_lcid = p_mcb->lcid;
  return PORT_SUCCESS;
}

// Takes p_buf over in every case: it is sent, queued or freed. Flow-related events are only added
// to *p_events, and the caller reports them once at its end; the line error of a full queue is the
// exception and is reported here.
int port_write(tPORT* p_port, BT_HDR* p_buf, uint32_t* p_events) {
  bool full = false;
  bool send_now = false;
  {
    PortLock lock;
    // A server has nobody to queue for until its DLC opens.
    if (p_port->is_server && p_port->rfc.state != RFC_DLC_STATE_OPENED) {
      GKI_freebuf(p_buf);
      return PORT_RES_CLOSED;
    }
    // Both halves of the control exchange are needed, our request sent and the peer's received.
    // With only one of them the data waits in the queue.
    constexpr uint8_t kExchanged = PORT_CTRL_REQ_SENT | PORT_CTRL_IND_RECEIVED;
    // Queued data goes first: the buffer joins the queue and goes out with
    // it, in order, with no lock held across RFCOMM.
    if (!p_port->tx.peer_fc && p_port->rfc.p_mcb != nullptr && p_port->rfc.p_mcb->peer_ready &&
        p_port->rfc.state == RFC_DLC_STATE_OPENED && (p_port->port_ctrl & kExchanged) == kExchanged &&
        p_port->tx.queue.count == 0) {
      RFCOMM_TRACE_DEBUG("PORT_Write : Data is being sent");
      GKI_enqueue(&p_port->tx.queue, p_buf);
      p_port->tx.queue_size += p_buf->len;
      // Only a flag, because the sending itself must happen after the lock is released.
      send_now = true;
    } else if (p_port->tx.queue_size > PORT_TX_CRITICAL_WM || p_port->tx.queue.count > PORT_TX_BUF_CRITICAL_WM) {
      RFCOMM_TRACE_WARNING("PORT_Write: Queue size: %u", p_port->tx.queue_size);
      GKI_freebuf(p_buf);
      // Remembered rather than reported here, so that the user's event callback is not called
      // under the kernel lock.
      full = true;
    } else {
      RFCOMM_TRACE_EVENT("PORT_Write : Data is enqued. flow disabled %d peer_ready %d state %d ctrl_state %x",
                         p_port->tx.peer_fc, p_port->rfc.p_mcb ? p_port->rfc.p_mcb->peer_ready : 0,
                         p_port->rfc.state, p_port->port_ctrl);
      GKI_enqueue(&p_port->tx.queue, p_buf);
      p_port->tx.queue_size += p_buf->len;
    }
  }
  if (full) {
    port_report_events(p_port, PORT_EVT_LINE_ERROR);
    return PORT_RES_TX_FULL;
  }
  if (!send_now) return PORT_RES_QUEUED;
  // May send less than the whole queue, for instance when the peer's flow control stops it part
  // way.
  const uint32_t events = port_rfc_send_tx_data(p_port);
  if (p_events != nullptr) *p_events |= events;
  PortLock lock;
  // The result follows from what is left: PORT_RES_SENT means the queue was found empty, and
  // anything remaining gives PORT_RES_QUEUED.
  return p_port->tx.queue.count == 0 ? PORT_RES_SENT : PORT_RES_QUEUED;
}

// Checks the port, its line status and the buffer's layout, then leaves the choice between sending
// and queueing to port_write. The buffer is freed on each refusal, so the caller must not touch it
// after the call. While peer_mtu is 0, every non-empty buffer is refused with PORT_RES_BAD_LENGTH.
int PORT_Write(uint16_t handle, BT_HDR* p_buf) {
  RFCOMM_TRACE_API("PORT_Write() handle:%d", handle);
  if (p_buf == nullptr) return PORT_RES_BAD_LENGTH;
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) {
    GKI_freebuf(p_buf);
    return rc;
  }
  {
    PortLock lock;
    if (p_port->line_status) {
      RFCOMM_TRACE_WARNING("PORT_Write: Data dropped line_status:0x%x", p_port->line_status);
      GKI_freebuf(p_buf);
      return PORT_RES_LINE_ERROR;
    }
  }
  // Framing happens in place: the buffer must hold the headers in front and
  // the FCS behind, and the frame must fit the peer's MTU.
  if (p_buf->offset < kWriteMinOffset ||
      sizeof(BT_HDR) + p_buf->offset + p_buf->len + 1u > GKI_get_buf_size(p_buf) || p_buf->len > p_port->peer_mtu) {
    RFCOMM_TRACE_WARNING("PORT_Write: bad buffer offset:%d len:%d peer_mtu:%d", p_buf->offset, p_buf->len,
                         p_port->peer_mtu);
    GKI_freebuf(p_buf);
    return PORT_RES_BAD_LENGTH;
  }
  uint32_t events = 0;
  const int rc = port_write(p_port, p_buf, &events);
  // Asked after the write, so that it judges the queue with the new buffer counted.
  events |= port_flow_control_user(p_port);
  // A full queue has reported its line error already.
  if (rc == PORT_RES_SENT) events |= PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY;
  port_report_events(p_port, events);
  // Says that the buffer passed the checks, not that it was sent: a buffer dropped by a full queue
  // shows only as PORT_EVT_LINE_ERROR.
  return PORT_SUCCESS;
}

// Copies the user's bytes into buffers of at most one frame. It first tries to append them to the
// last queued buffer, else it builds new ones until the data, the queue's room or the pool runs
// out. *p_len tells how many bytes were taken.
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  RFCOMM_TRACE_API("PORT_WriteData() handle:%d len:%d", handle, max_len);
  if (p_len != nullptr) *p_len = 0;
  tPORT* p_port = port_of(handle);
  if (p_port == nullptr) return PORT_RES_BAD_HANDLE;
  uint16_t peer_mtu;
  {
    PortLock lock;
    if (!port_open(p_port)) {
      RFCOMM_TRACE_WARNING("PORT_WriteData() no port state:%d", p_port->state);
      return PORT_RES_NOT_OPEN;
    }
    peer_mtu = p_port->peer_mtu;
    if (max_len == 0 || peer_mtu == 0 || p_data == nullptr) {
      RFCOMM_TRACE_ERROR("PORT_WriteData() peer_mtu:%d", peer_mtu);
      return PORT_RES_BAD_LENGTH;
    }
    // Small writes join the last queued buffer while it stays one frame.
    auto* p_last = static_cast<BT_HDR*>(p_port->tx.queue.p_last);
    if (p_last != nullptr) {
      // The write joins as a whole or not at all. With a peer MTU of 127 and 100 bytes in the last
      // buffer, 20 more make 120 and join, while 50 would make 150 and go to a new buffer. The sum
      // is 32 bits wide so that it cannot wrap.
      const uint32_t total = static_cast<uint32_t>(p_last->len) + max_len;
      if (total <= peer_mtu && total <= PORT_WRITE_DATA_MAX &&
          sizeof(BT_HDR) + p_last->offset + total + 1u <= GKI_get_buf_size(p_last)) {
        std::memcpy(bt_hdr_data(p_last) + p_last->len, p_data, max_len);
        p_last->len = static_cast<uint16_t>(total);
        // Only the byte count grows; the number of buffers stays the same. No send is tried,
        // because a queue that is not empty already has data waiting ahead.
        p_port->tx.queue_size += max_len;
        if (p_len != nullptr) *p_len = max_len;
        return PORT_SUCCESS;
      }
    }
  }

  uint32_t events = 0;
  uint16_t written = 0;
  int rc = PORT_RES_QUEUED;
  while (max_len > 0) {
    {
      PortLock lock;
      // Tested again for each buffer, since the loop itself fills the queue and other tasks may
      // change it between rounds.
      if (p_port->tx.queue_size > PORT_TX_HIGH_WM || p_port->tx.queue.count > port_tx_buf_limit()) break;
    }
    auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    // An exhausted pool ends the write early; what was taken so far still counts.
    if (p_buf == nullptr) break;
    // The smallest limit wins: if PORT_WRITE_DATA_MAX is at least 600, a peer MTU of 600 splits
    // 1500 bytes into 600, 600 and 300.
    const uint16_t length = std::min<uint16_t>({max_len, PORT_WRITE_DATA_MAX, peer_mtu});
    p_buf->offset = PORT_DATA_OFFSET;
    p_buf->len = length;
    p_buf->event = kPortDataEvent;
    p_buf->layer_specific = handle;
    std::memcpy(bt_hdr_data(p_buf), p_data, length);
    RFCOMM_TRACE_EVENT("PORT_WriteData %d bytes", length);
    // From here the buffer belongs to port_write, also when the result says it was dropped, so it
    // is not freed in this loop.
    rc = port_write(p_port, p_buf, &events);
    events |= port_flow_control_user(p_port);
    if (rc == PORT_RES_SENT) {
      events |= PORT_EVT_TX_DONE;
    } else if (rc != PORT_RES_QUEUED) {
      break;  // dropped: those bytes were not taken
    }
    // Advanced only after the buffer was accepted, so *p_len never includes dropped bytes.
    written = static_cast<uint16_t>(written + length);
    p_data += length;
    max_len = static_cast<uint16_t>(max_len - length);
  }
  // Needs both: all the data was taken and the last buffer left the queue empty. A short write
  // gets no PORT_EVT_TX_EMPTY from this line.
  if (max_len == 0 && rc == PORT_RES_SENT) events |= PORT_EVT_TX_EMPTY;
  // A queue over its bound takes nothing: the user must hear that its flow
  // is off, else no flow-on ever follows and the rest of its data waits for
  // good (the bound shrinks as other ports open, without a word to this one).
  if (max_len != 0) events |= port_flow_control_user(p_port);
  if (p_len != nullptr) *p_len = written;
  port_report_events(p_port, events);
  // A partial write, even one of 0 bytes, also returns PORT_SUCCESS, so the caller must compare
  // *p_len with what it offered.
  return PORT_SUCCESS;
}

int PORT_Read(uint16_t handle, BT_HDR** pp_buf) {
  RFCOMM_TRACE_API("PORT_Read() handle:%d", handle);
  if (pp_buf != nullptr) *pp_buf = nullptr;
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, true); rc != PORT_SUCCESS) return rc;
  if (pp_buf == nullptr) return PORT_RES_BAD_LENGTH;
  BT_HDR* p_buf;
  {
    PortLock lock;
    p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_port->rx.queue));
    // The subtraction is limited to the current size, because an unsigned count would otherwise
    // wrap to a huge value if the two ever disagreed.
    if (p_buf != nullptr) p_port->rx.queue_size -= std::min<uint32_t>(p_port->rx.queue_size, p_buf->len);
  }
  // Tells the peer's flow control that one buffer has left the queue, after the lock is released.
  if (p_buf != nullptr) port_flow_control_peer(p_port, TRUE, 1);
  *pp_buf = p_buf;
  // An empty queue is no error: the result is PORT_SUCCESS with a null buffer.
  return PORT_SUCCESS;
}

// Reads the queue as a byte stream across buffer borders, while PORT_Read hands over whole
// buffers. Both take from the same queue, so after a partial read PORT_Read returns the rest of
// that buffer.
int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  RFCOMM_TRACE_API("PORT_ReadData() handle:%d max_len:%d", handle, max_len);
  if (p_len != nullptr) *p_len = 0;
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, true); rc != PORT_SUCCESS) return rc;
  if (p_data == nullptr && max_len != 0) return PORT_RES_BAD_LENGTH;
  uint16_t copied = 0;
  uint16_t freed = 0;
  uint8_t first = 0;
  uint32_t left;
  {
    PortLock lock;
    if (p_port->rx.queue.count == 0) return PORT_SUCCESS;
    // With buffers of 10 and 20 bytes and max_len 15, the first round copies 10 and frees the
    // first buffer. The second round copies 5 and leaves the other buffer with 15 bytes, so copied
    // is 15 and freed is 1.
    while (max_len > 0) {
      auto* p_buf = static_cast<BT_HDR*>(GKI_getfirst(&p_port->rx.queue));
      if (p_buf == nullptr) break;
      const uint16_t n = std::min(p_buf->len, max_len);
      std::memcpy(p_data + copied, bt_hdr_data(p_buf), n);
      // Saved for the trace below, because the buffer may be freed by then.
      if (copied == 0 && n > 0) first = *bt_hdr_data(p_buf);
      copied = static_cast<uint16_t>(copied + n);
      max_len = static_cast<uint16_t>(max_len - n);
      p_port->rx.queue_size -= std::min<uint32_t>(p_port->rx.queue_size, n);
      // Also true for a buffer of length 0, which is thereby removed; otherwise the loop would
      // meet it again and never advance.
      if (n == p_buf->len) {
        GKI_freebuf(GKI_dequeue(&p_port->rx.queue));
        freed++;
      } else {
        // The unread rest stays at the head of the queue: moving offset past the copied bytes
        // makes the next read start behind them.
        p_buf->offset = static_cast<uint16_t>(p_buf->offset + n);
        p_buf->len = static_cast<uint16_t>(p_buf->len - n);
      }
    }
    left = p_port->rx.queue_size;
  }
  if (copied == 1) {
    RFCOMM_TRACE_EVENT("PORT_ReadData queue:%u returned:%d %x", left, copied, first);
  } else {
    RFCOMM_TRACE_EVENT("PORT_ReadData queue:%u returned:%d", left, copied);
  }
  // Counts only buffers emptied completely. A partly read one is counted by the read that finishes
  // it, so freed can be 0 here.
  port_flow_control_peer(p_port, TRUE, freed);
  if (p_len != nullptr) *p_len = copied;
  return PORT_SUCCESS;
}

int PORT_Purge(uint16_t handle, uint8_t purge_flags) {
  RFCOMM_TRACE_API("PORT_Purge() handle:%d flags:0x%x", handle, purge_flags);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  if (purge_flags & PORT_PURGE_RXCLEAR) {
    uint16_t count = 0;
    {
      PortLock lock;
      while (void* p = GKI_dequeue(&p_port->rx.queue)) {
        GKI_freebuf(p);
        // Counted so that the purged buffers are given back to flow control like read ones;
        // without that the peer could stay stopped by data that no longer exists.
        count++;
      }
      p_port->rx.queue_size = 0;
    }
    if (count != 0) port_flow_control_peer(p_port, TRUE, count);
  }
  if (purge_flags & PORT_PURGE_TXCLEAR) {
    {
      PortLock lock;
      while (void* p = GKI_dequeue(&p_port->tx.queue)) GKI_freebuf(p);
      p_port->tx.queue_size = 0;
    }
    // Evaluated after the queue is emptied, so a user whose flow was off can be told that it may
    // write again. PORT_EVT_TX_EMPTY is passed on even if nothing was queued.
    port_report_events(p_port, PORT_EVT_TX_EMPTY | port_flow_control_user(p_port));
  }
  return PORT_SUCCESS;
}

int PORT_RefuseConnections(uint16_t handle, BOOLEAN refuse) {
  RFCOMM_TRACE_API("PORT_RefuseConnections() handle:%d refuse:%d", handle, refuse);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  // Only a server has incoming connections to refuse, so a client's handle counts as a bad one
  // here.
  if (!p_port->is_server) return PORT_RES_BAD_HANDLE;
  PortLock lock;
  p_port->refuse_incoming = refuse;
  return PORT_SUCCESS;
}

// Lets the user stop or resume the peer's sending. Without credits this travels as the fc flag in
// the control signals; with credits a stop is only noted in user_fc, and a resume goes through
// port_flow_control_peer.
int PORT_FlowControl(uint16_t handle, BOOLEAN enable) {
  RFCOMM_TRACE_API("PORT_FlowControl() handle:%d enable:%d", handle, enable);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  tRFC_MCB* p_mcb = p_port->rfc.p_mcb;
  if (p_mcb == nullptr) return PORT_RES_NOT_OPEN;

  bool send_msc = false;
  {
    PortLock lock;
    p_port->rx.user_fc = !enable;
    if (p_mcb->flow != PORT_FC_CREDIT) {
      // Two holders share the one flag: the user's stop and the port's own rx.peer_fc. When the
      // user resumes while peer_fc is still set, fc stays TRUE and nothing is sent.
      const uint8_t fc = (p_port->rx.user_fc || p_port->rx.peer_fc) ? TRUE : FALSE;
      if (p_port->local_ctrl.fc != fc) {
        p_port->local_ctrl.fc = fc;
        send_msc = true;
      }
    }
  }
  if (send_msc) port_start_control(p_port);
  // The count is 0 because no buffer was freed; the call only lets flow control act on the user's
  // new state.
  if (p_mcb->flow == PORT_FC_CREDIT && enable) port_flow_control_peer(p_port, TRUE, 0);

  if (!enable) return PORT_SUCCESS;
  uint32_t events = 0;
  {
    PortLock lock;
    // Data that arrived during the stop may still be queued, so it is announced now. Otherwise a
    // user that reads only on events would not learn of it until more arrived.
    if (p_port->rx.queue.count != 0) {
      events = PORT_EVT_RX_DATA;
      if (p_port->rx_flag_ev_pending) {
        events |= PORT_EVT_RX_EVENT_CHAR;
        // Cleared as it is handed over, so one event character is announced once.
        p_port->rx_flag_ev_pending = FALSE;
      }
    }
  }
  if (events != 0) port_report_events(p_port, events);
  return PORT_SUCCESS;
}

int PORT_Control(uint16_t handle, uint8_t signal) {
  RFCOMM_TRACE_API("PORT_Control() handle:%d signal:0x%x", handle, signal);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  uint8_t sig = p_port->local_ctrl.modem_signal;
  const uint8_t old_sig = sig;
  // Cleared first, so that a break from an earlier call is not repeated along with a plain signal
  // change.
  p_port->local_ctrl.break_signal = 0;
  switch (signal) {
    case PORT_SET_DTRDSR: sig |= PORT_DTRDSR_ON; break;
    case PORT_CLR_DTRDSR: sig &= static_cast<uint8_t>(~PORT_DTRDSR_ON); break;
    case PORT_SET_CTSRTS: sig |= PORT_CTSRTS_ON; break;
    case PORT_CLR_CTSRTS: sig &= static_cast<uint8_t>(~PORT_CTSRTS_ON); break;
    case PORT_SET_RI: sig |= PORT_RING_ON; break;
    case PORT_CLR_RI: sig &= static_cast<uint8_t>(~PORT_RING_ON); break;
    case PORT_SET_DCD: sig |= PORT_DCD_ON; break;
    case PORT_CLR_DCD: sig &= static_cast<uint8_t>(~PORT_DCD_ON); break;
    case PORT_BREAK: p_port->local_ctrl.break_signal = 1; break;
    default: return PORT_SUCCESS;
  }
  // A signal already in the wanted state causes no traffic, but a break is sent each time. For
  // example, 0x0B with PORT_CLR_DTRDSR becomes 0x0A and is sent; the same call again stops here.
  if (signal != PORT_BREAK && sig == old_sig) return PORT_SUCCESS;
  p_port->local_ctrl.modem_signal = sig;
  port_start_control(p_port);
  RFCOMM_TRACE_EVENT("PORT_Control DTR_DSR : %d, RTS_CTS : %d, RI : %d, DCD : %d", (sig & PORT_DTRDSR_ON) ? 1 : 0,
                     (sig & PORT_CTSRTS_ON) ? 1 : 0, (sig & PORT_RING_ON) ? 1 : 0, (sig & PORT_DCD_ON) ? 1 : 0);
  return PORT_SUCCESS;
}

int PORT_SendError(uint16_t handle, uint8_t errors) {
  RFCOMM_TRACE_API("PORT_SendError() handle:%d errors:0x%x", handle, errors);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  // The line status goes out on the multiplexer, so a port that has none yet cannot report errors
  // to the peer.
  if (p_port->rfc.p_mcb == nullptr) return PORT_RES_NOT_OPEN;
  RFCOMM_LineStatusReq(p_port->rfc.p_mcb, p_port->dlci, errors);
  return PORT_SUCCESS;
}

int PORT_Test(uint16_t handle, const uint8_t* p_data, uint16_t len) {
  RFCOMM_TRACE_API("PORT_Test() handle:%d len:%d", handle, len);
  tPORT* p_port = nullptr;
  if (const int rc = check_port(handle, &p_port, false); rc != PORT_SUCCESS) return rc;
  // The Test command travels on the multiplexer: none yet, nothing to test.
  if (p_port->rfc.p_mcb == nullptr) return PORT_RES_NOT_OPEN;
  const uint16_t mtu = p_port->mtu != 0 ? p_port->mtu : kTestMtuDefault;
  // A null p_data is allowed only with length 0, which sends an empty test.
  if (len > mtu || (p_data == nullptr && len != 0)) return PORT_RES_BAD_LENGTH;
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (p_buf == nullptr) return PORT_RES_NO_BUFFER;
  // Behind the headers, with a byte left for the FCS.
  if (sizeof(BT_HDR) + RFCOMM_TEST_OFFSET + len + 1u > GKI_get_buf_size(p_buf)) {
    GKI_freebuf(p_buf);
    return PORT_RES_BAD_LENGTH;
  }
  p_buf->offset = RFCOMM_TEST_OFFSET;
  p_buf->len = len;
  p_buf->event = 0;
  p_buf->layer_specific = 0;
  if (len != 0) std::memcpy(bt_hdr_data(p_buf), p_data, len);
  // The buffer is handed on here and not touched or freed afterwards.
  rfc_send_test(p_port->rfc.p_mcb, TRUE, p_buf);
  return PORT_SUCCESS;
}
