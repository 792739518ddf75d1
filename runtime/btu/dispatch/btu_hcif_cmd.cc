// The dispatcher's side of the command queue: the completions and statuses
// that move the command window, matched to the copies awaiting them, and the
// 8-second guard.
#include <cstring>

#include "platform/log.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_trace_limited.h"
#include "runtime/gki/byte_io.h"

namespace {

// Settles commands already sent to a controller: an answer, or the guard timer running out, takes
// the command's copy off that controller's awaiting queue and passes the result to the completion
// or status handler. Both answer paths first store the controller's new command window, then match
// by opcode, reset the guard, call the handler and finally invoke the sender so it can use the
// window. The timeout path instead makes up a failure for the oldest copy. The shared state is the
// per-controller entry of btu_cb.hci_cmd_cb, and a copy taken off the queue is freed here. The
// last function reports received data packets back to the controller.
constexpr tBT_TRACE_TYPE kHciWarning = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_WARNING);

// Events with these opcodes still update the window and reach the handlers, but they leave the
// awaiting queue and its guard alone.
bool is_unmatched_opcode(uint16_t opcode) {
  return opcode == HCI_COMMAND_NONE || opcode == HCI_RESET || opcode == HCI_HOST_NUM_PACKETS_DONE;
}

// The vendor callback kept with a command (only vendor commands keep one).
tBTM_VSC_CMPL_CBACK* copy_vsc_cback(const BT_HDR* p_buf) {
  return HCI_IS_VENDOR_OPCODE(hcic_get_opcode(p_buf)) ? hcic_get_vsc_cback(p_buf) : nullptr;
}

// After a completion: the guard runs while copies are outstanding.
void update_cmd_timer(uint8_t controller_id) {
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  if (GKI_queue_is_empty(&p_cb->cmd_cmpl_q)) {
    btu_stop_timer(&p_cb->cmd_cmpl_timer);
  } else {
    // Starting an entry that is already listed reloads it, so each matched-type answer gives the
    // remaining copies a full new period. Adding the controller id to the timer type tells
    // expiries of different controllers apart.
    btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                    BTU_CMD_CMPL_TIMEOUT);
  }
}

