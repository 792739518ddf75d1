/*
 * Runs the protocol task: it waits for events, passes each mailbox 0 message on by its class and
 * each expired timer by its type. The layers' handlers are reached through btu_dispatch, which
 * KSN_Init fills, so KSN_Init has to run before the task handles anything. Timers sit on two
 * lists, the main one counted in seconds by TIMER_0 and the quick one in ticks by TIMER_2, and a
 * countdown is stopped once its list is found empty. Owners without a place in the table register
 * in the small arrays of btu_cb, which are searched after the fixed cases.
 */
#include "runtime/btu/btu_task.h"

#include <cstring>

#include "amp/amp_placeholder.h"
#include "avdtp/avdt_placeholder.h"
#include "bip/bip_placeholder.h"
#include "bnep/bnep_placeholder.h"
#include "bpp/bpp_placeholder.h"
#include "devmgr/btm_placeholder.h"
#include "hid/hid_placeholder.h"
#include "l2cap/l2c_placeholder.h"
#include "obex/obx_placeholder.h"
#include "profiles/sys/bta_sys_placeholder.h"
#include "rfcomm/rfcomm_placeholder.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/main/bttrc.h"
#include "runtime/main/ksn_main.h"
#include "sap/sap_placeholder.h"
#include "sdp/sdp_placeholder.h"

// A writable copy of kDefaultDispatch: a replaced entry stays in force until btu_reset_dispatch
// copies the defaults back.
tBTU_DISPATCH btu_dispatch;

namespace {

// In force until the controller's own size arrives through btu_set_acl_buf_size.
constexpr uint16_t BTU_HCI_ACL_PKT_SIZE = 676;
// Must stay one second: btu_process_timer_evt takes 1 off the main list, whose entries are in
// seconds, at each expiry.
constexpr int32_t BTU_TIMER_TICKS = static_cast<int32_t>(GKI_SECS_TO_TICKS(1));
constexpr int32_t BTU_QUICK_TIMER_TICKS = 1;

constexpr tBT_TRACE_TYPE kBtuDebug = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kBtuWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);

// Filled by position, so the order must follow the members of tBTU_DISPATCH; two handlers of the
// same signature could change places without a compile error.
constexpr tBTU_DISPATCH kDefaultDispatch = {
    btu_hcif_process_event,
    l2c_rcv_acl_data,
    btm_route_sco_data,
    btu_hcif_send_cmd,
    l2c_link_segments_xmitted,
    obx_cl_proc_evt,
    obx_sr_proc_evt,
    obx_cl_proc_l2c_evt,
    obx_sr_proc_l2c_evt,
    sap_proc_btu_event,
    bpp_pr_proc_event,
    bpp_snd_proc_event,
    bip_proc_btu_event,
    btm_dev_timeout,
    l2c_process_timeout,
    sdp_conn_timeout,
    btm_discovery_timeout,
    btm_acl_timeout,
    btm_inq_rmt_name_failed,
    rfcomm_process_timeout,
    bnep_process_timeout,
    obx_cl_timeout,
    obx_sr_timeout,
    obx_sr_sess_timeout,
    avdt_process_timeout,
    hidh_proc_repage_timeout,
    sap_process_timeout,
    btu_hcif_cmd_timeout,
    btm_amp_timeout,
    amp_manager_timeout,
    hcilp_do_allow_dev_sleep,
    bta_sys_event,
    bta_sys_timer_update,
};

uint8_t btu_trace_level() { return btu_cb.trace_level; }

// Data after the header, where the posting layer put its message.
void* msg_body(BT_HDR* p_msg) { return p_msg + 1; }

