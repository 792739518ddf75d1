// The protocol task's services (task 1, "BTU"), the part every protocol layer
// includes: its control block, the one-second and quick timer lists with
// btu_start_timer/btu_stop_timer, the registration of timers and message
// classes, the sleep check and the controller's ACL size. The HCI command
// queue is in btu_hcif.h. The task's loop and dispatch sit above the layers,
// in runtime/btu/dispatch/.
#pragma once

#include <cstdint>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

// Message classes of mailbox 0 (tBTU_EVENT_RANGE: high byte of BT_HDR.event).
enum tBTU_EVENT_RANGE : uint16_t {
  BTU_EVT_HCI_EVT = 0x1000,
  BTU_EVT_HCI_ACL = 0x1100,
  BTU_EVT_HCI_SCO = 0x1200,
  BTU_EVT_AMP_DEV = 0x1400,  // the AMP transport: its controller absent or present
  BTU_EVT_HCI_CMD = 0x1600,
  BTU_EVT_L2C_SEG_XMIT = 0x1900,
  BTU_EVT_OBX_CL = 0x3100,
  BTU_EVT_OBX_SR = 0x3200,
  BTU_EVT_OBX_CL_L2C = 0x3400,
  BTU_EVT_OBX_SR_L2C = 0x3500,
  BTU_EVT_SAP = 0x3A00,
  BTU_EVT_GAP = 0x3B00,  // GAP: work posted by a reader in another task
  BTU_EVT_START_TIMER = 0x3E00,
  BTU_EVT_START_QUICK_TIMER = 0x3F00,
  BTU_EVT_BPP_PR = 0x6100,
  BTU_EVT_BPP_SND = 0x6200,
  BTU_EVT_BIP = 0x6300,
  // Work the start-up code and the adaptation post to the protocol task; one
  // list, so that two users never share a class.
  BTU_EVT_DM_JOB = 0x7A00,
  BTU_EVT_BRINGUP_BAUD = 0x7B00,
  BTU_EVT_DM_CTRL = 0x7C00,
  BTU_EVT_TST_CALL = 0x7D00,
};

// Timer types of the main list (tBTU_TTYPE).
enum tBTU_TTYPE : uint16_t {
  BTU_TTYPE_BTM_DEV_CTL = 1,
  BTU_TTYPE_L2CAP_LINK = 2,
  BTU_TTYPE_L2CAP_CHNL = 3,
  BTU_TTYPE_L2CAP_HOLD = 4,
  BTU_TTYPE_SDP = 5,
  BTU_TTYPE_BTM_DISC = 8,
  BTU_TTYPE_BTM_ACL = 9,
  BTU_TTYPE_BTM_RMT_NAME = 10,
  BTU_TTYPE_RFCOMM_MFC = 11,
  BTU_TTYPE_RFCOMM_PORT = 12,
  BTU_TTYPE_USER_FUNC = 22,
  BTU_TTYPE_BNEP = 50,
  BTU_TTYPE_OBX_CLIENT_TO = 51,
  BTU_TTYPE_OBX_SERVER_TO = 52,
  BTU_TTYPE_OBX_SVR_SESS_TO = 53,
  BTU_TTYPE_AVDT_CCB_RET = 61,
  BTU_TTYPE_AVDT_CCB_RSP = 62,
  BTU_TTYPE_AVDT_CCB_IDLE = 63,
  BTU_TTYPE_AVDT_SCB_TC = 64,
  BTU_TTYPE_HID_HOST_REPAGE_TO = 66,
  BTU_TTYPE_SAP_TO = 68,
  BTU_TTYPE_HCILP = 74,
  BTU_TTYPE_L2CAP_FCR_ACK = 78,
  BTU_TTYPE_L2CAP_INFO = 79,
  BTU_TTYPE_CMD_CMPL_0 = 80,  // 80..83: + controller id
  BTU_TTYPE_CMD_CMPL_3 = 83,
  BTU_TTYPE_BTM_AMP = 84,
  BTU_TTYPE_AMP_FIRST = 86,  // 86..96: the AMP manager
  BTU_TTYPE_AMP_LAST = 96,
  BTU_TTYPE_BTAPP_DM = 200,
};

