// HCI transport: the transport record (H4 on the serial line for controller
// 0), the HCI transport task (kernel task 0) and the way every layer sends
// an HCI packet.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Message classes (high byte of BT_HDR event) the transport routes.
enum : uint16_t {
  BT_EVT_TO_BTU_HCI_EVT = 0x1000,
  BT_EVT_TO_BTU_HCI_ACL = 0x1100,
  BT_EVT_TO_BTU_HCI_SCO = 0x1200,
  BT_EVT_TO_BTU_HCIT_ERR = 0x1300,  // command received (H4 type 1)
  BT_EVT_TO_BTU_L2C_SEG_XMIT = 0x1900,
  BT_EVT_TO_LM_HCI_CMD = 0x2000,
  BT_EVT_TO_LM_HCI_ACL = 0x2100,
  BT_EVT_TO_LM_HCI_SCO = 0x2200,
  BT_EVT_TO_LM_DIAG = 0x2C00,
  BT_EVT_HCISU = 0x5000,
};
enum : uint16_t {
  BT_EVT_HCISU_RECFG = 0x5001,
  BT_EVT_HCISU_UPDATE_BAUDRATE = 0x5002,
  BT_EVT_HCISU_LP_ENABLE = 0x5003,
  BT_EVT_HCISU_LP_DISABLE = 0x5004,
  BT_EVT_HCISU_LP_APP_SLEEPING = 0x5005,
  BT_EVT_HCISU_LP_ALLOW_BT_SLEEP = 0x5006,
  BT_EVT_HCISU_LP_WAKEUP_HOST = 0x5007,
  BT_EVT_HCISU_START_QUICK_TIMER = 0x500A,
  BT_EVT_HCISU_USERIAL_OPER = 0x5080,
};
// Controller ids (low byte of a packet's event).
constexpr uint8_t LOCAL_BR_EDR_CONTROLLER_ID = 0;
constexpr uint8_t AMP_CONTROLLER_ID = 1;

// H4 packet types.
enum : uint8_t {
  HCIT_TYPE_COMMAND = 1,
  HCIT_TYPE_ACL_DATA = 2,
  HCIT_TYPE_SCO_DATA = 3,
  HCIT_TYPE_EVENT = 4,
  HCIT_TYPE_LM_DIAG = 7,
};
// A received diagnostic packet is always this long.
constexpr uint16_t HCIT_LM_DIAG_LENGTH = 63;

// Mailbox of task 0 that carries packets and control messages.
constexpr uint8_t HCISU_MBOX = TASK_MBOX_2;
constexpr tGKI_EVENT_MASK HCISU_MBOX_EVT = TASK_MBOX_2_EVT_MASK;
// Serial data arrived (sent by the port layer's reader).
constexpr tGKI_EVENT_MASK HCISU_RX_EVT = APPL_EVT_0;
// The line ended under the reader (end of stream, read error).
constexpr tGKI_EVENT_MASK HCISU_LINE_LOST_EVT = APPL_EVT_1;
// Sent to the protocol task once the transport is open.
constexpr tGKI_EVENT_MASK HCISU_BTU_START_EVT = TASK_MBOX_0_EVT_MASK;

// Completion of a transport request: 0 success, 1 failure.
using tHCISU_CBACK = void (*)(uint8_t result);

// Size of the parameter blocks of the reconfigure and sleep-mode requests.
constexpr uint16_t HCISU_PARAM_LEN = 14;
// Reconfigure operations.
// HCISU_RECFG_RECOVER: the port is flushed and the protocol task gets a
// Hardware Error event, as when the framing is lost (the command queue asks
// for it after repeated timeouts).
enum : uint32_t { HCISU_RECFG_LPM = 0, HCISU_RECFG_BAUD = 0x100, HCISU_RECFG_RECOVER = 0x200 };
// Serial-port operations of the 0x5080 request.
enum : uint8_t { HCISU_USERIAL_OP_CLOSE = 1 };

struct tHCISU_CFG {
  uint8_t port;
  uint8_t baud;      // index into userial_baud_tbl
  uint16_t fmt;      // line format
  uint32_t mode;     // bit 0 flow control, bit 1 SLIP (not provided)
};
constexpr uint32_t HCISU_MODE_FLOW_CTRL = 0x1;
constexpr uint32_t HCISU_MODE_SLIP = 0x2;

struct tHCISU_IF {
  void (*init)(uint8_t rcv_task, uint8_t own_task, uint16_t rcv_evt);
  uint8_t (*open)(const tHCISU_CFG* p_cfg);
  void (*close)();
  uint8_t (*send)(BT_HDR* p_msg);
  // Runs the receiver; returns the next wait timeout in ms (0: none).
  uint32_t (*handle_event)(uint16_t events);
  void (*recfg)(uint32_t op, const uint8_t* p_param, tHCISU_CBACK p_cback);
};

extern const tHCISU_IF hcisu_h4;
extern const tHCISU_CFG ksn_hcisu_h4_cfg;
// Set by the start-up code before the task starts.
extern const tHCISU_IF* p_hcisu_if;
extern const tHCISU_CFG* p_hcisu_cfg;

