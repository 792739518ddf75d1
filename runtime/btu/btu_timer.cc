// The protocol task's timer lists, its registrations of timers and message
// classes, the sleep check and the controller's ACL size.
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/hcisu_trace.h"

namespace {

constexpr int32_t BTU_TIMER_TICKS = static_cast<int32_t>(GKI_SECS_TO_TICKS(1));
constexpr int32_t BTU_QUICK_TIMER_TICKS = 1;

constexpr tBT_TRACE_TYPE kBtuWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);

tBTU_ACL_IDLE_CBACK acl_idle_cback = nullptr;

// A list operation that may start the list's countdown timer: the timer
// belongs to the protocol task, so another task posts `start_class` instead.
void start_list_timer(uint8_t tnum, int32_t ticks, uint16_t start_class) {
  if (GKI_get_taskid() == BTU_TASK) {
    GKI_start_timer(tnum, ticks, TRUE);
    return;
  }
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) {
    LogMsg(kBtuWarning, "btu: no buffer to start timer %d", tnum);
    return;
  }
  std::memset(p_msg, 0, sizeof(BT_HDR));
  p_msg->event = start_class;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

void list_start(tGKI_TIMER_LIST* p_list, tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout, uint8_t tnum,
                int32_t tnum_ticks, uint16_t start_class) {
  // The emptiness test and the add are one step: otherwise the protocol task
  // could expire the last entry and stop the countdown in between, leaving
  // this entry on a list that no timer advances.
  GKI_disable();
  const bool was_empty = p_list->p_first == nullptr;
  if (p_tle->in_use) GKI_remove_from_timer_list(p_list, p_tle);
  p_tle->event = type;
  p_tle->ticks = timeout;
  // A negative timeout leaves the entry out of the list.
  if (timeout >= 0) GKI_add_to_timer_list(p_list, p_tle);
  GKI_enable();
  if (was_empty) start_list_timer(tnum, tnum_ticks, start_class);
}

void list_stop(tGKI_TIMER_LIST* p_list, tGKI_TIMER_LIST_ENTRY* p_tle, uint8_t tnum) {
  GKI_disable();
  if (p_tle->in_use) GKI_remove_from_timer_list(p_list, p_tle);
  const bool empty = p_list->p_first == nullptr;
  GKI_enable();
  if (empty) GKI_stop_timer(tnum);  // only the protocol task's own timer stops
}

}  // namespace

// The controller's ACL size, from the device manager's buffer-size reply.
void btu_set_acl_buf_size(uint16_t acl_data_len, uint16_t num_acl_bufs) {
  (void)num_acl_bufs;  // L2CAP's share, once it takes it
  // A controller reporting 65532 or more would wrap the 16-bit packet size.
  constexpr uint16_t kMaxData = 0xFFFF - HCI_DATA_PREAMBLE_SIZE;
  if (acl_data_len > kMaxData) acl_data_len = kMaxData;
  btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_data_len + HCI_DATA_PREAMBLE_SIZE);
  hcisu_set_acl_data_size(acl_data_len);
}

void btu_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec) {
  list_start(&btu_cb.timer_queue, p_tle, type, timeout_sec, TIMER_0, BTU_TIMER_TICKS, BTU_EVT_START_TIMER);
}

void btu_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) { list_stop(&btu_cb.timer_queue, p_tle, TIMER_0); }

uint32_t btu_remaining_time(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const int32_t left = GKI_get_remaining_ticks(&btu_cb.timer_queue, p_tle);
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void btu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t timeout_ticks) {
  const int32_t ticks = timeout_ticks > static_cast<uint32_t>(GKI_MAX_INT32) ? GKI_MAX_INT32
                                                                               : static_cast<int32_t>(timeout_ticks);
  list_start(&btu_cb.quick_timer_queue, p_tle, type, ticks, TIMER_2, BTU_QUICK_TIMER_TICKS,
             BTU_EVT_START_QUICK_TIMER);
}

void btu_stop_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle) { list_stop(&btu_cb.quick_timer_queue, p_tle, TIMER_2); }

void btu_register_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec,
                        tBTU_TIMER_CALLBACK timer_cb) {
  tBTU_TIMER_REG* p_slot = nullptr;
  for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle) {
      p_slot = &reg;
      break;
    }
  }
  if (p_slot == nullptr) {
    for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
      if (reg.p_tle == nullptr) {
        p_slot = &reg;
        break;
      }
    }
  }
  if (p_slot == nullptr) return;  // both slots held by other entries
  p_slot->p_tle = p_tle;
  p_slot->timer_cb = timer_cb;
  btu_start_timer(p_tle, type, timeout_sec);
}

void btu_deregister_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle) {
      btu_stop_timer(p_tle);
      reg = tBTU_TIMER_REG{};
    }
  }
}

void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb) {
  range &= BT_EVT_MASK;
  if (event_cb == nullptr) {
    for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
      if (reg.event_range == range) reg = tBTU_EVENT_REG{};
    }
    return;
  }
  bool found = false;
  for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    if (reg.event_range == range && reg.event_cb != nullptr) {
      reg.event_cb = event_cb;
      found = true;
    }
  }
  if (found) return;
  for (tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    if (reg.event_cb == nullptr) {
      reg.event_range = range;
      reg.event_cb = event_cb;
      return;
    }
  }
}

void btu_deregister_event_range(uint16_t range) { btu_register_event_range(range, nullptr); }

void btu_register_acl_idle_cback(tBTU_ACL_IDLE_CBACK p_cback) { acl_idle_cback = p_cback; }

void btu_check_bt_sleep() {
  // With sleep mode off the transport task would do nothing with the
  // request: it is not woken for it (after every burst of completions).
  if (hcilp_sleep_off()) return;
  tBTU_CMD_CB& cmd = btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  GKI_disable();
  const bool idle = GKI_queue_is_empty(&cmd.cmd_xmit_q) && GKI_queue_is_empty(&cmd.cmd_cmpl_q);
  GKI_enable();
  if (idle && (acl_idle_cback == nullptr || acl_idle_cback())) ksn_hcisu_lp_allow_bt_device_sleep();
}

uint16_t BTU_AclPktSize() { return btu_cb.hcit_acl_pkt_size; }

uint8_t BTU_SetTraceLevel(uint8_t level) {
  // The transport task's HCI traces follow the protocol task's level.
  if (level != 0xFF) {
    btu_cb.trace_level = level;
    hcisu_set_hci_trace_level(level);
  }
  return btu_cb.trace_level;
}
