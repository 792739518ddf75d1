// HCI command queue and flow control: per controller a transmit queue, the
// copies of the commands awaiting completion, the command window (the
// controller's Num_HCI_Command_Packets credit) and the 8-second guard.
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/btu_hcif_btm.h"

#include <cstring>

#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcisu.h"

tBTU_CB btu_cb;

namespace {

constexpr tBT_TRACE_TYPE kHciError = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kHciWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kHciDebug = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Command timeouts with no Command Complete or Status between them: the
// controller or the line is lost, so the transport recovers as after a
// hardware error (port flushed, controller reset) instead of staying deaf.
constexpr uint8_t kTimeoutsBeforeRecovery = 2;
uint8_t g_timeouts_in_row[BTU_MAX_LOCAL_CTRLS];

// ---------------------------------------------------------------------------
// Hook defaults: trace and drop.
// ---------------------------------------------------------------------------

void hook_dropped(const char* name) {
  if (btu_cb.trace_level >= BT_TRACE_LEVEL_DEBUG) LogMsg(kHciDebug, "btu_hcif: no handler for %s, dropped", name);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define BTU_HCIF_HOOK_DEFAULT(ret, name, params) \
  ret default_##name params {                    \
    hook_dropped(#name);                         \
    return ret();                                \
  }
BTU_HCIF_HOOK_LIST(BTU_HCIF_HOOK_DEFAULT)
#undef BTU_HCIF_HOOK_DEFAULT
#pragma GCC diagnostic pop

// Until the protocol task's own timer service is wired in, the command timers
// are entries of its main list, changed directly. Timer 0 of the protocol
// task advances that list once a second (a call from another thread starts
// nothing).
void list_start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type, int32_t timeout_sec) {
  GKI_disable();
  const bool was_empty = btu_cb.timer_queue.p_first == nullptr;
  if (p_tle->in_use) GKI_remove_from_timer_list(&btu_cb.timer_queue, p_tle);
  p_tle->event = type;
  p_tle->ticks = timeout_sec;
  GKI_add_to_timer_list(&btu_cb.timer_queue, p_tle);
  GKI_enable();
  if (was_empty && GKI_get_taskid() == BTU_TASK) {
    GKI_start_timer(TIMER_0, static_cast<int32_t>(GKI_SECS_TO_TICKS(1)), TRUE);
  }
}

void list_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  GKI_disable();
  if (p_tle->in_use) GKI_remove_from_timer_list(&btu_cb.timer_queue, p_tle);
  const bool empty = btu_cb.timer_queue.p_first == nullptr;
  GKI_enable();
  if (empty && GKI_get_taskid() == BTU_TASK) GKI_stop_timer(TIMER_0);
}

uint8_t pass_gps(BT_HDR** pp_buf, tGKI_QUEUE* p_xmit_q) {
  (void)pp_buf;
  (void)p_xmit_q;
  return BTU_GPS_SEND;
}

constexpr tBTU_HCIF_HOOKS make_default_hooks() {
  tBTU_HCIF_HOOKS h{};
#define BTU_HCIF_HOOK_SET(ret, name, params) h.name = default_##name;
  BTU_HCIF_HOOK_LIST(BTU_HCIF_HOOK_SET)
#undef BTU_HCIF_HOOK_SET
  h.btu_start_timer = list_start_timer;
  h.btu_stop_timer = list_stop_timer;
  h.btu_hcif_consolidate_gps = pass_gps;
  return h;
}

// ---------------------------------------------------------------------------
// Queue helpers
// ---------------------------------------------------------------------------

bool is_unmatched_opcode(uint16_t opcode) {
  return opcode == HCI_COMMAND_NONE || opcode == HCI_RESET || opcode == HCI_HOST_NUM_PACKETS_DONE;
}

// The vendor callback kept with a command (only vendor commands keep one).
tBTM_VSC_CMPL_CBACK* copy_vsc_cback(const BT_HDR* p_buf) {
  return HCI_IS_VENDOR_OPCODE(hcic_get_opcode(p_buf)) ? hcic_get_vsc_cback(p_buf) : nullptr;
}

