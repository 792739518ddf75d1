// The port control blocks shared by the port API, the port's handling of
// RFCOMM indications and RFCOMM's DLC state machine.
#pragma once

#include <cstdint>

#include "rfcomm/port_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

struct tRFC_MCB;

// Port-layer states (tPORT.state).
enum : uint8_t {
  PORT_STATE_CLOSED = 0,
  PORT_STATE_OPENING = 1,
  PORT_STATE_OPENED = 2,
  PORT_STATE_CLOSING = 3,
};

// Limits of the receive and transmit queues.
constexpr uint32_t PORT_RX_HIGH_WM = 16700;      // bytes: stop the peer above this
constexpr uint32_t PORT_RX_LOW_WM = 6680;        // bytes: below this it may resume
constexpr uint32_t PORT_RX_CRITICAL_WM = 25050;  // bytes: drop above this
constexpr uint16_t PORT_RX_BUF_HIGH_WM = 10;     // buffers
constexpr uint16_t PORT_RX_BUF_LOW_WM = 4;
constexpr uint16_t PORT_RX_BUF_CRITICAL_WM = 15;
constexpr uint32_t PORT_TX_HIGH_WM = 16700;
constexpr uint32_t PORT_TX_CRITICAL_WM = 25050;
constexpr uint16_t PORT_TX_BUF_HIGH_WM = 10;
constexpr uint16_t PORT_TX_BUF_CRITICAL_WM = 15;
// Credits offered in the first PN at most.
constexpr uint16_t PORT_CREDIT_RX_INITIAL = 7;
// Received frames all credit-based ports together allow their peers
// (queued or credits outstanding): with many busy ports each offers fewer,
// so that they never take the kernel buffers the HCI receiver needs.
constexpr uint16_t PORT_RX_SHARE = 24;
// Credits a port keeps offering however many ports share PORT_RX_SHARE.
constexpr uint16_t PORT_CREDIT_RX_MIN = 2;
// Buffers all open ports together queue for sending, shared out the same
// way: beyond its part a port takes no more and its user is told to stop.
constexpr uint16_t PORT_TX_SHARE = 20;
constexpr uint16_t PORT_TX_BUF_MIN = 1;
// Headroom of the port's own data buffers.
constexpr uint16_t PORT_DATA_OFFSET = 20;
// Largest data a PORT_WriteData buffer carries: a pool-3 buffer behind its
// headroom, with one byte left for the FCS.
constexpr uint16_t PORT_WRITE_DATA_MAX = 4083;
// Service UUIDs whose ports start with DTR/DSR and RTS/CTS only, and ask for
// the peer's settings before the first MSC.
constexpr uint16_t UUID_SERVCLASS_DIALUP_NETWORKING = 0x1103;
constexpr uint16_t UUID_SERVCLASS_FAX = 0x1111;

// Modem signals, break and FC of one side (the MSC contents).
struct tPORT_CTRL {
  uint8_t modem_signal;      // PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_RING_ON | PORT_DCD_ON
  uint8_t break_signal;      // break length, 0 none
  uint8_t discard_buffers;   // always 0
  uint8_t break_signal_seq;  // always 1
  uint8_t fc;                // 1: the sender asks the other side to stop
};

// One direction of a port's data.
struct tPORT_DATA {
  tGKI_QUEUE queue;
  uint8_t peer_fc;  // tx: transmit blocked by the peer; rx: flow off sent to the peer
  uint8_t user_fc;  // tx: the blocked state last reported; rx: receive flow off by the user
  uint32_t queue_size;
};

// The DLC part of a port.
struct tRFC_PORT {
  uint8_t state;         // RFC_DLC_STATE_*
  uint8_t expected_rsp;  // RFC_RSP_*
  tRFC_MCB* p_mcb;       // bound multiplexer, or null
  tGKI_TIMER_LIST_ENTRY tle;  // port timer, type 12, param = the port
};

// Control-exchange flags (tPORT.port_ctrl).
enum : uint8_t {
  PORT_CTRL_REQ_SENT = 0x01,
  PORT_CTRL_REQ_CONFIRMED = 0x02,
  PORT_CTRL_IND_RECEIVED = 0x04,
  PORT_CTRL_IND_RESPONDED = 0x08,
};

// Line status bit set when the connection failed or closed.
constexpr uint8_t LINE_STATUS_FAILED = 0x10;
// Received line-status bits reported as a line error (all but overrun).
constexpr uint8_t LINE_STATUS_ERRORS = 0xFC;
// The peer's MTU until a PN tells another.
constexpr uint16_t PORT_PEER_MTU_DEFAULT = 127;