// The oldest copy of `opcode` taken off the awaiting queue, or null.
BT_HDR* take_oldest_copy(tBTU_CMD_CB* p_cb, uint16_t opcode) {
  for (void* p = GKI_getfirst(&p_cb->cmd_cmpl_q); p != nullptr; p = GKI_getnext(p)) {
    if (hcic_get_opcode(static_cast<BT_HDR*>(p)) == opcode) {
      // Removing inside the walk is fine because the function returns at once and never steps on
      // from the unlinked buffer.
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
  // Skips the two opcode bytes. With a buffer length of 8 and a length byte of 10, 5 bytes remain
  // after the header, so 5 is reported, not 10.
  r.skip(2);
  const uint8_t plen = r.u8();
  if (!r.ok()) return;
  const size_t n = plen < r.remaining() ? plen : r.remaining();
  // The view points into the copy itself, so the copy must stay allocated until the handler has
  // returned.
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
  // 70 hashes plus the terminating zero.
  static_assert(sizeof(kHashes) == 71);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", kHashes);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", "#");
  hvp_log_print(HVP_LOG_ERROR, "HVPD", "# WARNING : BTU HCI(id=%d) command timeout. opcode=0x%x", controller_id, opcode);
  hvp_log_write(HVP_LOG_ERROR, "HVPD", "#");
  hvp_log_write(HVP_LOG_ERROR, "HVPD", kHashes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Flow-control events
// ---------------------------------------------------------------------------

void btu_hcif_command_complete_evt(uint8_t controller_id, const uint8_t* p, uint16_t evt_len) {
  // The id indexes hci_cmd_cb, so it is checked before any use.
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return;
  hvp::ByteReader r(p, evt_len);
  const uint8_t num_cmds = r.u8();
  const uint16_t opcode = r.u16le();
  // The event needs at least 3 bytes; a shorter one leaves the window and the queue unchanged.
  if (!r.ok()) {
    BT_TRACE_LIMITED(kHciWarning, "btu_hcif: short Command Complete (len %d) dropped", evt_len);
    return;
  }
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  // The count is the controller's current total, so it replaces the old window and is not added to
  // it.
  p_cb->cmd_window = num_cmds;

  tBTM_VSC_CMPL_CBACK* p_cback = nullptr;
  if (!is_unmatched_opcode(opcode)) {
    if (BT_HDR* p_copy = take_oldest_copy(p_cb, opcode)) {
      // The callback has to be read before the copy holding it is freed.
      p_cback = copy_vsc_cback(p_copy);
      GKI_freebuf(p_copy);
    }
    update_cmd_timer(controller_id);
  }

  // What follows the 3 header bytes is the return parameters: an event of 4 bytes leaves one,
  // typically the status.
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
    BT_TRACE_LIMITED(kHciWarning, "btu_hcif: short Command Status (len %d) dropped", evt_len);
    return;
  }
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
  // A status without a copy is still delivered, with null parameters and no callback. The warning
  // appears only when other commands are outstanding.
  if (p_copy == nullptr) {
    auto* p_oldest = static_cast<BT_HDR*>(GKI_getfirst(&p_cb->cmd_cmpl_q));
    if (p_oldest != nullptr) {
      BT_TRACE_LIMITED(kHciWarning, "Event mismatch opcode=%X cmd opcode=%X", opcode, hcic_get_opcode(p_oldest));
    }
  }
  update_cmd_timer(controller_id);

  const uint8_t* p_cmd = nullptr;
  uint16_t cmd_len = 0;
  copy_params(p_copy, &p_cmd, &cmd_len);
  btu_hcif_hdl_command_status(opcode, status, p_cmd, cmd_len, p_copy ? copy_vsc_cback(p_copy) : nullptr,
                              controller_id);
  // Freed only now, since the handler was given a pointer into this buffer.
  if (p_copy != nullptr) GKI_freebuf(p_copy);
  btu_hcif_send_cmd(controller_id, nullptr);
}

// ---------------------------------------------------------------------------
// Timeout
// ---------------------------------------------------------------------------

void btu_hcif_cmd_timeout(uint8_t controller_id) {
  if (controller_id >= BTU_MAX_LOCAL_CTRLS) return;
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[controller_id];
  // The lost answer would have brought a new window. Without this, a window of 0 could stay closed
  // and hold back later commands.
  p_cb->cmd_window = 1;

  // The expiry names no opcode, so the command waiting longest is taken as the one that failed.
  auto* p_copy = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_cmpl_q));
  if (p_copy == nullptr) {
    if (btu_cb.trace_level > BT_TRACE_LEVEL_ERROR) LogMsg(kHciWarning, "Cmd timeout; no cmd in queue");
    btu_hcif_send_cmd(controller_id, nullptr);
    return;
  }
  // Each expiry fails one copy and rearms for the rest, so three unanswered commands fail one
  // after another, not together.
  if (!GKI_queue_is_empty(&p_cb->cmd_cmpl_q)) {
    btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                    BTU_CMD_CMPL_TIMEOUT);
  }

  const uint16_t opcode = hcic_get_opcode(p_copy);
  cmd_timeout_banner(controller_id, opcode);

  // The failure takes the same route as a real answer, so the layer waiting for a status is not
  // left waiting.
  if (is_status_opcode(opcode)) {
    const uint8_t* p_cmd = nullptr;
    uint16_t cmd_len = 0;
    copy_params(p_copy, &p_cmd, &cmd_len);
    btu_hcif_hdl_command_status(opcode, HCI_ERR_UNSPECIFIED, p_cmd, cmd_len, nullptr, controller_id);
  } else {
    // The made-up reply is a lone status byte, so a completion handler must check the length
    // before reading further return fields.
    static const uint8_t kStatus[1] = {HCI_ERR_UNSPECIFIED};
    btu_hcif_hdl_command_complete(opcode, kStatus, sizeof(kStatus), copy_vsc_cback(p_copy), controller_id);
  }

  GKI_freebuf(p_copy);
  btu_dispatch.btm_report_device_status(2);  // command timeout
  btu_hcif_send_cmd(controller_id, nullptr);
}

void btu_hcif_send_host_rdy_for_data() {
  uint16_t num_pkts[HCI_MAX_HOST_NUM_XMITTED_HANDLES];
  uint16_t handles[HCI_MAX_HOST_NUM_XMITTED_HANDLES];
  uint8_t n = btu_dispatch.l2c_link_pkts_rcvd(num_pkts, handles, HCI_MAX_HOST_NUM_XMITTED_HANDLES);
  // Both arrays hold this many entries, so a larger count would make the send read past their
  // ends.
  if (n > HCI_MAX_HOST_NUM_XMITTED_HANDLES) n = HCI_MAX_HOST_NUM_XMITTED_HANDLES;
  // Entry i of handles pairs with entry i of num_pkts; with nothing to report, no command is sent.
  if (n != 0) btsnd_hcic_host_num_xmitted_pkts(n, handles, num_pkts);
}