// A list operation that may start the list's countdown timer: the timer
// belongs to the protocol task, so another task posts `start_class` instead.
void start_list_timer(uint8_t tnum, int32_t ticks, uint16_t start_class) {
  if (GKI_get_taskid() == BTU_TASK) {
    // TRUE makes the countdown repeat, which is why the processing functions stop it once the list
    // is empty.
    GKI_start_timer(tnum, ticks, TRUE);
    return;
  }
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p_msg == nullptr) {
    LogMsg(kBtuWarning, "btu: no buffer to start timer %d", tnum);
    return;
  }
  // The receiver reads nothing but the event of this message, then frees it.
  std::memset(p_msg, 0, sizeof(BT_HDR));
  p_msg->event = start_class;
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Starting an entry that is already running moves it: it is unlinked, given the new type and
// timeout, and added again. The countdown is not restarted for a list already in use, so a
// main-list timeout of 1 set in the middle of a second expires after only the rest of that second.
void list_start(tGKI_TIMER_LIST* p_list, tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout, uint8_t tnum,
                int32_t tnum_ticks, uint16_t start_class) {
  // The emptiness test and the add are one step: otherwise the protocol task
  // could expire the last entry and stop the countdown in between, leaving
  // this entry on a list that no timer advances.
  GKI_disable();
  // Taken before the removal below, so that restarting the sole entry counts as a list whose
  // countdown already runs.
  const bool was_empty = p_list->p_first == nullptr;
  if (p_tle->in_use) GKI_remove_from_timer_list(p_list, p_tle);
  p_tle->event = type;
  p_tle->ticks = timeout;
  // A negative timeout leaves the entry out of the list.
  if (timeout >= 0) GKI_add_to_timer_list(p_list, p_tle);
  GKI_enable();
  // Outside the locked section, because this may allocate a buffer, log and post a message.
  if (was_empty) start_list_timer(tnum, tnum_ticks, start_class);
}

void list_stop(tGKI_TIMER_LIST* p_list, tGKI_TIMER_LIST_ENTRY* p_tle, uint8_t tnum) {
  GKI_disable();
  // An entry that is not running is left alone, so stopping it twice does no harm to the list.
  if (p_tle->in_use) GKI_remove_from_timer_list(p_list, p_tle);
  const bool empty = p_list->p_first == nullptr;
  GKI_enable();
  if (empty) GKI_stop_timer(tnum);  // only the protocol task's own timer stops
}

// The head entry once it has expired, taken off the list; else null.
tGKI_TIMER_LIST_ENTRY* take_expired(tGKI_TIMER_LIST* p_list) {
  // Only the head is tested, which relies on the list being kept in order of expiry. The entry is
  // unlinked before its handler runs, so the handler may start the same entry again.
  GKI_disable();
  tGKI_TIMER_LIST_ENTRY* p_tle = p_list->p_first;
  if (p_tle != nullptr && p_tle->ticks <= 0) {
    GKI_remove_from_timer_list(p_list, p_tle);
  } else {
    p_tle = nullptr;
  }
  GKI_enable();
  return p_tle;
}

bool list_empty(tGKI_TIMER_LIST* p_list) {
  GKI_disable();
  const bool empty = p_list->p_first == nullptr;
  GKI_enable();
  return empty;
}

