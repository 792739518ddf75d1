// The protocol task's control block (task 1, "BTU"). Holds, so far, what the
// HCI command queue needs: the main timer list, the task's trace level and
// one command control block per controller.
#pragma once

#include <cstdint>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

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

// Registered timers and message classes of the protocol task (btu_task.h).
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
  // The protocol task's own part (btu_task.cc).
  tBTU_TIMER_REG timer_reg[BTU_MAX_REG_TIMER];
  tBTU_EVENT_REG event_reg[BTU_MAX_REG_EVENT];
  tGKI_TIMER_LIST quick_timer_queue;  // in 10 ms ticks
  uint16_t hcit_acl_pkt_size;
};

extern tBTU_CB btu_cb;