// Timer types of the protocol task's main (one-second) list used here.
constexpr uint16_t BTU_TTYPE_BTU_CMD_CMPL = 80;  // + controller id (80..83)

// Seconds an HCI command may stay unanswered.
constexpr int32_t BTU_CMD_CMPL_TIMEOUT = 8;

// HCI command flow of one controller.
struct tBTU_CMD_CB {
  tGKI_QUEUE cmd_xmit_q;                 // waiting for a credit, in order
  tGKI_QUEUE cmd_cmpl_q;                 // copies sent and not yet completed, oldest first
  uint16_t cmd_window = 1;               // commands that may be sent now
  tGKI_TIMER_LIST_ENTRY cmd_cmpl_timer;  // type BTU_TTYPE_BTU_CMD_CMPL + id
};

// Registered timers and message classes of the protocol task.
using tBTU_TIMER_CALLBACK = void (*)(tGKI_TIMER_LIST_ENTRY* p_tle);
using tBTU_EVENT_CALLBACK = void (*)(BT_HDR* p_msg);
struct tBTU_TIMER_REG {
  tGKI_TIMER_LIST_ENTRY* p_tle;
  tBTU_TIMER_CALLBACK timer_cb;
};
struct tBTU_EVENT_REG {
  uint16_t event_range;  // message class (high byte of BT_HDR.event)
  tBTU_EVENT_CALLBACK event_cb;
};
constexpr int BTU_MAX_REG_TIMER = 2;
constexpr int BTU_MAX_REG_EVENT = 6;

struct tBTU_CB {
  tGKI_TIMER_LIST timer_queue;  // main list, in seconds
  uint8_t trace_level = BT_TRACE_LEVEL_WARNING;  // the protocol task's (HCI) trace level
  tBTU_CMD_CB hci_cmd_cb[BTU_MAX_LOCAL_CTRLS];
  tBTU_TIMER_REG timer_reg[BTU_MAX_REG_TIMER];
  tBTU_EVENT_REG event_reg[BTU_MAX_REG_EVENT];
  tGKI_TIMER_LIST quick_timer_queue;  // in 10 ms ticks
  uint16_t hcit_acl_pkt_size;
};

extern tBTU_CB btu_cb;

// The function a type-22 entry carries in its param.
using tBTU_USER_TIMER_FUNC = void (*)(tGKI_TIMER_LIST_ENTRY* p_tle);

// Main list (seconds). Callable from any task; the countdown timer belongs to
// the protocol task, so another caller posts class 0x3E for the first entry.
void btu_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec);
void btu_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
uint32_t btu_remaining_time(tGKI_TIMER_LIST_ENTRY* p_tle);

// Quick list (10 ms ticks), countdown timer 2, class 0x3F.
void btu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t timeout_ticks);
void btu_stop_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle);

// Timers and message classes whose owner is not in the dispatch tables: the
// dispatcher calls the registered callback.
void btu_register_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec,
                        tBTU_TIMER_CALLBACK timer_cb);
void btu_deregister_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb);
void btu_deregister_event_range(uint16_t range);

// Lets the controller sleep when no command is queued or awaited and the
// ACL buffers are all free.
void btu_check_bt_sleep();
// L2CAP's answer to "every controller ACL buffer free?"; none registered: yes.
using tBTU_ACL_IDLE_CBACK = BOOLEAN (*)();
void btu_register_acl_idle_cback(tBTU_ACL_IDLE_CBACK p_cback);

// The controller's ACL data size (Read Buffer Size), for the H4 writer.
void btu_set_acl_buf_size(uint16_t acl_data_len, uint16_t num_acl_bufs);
uint16_t BTU_AclPktSize();

// The protocol task's (and the transport task's HCI) trace level; 255 only reads.
uint8_t BTU_SetTraceLevel(uint8_t level);