// A copy with the same header, callback word and command; null when none can be had.
BT_HDR* make_copy(BT_HDR* p_buf) {
  const size_t need = sizeof(BT_HDR) + p_buf->offset + p_buf->len;
  if (need > GKI_get_buf_size(p_buf)) return nullptr;
  void* p_copy = need <= GKI_get_pool_bufsize(HCI_CMD_POOL_ID) ? GKI_getpoolbuf(HCI_CMD_POOL_ID)
                                                               : GKI_getbuf(static_cast<uint16_t>(need));
  if (p_copy == nullptr) return nullptr;
  std::memcpy(p_copy, p_buf, need);
  return static_cast<BT_HDR*>(p_copy);
}

// After a completion: the guard runs while copies are outstanding.
void update_cmd_timer(uint8_t controller_id) {
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  if (GKI_queue_is_empty(&p_cb->cmd_cmpl_q)) {
    btu_hcif_hooks.btu_stop_timer(&p_cb->cmd_cmpl_timer);
  } else {
    btu_hcif_hooks.btu_start_timer(&p_cb->cmd_cmpl_timer,
                                   static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                                   BTU_CMD_CMPL_TIMEOUT);
  }
}

// The oldest copy of `opcode` taken off the awaiting queue, or null.
BT_HDR* take_oldest_copy(tBTU_CMD_CB* p_cb, uint16_t opcode) {
  for (void* p = GKI_getfirst(&p_cb->cmd_cmpl_q); p != nullptr; p = GKI_getnext(p)) {
    if (hcic_get_opcode(static_cast<BT_HDR*>(p)) == opcode) {
      return static_cast<BT_HDR*>(GKI_remove_from_queue(&p_cb->cmd_cmpl_q, p));
    }
  }
  return nullptr;
}

// Command parameters of a copy (after its parameter-length byte), bounded by
// both that byte and the buffer's length.
void copy_params(const BT_HDR* p_copy, const uint8_t** pp, uint16_t* p_len) {
  *pp = nullptr;
  *p_len = 0;
  if (p_copy == nullptr) return;
  hvp::ByteReader r(bt_hdr_data(p_copy), p_copy->len);
  r.skip(2);
  const uint8_t plen = r.u8();
  if (!r.ok()) return;
  const size_t n = plen < r.remaining() ? plen : r.remaining();
  auto v = r.view(n);
  *pp = v.data();
  *p_len = static_cast<uint16_t>(n);
}

// Opcodes that the controller answers with Command Status.
bool is_status_opcode(uint16_t opcode) {
  switch (opcode) {
    case HCI_CREATE_PHYSICAL_LINK:
    case HCI_ACCEPT_PHYSICAL_LINK:
    case HCI_DISCONNECT_PHYSICAL_LINK:
    case HCI_CREATE_LOGICAL_LINK:
    case HCI_ACCEPT_LOGICAL_LINK:
    case HCI_DISCONNECT_LOGICAL_LINK:
    case HCI_FLOW_SPEC_MODIFY:
    case HCI_HOLD_MODE:
    case HCI_SNIFF_MODE:
    case HCI_PARK_MODE:
    case HCI_EXIT_SNIFF_MODE:
    case HCI_EXIT_PARK_MODE:
    case HCI_INQUIRY:
    case HCI_CREATE_CONNECTION:
    case HCI_AUTHENTICATION_REQUESTED:
    case HCI_SET_CONN_ENCRYPTION:
    case HCI_CHANGE_CONN_LINK_KEY:
    case HCI_RMT_NAME_REQUEST:
    case HCI_READ_RMT_EXT_FEATURES:
    case HCI_SETUP_ESCO_CONNECTION:
    case HCI_QOS_SETUP:
    case HCI_SWITCH_ROLE:
      return true;
    default:
      return false;
  }
}

void cmd_timeout_banner(uint8_t controller_id, uint16_t opcode) {
  static constexpr char kHashes[] =
      "######################################################################";
  static_assert(sizeof(kHashes) == 71);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", kHashes);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", "#");
  hvp_log_print(HVP_LOG_ERROR, "HVPD", "# WARNING : BTU HCI(id=%d) command timeout. opcode=0x%x", controller_id, opcode);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", "#");
  hvp_log_write(HVP_LOG_ERROR, "HVPD", kHashes);
}

}  // namespace

tBTU_HCIF_HOOKS btu_hcif_hooks = make_default_hooks();

void btu_hcif_reset_hooks() { btu_hcif_hooks = make_default_hooks(); }