// --- the transport task ---------------------------------------------------
void ksn_hcisu_task(void* p_arg);
void ksn_hcisu_init();
// Sends an HCI packet: trace gates, then mailbox 2 of task 0 (controller 0)
// or the AMP transport (other ids, in the caller's task). 1 when handed on.
uint8_t ksn_hcisu_send(BT_HDR* p_msg, uint16_t event);
// 1 when posted (or answered at once without a recfg operation), 0 when no
// buffer was free.
uint8_t ksn_hcisu_reconfig(uint32_t op, const uint8_t* p_param, tHCISU_CBACK p_cback);
uint8_t ksn_hcisu_lp_enable(const uint8_t* p_param, tHCISU_CBACK p_cback);
uint8_t ksn_hcisu_lp_disable(tHCISU_CBACK p_cback);
void ksn_hcisu_lp_allow_bt_device_sleep();
void ksn_hcisu_lp_app_sleeping();
void ksn_hcisu_lp_wakeup_host();
uint8_t ksn_hcisu_update_baud_rate(uint8_t baud, uint32_t param, tHCISU_CBACK p_cback);
uint8_t ksn_hcisu_userial_oper(tHCISU_CBACK p_cback, uint8_t port, uint8_t op, uint8_t option);
void ksn_hcisu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t ticks);
void ksn_hcisu_stop_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
void ksn_hcisu_reset_slip();
void ksn_hcisu_lp_h4ibss_evt();

// The transport task's quick-timer list (10 ms ticks).
extern tGKI_TIMER_LIST hcisu_quick_timer_queue;
// Handler of expired quick timers: the protocol task registers its
// process_quick_timer_evt (dispatch by timer type). The default advances the
// list and drops expired entries.
using tHCISU_QUICK_TIMER_CBACK = void (*)(tGKI_TIMER_LIST* p_list);
void ksn_hcisu_register_quick_timer_cback(tHCISU_QUICK_TIMER_CBACK p_cback);

// --- the AMP controller's transport ----------------------------------------
// The AMP transport registers its send; until then packets for other
// controller ids are freed and 0 returned.
using tHCISU_AMP_SEND = uint8_t (*)(uint8_t ctrl_id, BT_HDR* p_msg);
void hcisu_register_amp_send(tHCISU_AMP_SEND p_send);
uint8_t hcisu_amp_send(uint8_t ctrl_id, BT_HDR* p_msg);

// --- H4 ---------------------------------------------------------------------
void hcisu_h4_init(uint8_t rcv_task, uint8_t own_task, uint16_t rcv_evt);
uint8_t hcisu_h4_open(const tHCISU_CFG* p_cfg);
void hcisu_h4_close();
uint8_t hcisu_h4_send(BT_HDR* p_msg);
uint32_t hcisu_h4_handle_event(uint16_t events);
void hcisu_h4_recfg(uint32_t op, const uint8_t* p_param, tHCISU_CBACK p_cback);
// The port layer's callback: runs the receiver in the reader's thread.
void hcisu_h4_serial_cback(uint8_t port, uint8_t evt, void* p_data);
void hcisu_write_byte(uint8_t b);
// Runs the receiver over the bytes the port layer holds; the bytes taken.
uint32_t hcisu_h4_receive_msg();

// ACL sizes of the controller, from its buffer-size reply: the device
// manager sets the data size (payload bytes per ACL packet); the packet
// size is the data size + 4 (676 until set).
void hcisu_set_acl_data_size(uint16_t data_size);
uint16_t hcisu_acl_data_size();
uint16_t hcisu_acl_pkt_size();

// L2CAP's ACL reassembly hooks, run in the transport task by the reader.
// start(buffer with its 4-byte ACL header read): the buffer to fill with the
// fragment's data (the same one or the link's held packet), or null to drop.
// end(): non-zero when the packet is complete.
// drop(buffer start returned): the packet cannot be completed (its payload
// does not fit, or the line was reopened mid-payload); the hook frees what
// it holds. The receiver never frees a buffer start returned. Null: the hook
// keeps that buffer and frees it itself.
struct tHCISU_ACL_HOOKS {
  BT_HDR* (*chk_pkt_start)(BT_HDR* p_buf);
  BOOLEAN (*chk_pkt_end)();
  void (*drop_pkt)(BT_HDR* p_buf) = nullptr;
};
// L2CAP registers its hooks; null restores the default (every fragment is
// delivered on its own).
void hcisu_register_acl_hooks(const tHCISU_ACL_HOOKS* p_hooks);

// The sizes and pools the reader uses: events from pool 2, ACL from pool 3,
// SCO from pool 6, diagnostics from the first pool with 71 bytes.
constexpr uint8_t HCISU_EVT_POOL = GKI_POOL_ID_2;
constexpr uint8_t HCISU_ACL_POOL = GKI_POOL_ID_3;
constexpr uint8_t HCISU_SCO_POOL = GKI_POOL_ID_6;

// ACL packets of one link the reader has posted to the protocol task and
// that task has not yet taken: beyond this bound that link's packets are
// dropped (and counted), so that one flooding peer cannot hold the receive
// buffers every link needs.
constexpr uint8_t HCISU_ACL_LINK_BOUND = GKI_BUF3_MAX / 4;
// The protocol task has taken a received ACL packet off its mailbox.
void hcisu_acl_taken(const BT_HDR* p_buf);
// Packets dropped so far because their link was at its bound.
uint32_t hcisu_acl_link_drops();