// Fixed types are tried first, then the two type ranges, then the registered entries. A registered
// timer therefore needs a type outside the first two groups: type 200 reaches its callback, while
// type 90 would go to the AMP manager.
void dispatch_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const uint16_t type = p_tle->event;
  const tBTU_DISPATCH& d = btu_dispatch;
  switch (type) {
    case BTU_TTYPE_BTM_DEV_CTL:
      d.btm_dev_timeout(p_tle);
      return;
    case BTU_TTYPE_L2CAP_LINK:
    case BTU_TTYPE_L2CAP_CHNL:
    case BTU_TTYPE_L2CAP_HOLD:
    case BTU_TTYPE_L2CAP_FCR_ACK:
    case BTU_TTYPE_L2CAP_INFO:
      d.l2c_timeout(p_tle);
      return;
    case BTU_TTYPE_SDP:
      // SDP gets its connection block, stored as an integer in param, and not the timer entry.
      d.sdp_timeout(reinterpret_cast<tCONN_CB*>(p_tle->param));
      return;
    case BTU_TTYPE_BTM_DISC:
      d.btm_discovery_timeout();
      return;
    case BTU_TTYPE_BTM_ACL:
      d.btm_acl_timeout(p_tle);
      return;
    case BTU_TTYPE_BTM_RMT_NAME:
      d.btm_rmt_name_failed();
      return;
    case BTU_TTYPE_RFCOMM_MFC:
    case BTU_TTYPE_RFCOMM_PORT:
      d.rfcomm_timeout(p_tle);
      return;
    case BTU_TTYPE_USER_FUNC:
      // A param of 0 means there is no function to call, and the expiry passes without effect.
      if (p_tle->param != 0) reinterpret_cast<tBTU_USER_TIMER_FUNC>(p_tle->param)(p_tle);
      return;
    case BTU_TTYPE_BNEP:
      d.bnep_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_CLIENT_TO:
      d.obx_cl_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_SERVER_TO:
      d.obx_sr_timeout(p_tle);
      return;
    case BTU_TTYPE_OBX_SVR_SESS_TO:
      d.obx_sr_sess_timeout(p_tle);
      return;
    case BTU_TTYPE_AVDT_CCB_RET:
    case BTU_TTYPE_AVDT_CCB_RSP:
    case BTU_TTYPE_AVDT_CCB_IDLE:
    case BTU_TTYPE_AVDT_SCB_TC:
      d.avdt_timeout(p_tle);
      return;
    case BTU_TTYPE_HID_HOST_REPAGE_TO:
      d.hidh_repage_timeout(p_tle);
      return;
    case BTU_TTYPE_SAP_TO:
      d.sap_timeout();
      return;
    case BTU_TTYPE_BTM_AMP:
      d.btm_amp_timeout(p_tle);
      return;
    default:
      break;
  }
  if (type >= BTU_TTYPE_CMD_CMPL_0 && type <= BTU_TTYPE_CMD_CMPL_3) {
    // The controller id is the distance from the first type: 81 - 80 gives controller 1.
    d.hci_cmd_timeout(static_cast<uint8_t>(type - BTU_TTYPE_CMD_CMPL_0));
    return;
  }
  if (type >= BTU_TTYPE_AMP_FIRST && type <= BTU_TTYPE_AMP_LAST) {
    d.amp_timeout(p_tle);
    return;
  }
  for (const tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    // Matched by the entry's address, not by its type, so two registered timers may share a type.
    if (reg.p_tle == p_tle && reg.timer_cb != nullptr) {
      reg.timer_cb(p_tle);
      return;
    }
  }
  if (btu_trace_level() >= BT_TRACE_LEVEL_DEBUG) LogMsg(kBtuDebug, "btu: timer type %u has no handler", type);
}

void dispatch_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  // Registered timers are not looked up here; an entry of another type has already left the list
  // and just lapses.
  switch (p_tle->event) {
    case BTU_TTYPE_L2CAP_CHNL:
    case BTU_TTYPE_L2CAP_FCR_ACK:
      btu_dispatch.l2c_timeout(p_tle);
      break;
    case BTU_TTYPE_HCILP:
      btu_dispatch.hcilp_allow_dev_sleep();
      break;
    default:
      break;
  }
}

// What the device manager reaches of the runtime above it.
constexpr tBTM_RUNTIME_IF kBtmRuntime = {
    btu_start_timer, btu_stop_timer, btu_set_acl_buf_size, nullptr, nullptr,
};

void btu_hcif_hooks_wire() {
  btu_hcif_hooks.btu_start_timer = btu_start_timer;
  btu_hcif_hooks.btu_stop_timer = btu_stop_timer;
  btu_hcif_hooks.btu_check_bt_sleep = btu_check_bt_sleep;
}

}  // namespace

// The controller's ACL size, from the device manager's buffer-size reply.
void btu_set_acl_buf_size(uint16_t acl_data_len, uint16_t num_acl_bufs) {
  (void)num_acl_bufs;  // L2CAP's share, once it takes it
  // A controller reporting 65532 or more would wrap the 16-bit packet size.
  constexpr uint16_t kMaxData = 0xFFFF - HCI_DATA_PREAMBLE_SIZE;
  // The preamble is 4 bytes, so the limit is 65531: a report of 65535 is cut to 65531 and gives a
  // packet size of 65535, while 1021 gives 1025.
  if (acl_data_len > kMaxData) acl_data_len = kMaxData;
  btu_cb.hcit_acl_pkt_size = static_cast<uint16_t>(acl_data_len + HCI_DATA_PREAMBLE_SIZE);
  // The transport gets the size without the preamble, after the limit above.
  hcisu_set_acl_data_size(acl_data_len);
}