void btu_hcif_init() {
  for (auto& cb : btu_cb.hci_cmd_cb) {
    GKI_init_q(&cb.cmd_xmit_q);
    GKI_init_q(&cb.cmd_cmpl_q);
    cb.cmd_window = 1;
    cb.cmd_cmpl_timer.p_cback = nullptr;
    cb.cmd_cmpl_timer.param = 0;
    cb.cmd_cmpl_timer.event = 0;
    GKI_init_timer_list_entry(&cb.cmd_cmpl_timer);
  }
  btu_hcif_wire_btm();  // the device manager's handlers
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

void btu_hcif_send_cmd(uint8_t controller_id, BT_HDR* p_buf) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) {
    LogMsg(kHciError, "btu_hcif_send_cmd: bad controller id %d", controller_id);
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return;
  }
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];

  // Keep the order: a new command goes behind those already waiting.
  if (p_buf != nullptr && !GKI_queue_is_empty(&p_cb->cmd_xmit_q)) {
    GKI_enqueue(&p_cb->cmd_xmit_q, p_buf);
    p_buf = nullptr;
  }

  // A closed window must still let the reset (and what was queued before it) out.
  if (p_cb->cmd_window == 0 && btu_hcif_hooks.btm_waiting_for_reset(controller_id)) {
    p_cb->cmd_window = static_cast<uint16_t>(p_cb->cmd_xmit_q.count + 1);
  }

  // Each "nothing to send" from the consolidation uses up one queued command;
  // the bound keeps a consolidation that keeps parking from spinning here.
  uint32_t idle_rounds = p_cb->cmd_xmit_q.count + 1u;
  while (p_cb->cmd_window != 0) {
    if (p_buf == nullptr) p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_xmit_q));
    if (p_buf == nullptr) break;

    const uint8_t gps = btu_hcif_hooks.btu_hcif_consolidate_gps(&p_buf, &p_cb->cmd_xmit_q);
    if (gps == BTU_GPS_PARKED) {
      p_buf = nullptr;
      break;
    }
    if (gps != BTU_GPS_SEND || p_buf == nullptr) {
      p_buf = nullptr;
      if (idle_rounds-- == 0) break;
      continue;
    }

    const uint16_t opcode = hcic_get_opcode(p_buf);
    if (opcode != HCI_RESET && opcode != HCI_HOST_NUM_PACKETS_DONE) {
      if (BT_HDR* p_copy = make_copy(p_buf)) {
        GKI_enqueue(&p_cb->cmd_cmpl_q, p_copy);
        btu_hcif_hooks.btu_start_timer(&p_cb->cmd_cmpl_timer,
                                       static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                                       BTU_CMD_CMPL_TIMEOUT);
      }
    }

    p_cb->cmd_window--;
    ksn_hcisu_send(p_buf, static_cast<uint16_t>(BT_EVT_TO_LM_HCI_CMD | controller_id));
    p_buf = nullptr;
  }

  if (p_buf != nullptr) GKI_enqueue(&p_cb->cmd_xmit_q, p_buf);

  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) btu_hcif_hooks.btu_check_bt_sleep();
}

void btu_hcif_flush_cmd_queue() {
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  p_cb->cmd_window = 0;
  while (void* p = GKI_dequeue(&p_cb->cmd_cmpl_q)) GKI_freebuf(p);
  while (void* p = GKI_dequeue(&p_cb->cmd_xmit_q)) GKI_freebuf(p);
  // Nothing is outstanding any more: a stale guard would reopen the window.
  btu_hcif_hooks.btu_stop_timer(&p_cb->cmd_cmpl_timer);
}

// ---------------------------------------------------------------------------
// Flow-control events
// ---------------------------------------------------------------------------

void btu_hcif_command_complete_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return;
  hvp::ByteReader r(p, evt_len);
  const uint8_t num_cmds = r.u8();
  const uint16_t opcode = r.u16le();
  if (!r.ok()) {
    LogMsg(kHciWarning, "btu_hcif: short Command Complete (len %d) dropped", evt_len);
    return;
  }
  g_timeouts_in_row[controller_id] = 0;
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  p_cb->cmd_window = num_cmds;

  tBTM_VSC_CMPL_CBACK* p_cback = nullptr;
  if (!is_unmatched_opcode(opcode)) {
    if (BT_HDR* p_copy = take_oldest_copy(p_cb, opcode)) {
      p_cback = copy_vsc_cback(p_copy);
      GKI_freebuf(p_copy);
    }
    update_cmd_timer(controller_id);
  }

  const auto ret = r.rest();
  btu_hcif_hdl_command_complete(opcode, ret.data(), static_cast<uint16_t>(ret.size()), p_cback, controller_id);
  btu_hcif_send_cmd(controller_id, nullptr);
}