struct tPORT {
  uint8_t inx;     // handle, 1..MAX_RFC_PORTS
  uint8_t in_use;
  uint8_t state;   // PORT_STATE_*
  uint8_t scn;
  uint16_t uuid;
  BD_ADDR bd_addr;  // BT_BD_ANY for a server waiting for any peer
  uint8_t is_server;
  uint8_t dlci;
  uint8_t line_status;
  uint8_t default_signal_state;
  uint16_t mtu;
  uint16_t peer_mtu;
  tPORT_DATA tx;
  tPORT_DATA rx;
  tPORT_STATE user_port_pars;
  tPORT_STATE peer_port_pars;
  tPORT_CTRL local_ctrl;
  tPORT_CTRL peer_ctrl;
  uint8_t port_ctrl;           // PORT_CTRL_*
  uint8_t rx_flag_ev_pending;  // event character arrived while receive flow was off
  tRFC_PORT rfc;
  uint32_t ev_mask;
  tPORT_EVENT_CBACK* p_callback;
  tPORT_MGMT_CBACK* p_mgmt_callback;
  tPORT_DATA_CBACK* p_data_callback;
  uint16_t credit_tx;
  uint16_t credit_rx;
  uint16_t credit_rx_max;
  uint16_t credit_rx_low;
  uint16_t rx_buf_critical;
  uint8_t keep_port_handle;
  uint16_t keep_mtu;
  // A listening server answers a peer's new DLC with DM and keeps listening
  // (its user cannot take another connection now).
  BOOLEAN refuse_incoming;
  // A task is handing the transmit queue to RFCOMM (without the kernel
  // lock): others only queue, and that task sends what they queued, in order.
  uint8_t tx_sending;
  // Closed by its user while data still waited to go: the DLC's DISC
  // follows the last of it (or the drain bound).
  uint8_t close_after_tx;
  // The peer closed the DLC while received data still waited for the user:
  // the drain ticks counted so far (0: not waiting).
  uint8_t disc_rx_wait;
  // Credits meant for the peer could not be sent (no buffer, or the channel
  // refused the frame): they are offered again from the retry timer.
  uint8_t credit_retry;
  // A client made while the previous client port of its user to the same
  // peer and channel still closes its DLC: the open waits for that end.
  uint8_t wait_old_dlc;
};
using tPORT_CB = tPORT;

extern const tPORT_STATE default_port_pars;

// The kernel lock for the port fields other tasks reach through the API:
// the queues and their byte counts, the flow flags and credits, the state,
// line status, MTUs, event mask and callbacks. The lock is recursive.
struct PortLock {
  PortLock() { GKI_disable(); }
  ~PortLock() { GKI_enable(); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
};

// Zeroes a block (its queues must be empty) and re-initialises its queues.
void port_clear_block(tPORT* p_port);
// Hands events to the port's event callback, masked, when any are left.
// Called outside the port layer's own locked sections.
void port_report_events(tPORT* p_port, uint32_t events);

// --- allocation, defaults, release --------------------------------------------------
tPORT* port_allocate_port(uint8_t dlci, const BD_ADDR bd_addr);
void port_set_defaults(tPORT* p_port);
void port_release_port(tPORT* p_port);

// --- lookups -------------------------------------------------------------------------
tRFC_MCB* port_find_mcb(const BD_ADDR bd_addr);
tPORT* port_find_mcb_dlci_port(tRFC_MCB* p_mcb, uint8_t dlci);
tPORT* port_find_dlci_port(uint8_t dlci);
// The free port listening on dlci, entered in the multiplexer's DLCI table.
tPORT* port_find_listener(tRFC_MCB* p_mcb, uint8_t dlci);
tPORT* port_find_port(uint8_t dlci, const BD_ADDR bd_addr);

// --- MTU, credits, flow ------------------------------------------------------------
void port_select_mtu(tPORT* p_port);
void port_get_credits(tPORT* p_port, uint8_t k);
uint32_t port_flow_control_user(tPORT* p_port);
void port_flow_control_peer(tPORT* p_port, BOOLEAN enable, uint16_t count);
// Credits counted as given that no frame took to the channel: taken back,
// and offered again (by the next read, data frame or the retry timer).
void port_credits_not_sent(tPORT* p_port, uint16_t credits);
// The receive credits a port may hold now: its own maximum, less when many
// credit-based ports share PORT_RX_SHARE (never below PORT_CREDIT_RX_MIN).
uint16_t port_credit_rx_limit(const tPORT* p_port);
// The transmit buffers a port may queue beyond which it takes no more:
// PORT_TX_BUF_HIGH_WM, less when many open ports share PORT_TX_SHARE.
uint16_t port_tx_buf_limit();

uint32_t port_get_signal_changes(tPORT* p_port, uint8_t old_signals, uint8_t signal);

// --- the port's side of RFCOMM ---------------------------------------------------
int port_open_continue(tPORT* p_port);
// Opens the clients that waited for an old DLC on their channel, once it is gone.
void port_open_waiting();
void port_start_control(tPORT* p_port);
void port_start_par_neg(tPORT* p_port);
void port_start_close(tPORT* p_port);
uint32_t port_rfc_send_tx_data(tPORT* p_port);
// A port closed with data queued: its DISC goes once that data has gone.
void port_close_if_drained(tPORT* p_port);
void port_rfc_closed(tPORT* p_port, uint8_t res);
// PORT_RES_SENT, PORT_RES_QUEUED, PORT_RES_CLOSED or PORT_RES_TX_FULL.
int port_write(tPORT* p_port, BT_HDR* p_buf, uint32_t* p_events = nullptr);