void btu_reset_dispatch() { btu_dispatch = kDefaultDispatch; }

void KSN_Init() {
  // Must come first: it wipes both timer lists, the command queues and the registrations, which
  // the calls below then set up. Timers and message classes registered earlier are lost, so owners
  // register after KSN_Init.
  btu_cb = tBTU_CB{};
  GKI_init_timer_list(&btu_cb.timer_queue);
  GKI_init_timer_list(&btu_cb.quick_timer_queue);
  btu_cb.hcit_acl_pkt_size = BTU_HCI_ACL_PKT_SIZE;
  btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  btu_hcif_init();  // command windows 1
  btu_reset_dispatch();
  btu_hcif_hooks_wire();
  // The transport task's quick timers are dispatched by type here too.
  ksn_hcisu_register_quick_timer_cback(process_quick_timer_evt);
}

void btu_init_core() {
  // Registered ahead of btm_init, so the device manager has its timer functions from the start.
  btm_register_runtime(&kBtmRuntime);
  btm_init();
  l2c_init();
  amp_init();
  sdp_init();
  btm_discovery_db_init();
}

// The class also decides who frees the buffer. ACL, SCO, command and segment messages, and those
// for registered callbacks, are handed over, and the handler must free them or pass them on. In
// the other cases the buffer is freed here, so a handler must neither free it nor keep a pointer
// into it; a class nobody handles is freed at the end.
void btu_route_msg(BT_HDR* p_msg) {
  // For example, 0x1601 splits into class 0x1600 and sub-event 1, which sends the command to
  // controller 1.
  const uint16_t cls = p_msg->event & BT_EVT_MASK;
  const uint8_t sub = static_cast<uint8_t>(p_msg->event & BT_SUB_EVT_MASK);
  const tBTU_DISPATCH& d = btu_dispatch;
  switch (cls) {
    case BTU_EVT_HCI_EVT:
      d.hci_evt(sub, p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_HCI_ACL:
      d.hci_acl(p_msg);
      return;
    case BTU_EVT_HCI_SCO:
      d.hci_sco(p_msg);
      return;
    case BTU_EVT_HCI_CMD:
      d.hci_cmd(sub, p_msg);
      return;
    case BTU_EVT_L2C_SEG_XMIT:
      d.l2c_seg_xmit(p_msg);
      return;
    case BTU_EVT_OBX_CL:
      d.obx_cl_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_SR:
      d.obx_sr_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_CL_L2C:
      d.obx_cl_l2c_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_OBX_SR_L2C:
      d.obx_sr_l2c_evt(msg_body(p_msg));
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_SAP:
      d.sap_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_START_TIMER:
      // Now running in the protocol task, which owns the timer. If the entry was stopped in the
      // meantime, the next pass finds the list empty and stops the countdown again.
      GKI_start_timer(TIMER_0, BTU_TIMER_TICKS, TRUE);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_START_QUICK_TIMER:
      GKI_start_timer(TIMER_2, BTU_QUICK_TIMER_TICKS, TRUE);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BPP_PR:
      d.bpp_pr_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BPP_SND:
      d.bpp_snd_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    case BTU_EVT_BIP:
      d.bip_evt(p_msg);
      GKI_freebuf(p_msg);
      return;
    default:
      break;
  }
  for (const tBTU_EVENT_REG& reg : btu_cb.event_reg) {
    // The null test keeps a message of class 0 from matching a free slot, whose range is 0 as
    // well.
    if (reg.event_range == cls && reg.event_cb != nullptr) {
      reg.event_cb(p_msg);
      return;
    }
  }
  GKI_freebuf(p_msg);
}

void btu_process_timer_evt() {
  GKI_update_timer_list(&btu_cb.timer_queue, 1);
  while (tGKI_TIMER_LIST_ENTRY* p_tle = take_expired(&btu_cb.timer_queue)) dispatch_timer(p_tle);
  // Tested after the handlers have run, since they may have started new entries that still need
  // the countdown.
  if (list_empty(&btu_cb.timer_queue)) GKI_stop_timer(TIMER_0);
}

// Takes the list as a parameter because the transport task's quick timers come through here too.
// Stopping the countdown is left to the caller.
void process_quick_timer_evt(tGKI_TIMER_LIST* p_tlq) {
  GKI_update_timer_list(p_tlq, 1);
  while (tGKI_TIMER_LIST_ENTRY* p_tle = take_expired(p_tlq)) dispatch_quick_timer(p_tle);
}

void btu_process_quick_timer_evt() {
  process_quick_timer_evt(&btu_cb.quick_timer_queue);
  if (list_empty(&btu_cb.quick_timer_queue)) GKI_stop_timer(TIMER_2);
}

void btu_task(void*) {
  // The transport task wakes us once the line is up.
  if (GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) return;

  // The layers are initialised before the application gets its start-up event, so its first
  // requests find them ready.
  btu_init_core();
  KSN_InitStack();
  bta_sys_init();
  GKI_send_event(APPL_TASK, KSN_APPL_STARTUP_EVT);
  KSN_InitTraceLevels();

  for (;;) {
    // Several events can arrive in one mask, hence the separate tests below instead of an else
    // chain. Shutdown is tested last, so work signalled together with it is still done.
    const tGKI_EVENT_MASK event = GKI_wait(GKI_ALL_EVT_MASK, 0);
    // One event bit can stand for several messages, so the mailbox is read until it is empty.
    if (event & TASK_MBOX_0_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) btu_route_msg(p_msg);
    }
    if (event & TIMER_0_EVT_MASK) btu_process_timer_evt();
    if (event & TIMER_2_EVT_MASK) btu_process_quick_timer_evt();
    // These buffers are not freed here; bta_sys_event takes them over.
    if (event & TASK_MBOX_2_EVT_MASK) {
      while (auto* p_msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_2))) btu_dispatch.bta_sys_event(p_msg);
    }
    if (event & TIMER_1_EVT_MASK) btu_dispatch.bta_sys_timer_update();
    if (event & GKI_SHUTDOWN_EVT) return;
  }
}