void btu_hcif_command_status_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return;
  hvp::ByteReader r(p, evt_len);
  const uint8_t status = r.u8();
  const uint8_t num_cmds = r.u8();
  const uint16_t opcode = r.u16le();
  if (!r.ok()) {
    LogMsg(kHciWarning, "btu_hcif: short Command Status (len %d) dropped", evt_len);
    return;
  }
  g_timeouts_in_row[controller_id] = 0;
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  p_cb->cmd_window = num_cmds;

  if (is_unmatched_opcode(opcode)) {
    btu_hcif_hdl_command_status(opcode, status, nullptr, 0, nullptr, controller_id);
    btu_hcif_send_cmd(controller_id, nullptr);
    return;
  }

  // Matched by opcode like Command Complete, so that a status for a command
  // sent after others still outstanding does not drop their copies.
  BT_HDR* p_copy = take_oldest_copy(p_cb, opcode);
  if (p_copy == nullptr) {
    auto* p_oldest = static_cast<BT_HDR*>(GKI_getfirst(&p_cb->cmd_cmpl_q));
    if (p_oldest != nullptr) {
      LogMsg(kHciWarning, "Event mismatch opcode=%X cmd opcode=%X", opcode, hcic_get_opcode(p_oldest));
    }
  }
  update_cmd_timer(controller_id);

  const uint8_t* p_cmd = nullptr;
  uint16_t cmd_len = 0;
  copy_params(p_copy, &p_cmd, &cmd_len);
  btu_hcif_hdl_command_status(opcode, status, p_cmd, cmd_len, p_copy ? copy_vsc_cback(p_copy) : nullptr,
                              controller_id);
  if (p_copy != nullptr) GKI_freebuf(p_copy);
  btu_hcif_send_cmd(controller_id, nullptr);
}

// ---------------------------------------------------------------------------
// Timeout
// ---------------------------------------------------------------------------

void btu_hcif_cmd_timeout(uint8_t controller_id) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return;
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  p_cb->cmd_window = 1;

  auto* p_copy = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_cmpl_q));
  if (p_copy == nullptr) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_ERROR) LogMsg(kHciWarning, "Cmd timeout; no cmd in queue");
    return;
  }
  if (!GKI_queue_is_empty(&p_cb->cmd_cmpl_q)) {
    btu_hcif_hooks.btu_start_timer(&p_cb->cmd_cmpl_timer,
                                   static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                                   BTU_CMD_CMPL_TIMEOUT);
  }

  const uint16_t opcode = hcic_get_opcode(p_copy);
  cmd_timeout_banner(controller_id, opcode);

  if (is_status_opcode(opcode)) {
    const uint8_t* p_cmd = nullptr;
    uint16_t cmd_len = 0;
    copy_params(p_copy, &p_cmd, &cmd_len);
    btu_hcif_hdl_command_status(opcode, HCI_ERR_UNSPECIFIED, p_cmd, cmd_len, nullptr, controller_id);
  } else {
    static const uint8_t kStatus[1] = {HCI_ERR_UNSPECIFIED};
    btu_hcif_hdl_command_complete(opcode, kStatus, sizeof(kStatus), copy_vsc_cback(p_copy), controller_id);
  }

  GKI_freebuf(p_copy);
  btu_hcif_hooks.btm_report_device_status(2);  // command timeout
  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID && ++g_timeouts_in_row[controller_id] >= kTimeoutsBeforeRecovery) {
    g_timeouts_in_row[controller_id] = 0;
    ksn_hcisu_reconfig(HCISU_RECFG_RECOVER, nullptr, nullptr);
  }
  btu_hcif_send_cmd(controller_id, nullptr);
}

void btu_hcif_send_host_rdy_for_data() {
  uint16_t num_pkts[HCI_MAX_HOST_NUM_XMITTED_HANDLES];
  uint16_t handles[HCI_MAX_HOST_NUM_XMITTED_HANDLES];
  uint8_t n = btu_hcif_hooks.l2c_link_pkts_rcvd(num_pkts, handles, HCI_MAX_HOST_NUM_XMITTED_HANDLES);
  if (n > HCI_MAX_HOST_NUM_XMITTED_HANDLES) n = HCI_MAX_HOST_NUM_XMITTED_HANDLES;
  if (n != 0) btsnd_hcic_host_num_xmitted_pkts(n, handles, num_pkts);
}
