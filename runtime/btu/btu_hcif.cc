// The HCI command queue: sending within the command window, in order.
#include "runtime/btu/btu_hcif.h"

#include <cstring>

#include "runtime/gki/bt_trace.h"

tBTU_CB btu_cb;

namespace {

constexpr tBT_TRACE_TYPE kHciError = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);

tBTU_RESET_WAIT_CBACK reset_wait_cback = nullptr;
tBTU_GPS_CBACK gps_cback = nullptr;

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

}  // namespace

void btu_hcif_register_reset_wait(tBTU_RESET_WAIT_CBACK p_cback) { reset_wait_cback = p_cback; }

void btu_hcif_register_gps(tBTU_GPS_CBACK p_cback) { gps_cback = p_cback; }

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
  btsnd_hcic_register_cmd_sink(btu_hcif_send_cmd);
}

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
  if (p_cb->cmd_window == 0 && reset_wait_cback != nullptr && reset_wait_cback(controller_id)) {
    p_cb->cmd_window = static_cast<uint16_t>(p_cb->cmd_xmit_q.count + 1);
  }

  // Each "nothing to send" from the consolidation uses up one queued command;
  // the bound keeps a consolidation that keeps parking from spinning here.
  uint32_t idle_rounds = p_cb->cmd_xmit_q.count + 1u;
  while (p_cb->cmd_window != 0) {
    if (p_buf == nullptr) p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_cb->cmd_xmit_q));
    if (p_buf == nullptr) break;

    const uint8_t gps = gps_cback != nullptr ? gps_cback(&p_buf, &p_cb->cmd_xmit_q) : uint8_t{BTU_GPS_SEND};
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
      if (BT_HDR* p_copy = make_copy(p_buf)) GKI_enqueue(&p_cb->cmd_cmpl_q, p_copy);
      // Without a copy the guard still runs, so the window reopens.
      btu_start_timer(&p_cb->cmd_cmpl_timer, static_cast<uint16_t>(BTU_TTYPE_BTU_CMD_CMPL + controller_id),
                      BTU_CMD_CMPL_TIMEOUT);
    }

    p_cb->cmd_window--;
    ksn_hcisu_send(p_buf, static_cast<uint16_t>(BT_EVT_TO_LM_HCI_CMD | controller_id));
    p_buf = nullptr;
  }

  if (p_buf != nullptr) GKI_enqueue(&p_cb->cmd_xmit_q, p_buf);

  if (controller_id == LOCAL_BR_EDR_CONTROLLER_ID) btu_check_bt_sleep();
}

void btu_hcif_flush_cmd_queue() {
  tBTU_CMD_CB* p_cb = &btu_cb.hci_cmd_cb[LOCAL_BR_EDR_CONTROLLER_ID];
  p_cb->cmd_window = 0;
  while (void* p = GKI_dequeue(&p_cb->cmd_cmpl_q)) GKI_freebuf(p);
  while (void* p = GKI_dequeue(&p_cb->cmd_xmit_q)) GKI_freebuf(p);
  // Nothing is outstanding any more: a stale guard would reopen the window.
  btu_stop_timer(&p_cb->cmd_cmpl_timer);
}