void btu_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec) {
  list_start(&btu_cb.timer_queue, p_tle, type, timeout_sec, TIMER_0, BTU_TIMER_TICKS, BTU_EVT_START_TIMER);
}

void btu_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) { list_stop(&btu_cb.timer_queue, p_tle, TIMER_0); }

uint32_t btu_remaining_time(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const int32_t left = GKI_get_remaining_ticks(&btu_cb.timer_queue, p_tle);
  // Without the test, a negative count would turn into a huge unsigned one.
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

void btu_start_quick_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, uint32_t timeout_ticks) {
  // A larger value would turn negative in the cast, and list_start leaves negative timeouts off
  // the list, so the timer would never expire.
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
    // An entry that already has a slot reuses it, so registering again replaces the callback and
    // restarts the timer.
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

// Expiry does not release the slot, so a one-shot timer also has to be deregistered to make room
// for another entry.
void btu_deregister_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  for (tBTU_TIMER_REG& reg : btu_cb.timer_reg) {
    if (reg.p_tle == p_tle) {
      btu_stop_timer(p_tle);
      reg = tBTU_TIMER_REG{};
    }
  }
}

void btu_register_event_range(uint16_t range, tBTU_EVENT_CALLBACK event_cb) {
  // Drops the sub-event byte, as btu_route_msg does before it compares: 0x3B07 registers class
  // 0x3B00.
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
  // A class has at most one callback; a new one takes a free slot only if there was none to
  // replace. With all slots in use the request has no effect.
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

void btu_check_bt_sleep() {
  tBTU_CMD_CB& cmd = btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  GKI_disable();
  // A copy in cmd_cmpl_q stands for a command still unanswered, so both queues must be empty. They
  // are read under one lock to give a single consistent picture.
  const bool idle = GKI_queue_is_empty(&cmd.cmd_xmit_q) && GKI_queue_is_empty(&cmd.cmd_cmpl_q);
  GKI_enable();
  if (idle && l2c_link_acl_bufs_all_free()) ksn_hcisu_lp_allow_bt_device_sleep();
}

uint16_t BTU_AclPktSize() { return btu_cb.hcit_acl_pkt_size; }
